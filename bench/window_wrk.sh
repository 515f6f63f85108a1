#!/usr/bin/env bash
# The window server under load, beside a static answer from nginx, in one run:
#
#   bash bench/window_wrk.sh build
#
# Both servers run in a private network namespace on loopback. wrk keeps its connections alive
# and sends the window token with every request to GET /api/state. Then the agent's wake-ups are
# counted while nothing happens; last, IDLE (10,000) idle connections are opened to the window
# and held, the agent's resident memory and thread count are read before and after, and the
# window is polled while they are open.
set -euo pipefail
bin=$(cd "${1:?usage: window_wrk.sh BUILD_DIR}" && pwd)
fail() { echo "window_wrk: $*"; exit 1; }
source "$(dirname "$0")/../tests/harness.sh"
enter_private_netns "$@"
ulimit -n "$(ulimit -Hn)"

make_workdir
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-32}
idle=${IDLE:-10000}

mkdir -p "$work/home" "$work/nginx"
fake_opener "$work/bin" "$work/opened"
HOME="$work/home" PATH="$work/bin:$PATH" "$bin/kest-corvane" 2>/dev/null &
agent=$!
wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
base=${address%%/\?t=*}
token=${address##*t=}

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:18080;
    location / { default_type application/json; return 200 '{"ok":true}\n'; }
  }
}
CONF
nginx -c "$work/nginx/nginx.conf"

echo "== nginx, a static answer"
wrk -t"$threads" -c"$conns" -d"$duration" --latency http://127.0.0.1:18080/ | sed -n '1,20p'
echo "== kest-corvane window, GET /api/state with the token"
wrk -t"$threads" -c"$conns" -d"$duration" --latency -H "X-Corvane-Token: $token" "$base/api/state" | sed -n '1,20p'
kill "$(cat "$work/nginx/nginx.pid")"

status() { awk '/^(VmRSS|Threads):/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$agent/status"; echo; }
# Wake-ups of the whole agent: context switches of all its threads, voluntary or not.
switches() { cat /proc/"$agent"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
# The slowest of 20 state polls, in ms.
slowest_poll() {
  for _ in $(seq 20); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "X-Corvane-Token: $token" "$base/api/state"
  done | sort -n | tail -n 1 | awk '{printf "%.1f", $1 * 1000}'
}

echo "== idle: wake-ups over 10 s"
sleep 1
before=$(switches); sleep 10; after=$(switches)
echo "wake-ups per second: $(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.1f", (b - a) / 10}')"

echo "== $idle idle connections"
echo "before: $(status)"
python3 - "${base#http://}" "$idle" <<'PY' &
import resource, socket, sys, time
host, port = sys.argv[1].split(":")
count = int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
held = []
for _ in range(count):
    held.append(socket.create_connection((host, int(port))))
time.sleep(12)
PY
holder=$!
sleep 8
echo "held:   $(status)"
echo "connections to the window: $(ss -Htn state established "( sport = :${base##*:} )" | wc -l)"
echo "slowest of 20 state polls while they are held: $(slowest_poll) ms"
wait "$holder"
kill "$agent"; wait "$agent" || true
