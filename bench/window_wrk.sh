#!/usr/bin/env bash
# The window server under load, beside a static answer from nginx, in one run:
#
#   bash bench/window_wrk.sh build
#
# Both servers run in a private network namespace on loopback. wrk keeps its connections alive
# and sends the window token with every request to GET /api/state. Last, 1,000 idle connections
# are opened to the window and held; the agent's resident memory and thread count are read
# before and after.
set -euo pipefail
bin=$(cd "${1:?usage: window_wrk.sh BUILD_DIR}" && pwd)
fail() { echo "window_wrk: $*"; exit 1; }
source "$(dirname "$0")/../tests/harness.sh"
enter_private_netns "$@"
ulimit -n 8192

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
duration=${DURATION:-10s}
threads=${THREADS:-2}
conns=${CONNECTIONS:-32}

mkdir -p "$work/home" "$work/nginx"
fake_opener "$work/bin" "$work/opened"
HOME="$work/home" PATH="$work/bin:$PATH" "$bin/kest-corvane" 2>/dev/null &
agent=$!
wait_for "$work/opened" '^http://'
address=$(cat "$work/opened")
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
echo "== 1,000 idle connections"
echo "before: $(status)"
python3 - "${base#http://}" <<'PY' &
import socket, sys, time
host, port = sys.argv[1].split(":")
held = []
for _ in range(1000):
    s = socket.create_connection((host, int(port)))
    held.append(s)
time.sleep(6)
PY
holder=$!
sleep 4
echo "held:   $(status)"
echo "connections to the window: $(ss -Htn state established "( sport = :${base##*:} )" | wc -l)"
wait "$holder"
kill "$agent"; wait "$agent" || true
