#!/usr/bin/env bash
# The LAN figures of bench/README.md, in a private network namespace with only loopback up:
# beacons ingested per second, refused handshakes per second, and 10,000 idle connections held
# to the message port and to the host service (resident memory and threads of the serving
# process before and while they are held).
# Usage: bash bench/lan_load.sh BUILD_DIR     (SECONDS_PER_RATE=N, default 5; COUNT=N, default 10000)
set -euo pipefail
bin=${1:?usage: lan_load.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
if [ -z "${CORVANE_IN_NETNS:-}" ]; then
  CORVANE_IN_NETNS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up
load=$bin/bench/lan_load
seconds=${SECONDS_PER_RATE:-5}
count=${COUNT:-10000}
ulimit -n "$(ulimit -Hn)"

"$load" beacons "$seconds"
"$load" refusals "$seconds" 2 other-key
"$load" refusals "$seconds" 2 prompt

work=$(mktemp -d)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

status() { awk '/^(VmRSS|Threads):/ {printf "%s %s %s  ", $1, $2, $3} END {print ""}' "/proc/$serve_pid/status"; }
# A fresh serving process for each port, so that neither figure includes the other's memory.
for which in message-port service-port; do
  "$load" serve >"$work/serve.out" &
  serve_pid=$!
  for _ in $(seq 100); do grep -q '^service-port ' "$work/serve.out" 2>/dev/null && break; sleep 0.05; done
  echo "$which, idle: $(status)"
  port=$(sed -n "s/^$which //p" "$work/serve.out")
  # Held for 6 s, inside the 10 s read deadline of both.
  "$load" hold "$port" "$count" 6 >"$work/hold.out" &
  hold_pid=$!
  for _ in $(seq 200); do grep -q '^held ' "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
  sleep 1
  echo "$which, $(cat "$work/hold.out"): $(status)"
  wait "$hold_pid"
  kill "$serve_pid"
  wait "$serve_pid" || true
  serve_pid=""
done
