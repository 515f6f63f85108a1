#!/usr/bin/env bash
# The window's first paint, part by part (page_parts.mjs), in Chromium and in Firefox ESR (or the
# browsers named):
#
#   bash bench/page_parts.sh BUILD_DIR [LOADS] [chromium] [firefox]
#
# Starts a fresh agent whose terms are accepted, in a private network namespace, takes the page
# it serves (the code view shown) and its three files, stops it, and hands them to
# page_parts.mjs.
set -euo pipefail
bin=${1:?usage: page_parts.sh BUILD_DIR [LOADS] [chromium] [firefox]}
bin=$(cd "$bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$here/../tests/harness.sh"
enter_private_netns "$@"
make_workdir
start_code_view_agent

mkdir -p "$work/browser-home" "$work/page"
curl -sSf -m 10 -o "$work/page/index.html" "$window_url"
for f in app.css app.js i18n.json; do curl -sSf -m 10 -o "$work/page/$f" "${window_url%%\?*}$f"; done
kill "$agent_pid"
grep -q 'id="view-code" class="view"' "$work/page/index.html" || fail "the agent did not serve its code view"

browsers=("${@:3}")
[ ${#browsers[@]} -gt 0 ] || browsers=(chromium firefox)
for b in "${browsers[@]}"; do
  echo "# $b"
  HOME="$work/browser-home" TMPDIR="$work" node "$here/page_parts.mjs" "$work/page" "${2:-31}" "$b"
done
