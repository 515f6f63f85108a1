#!/usr/bin/env bash
# One start of the agent to its window's first whole answer, and back out, as one measurable
# command:
#
#   hyperfine -N --warmup 5 --runs 100 'unshare -n bench/window_start.sh build/kest-corvane'
#
# Runs inside a private network namespace (hence `unshare -n`) and brings loopback up. The agent
# starts with a stand-in browser opener that asks for the address it is given the way a browser
# does, following a redirect where there is one, and tells this script through a FIFO when the
# page has arrived; then the agent gets SIGTERM and the script waits for its exit. The figure
# covers the start, the window's first answer (with the opener's own start and curl's), and the
# shutdown. HOME is kept between runs, as in startup.sh.
set -euo pipefail

agent=${1:?usage: window_start.sh path/to/kest-corvane}
export HOME=${CORVANE_BENCH_HOME:-/tmp/corvane-bench-home}
[[ -d $HOME ]] || mkdir -p "$HOME"
ip link set lo up

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkfifo "$dir/done"
cat >"$dir/xdg-open" <<FAKE
#!/bin/sh
curl -sSL -o /dev/null -w '%{http_code}\n' "\$1" >"$dir/done"
FAKE
chmod +x "$dir/xdg-open"

PATH="$dir:$PATH" "$agent" 2>/dev/null &
pid=$!
read -r code <"$dir/done"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[[ $code == 200 ]] || { echo "window_start.sh: the window answered $code" >&2; exit 1; }
exit "$status"
