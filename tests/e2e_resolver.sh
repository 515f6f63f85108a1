#!/usr/bin/env bash
# A resolver that drops every question (a captive portal's, a dead VPN's): the join ends as
# "unreachable" at its time-out of 20 seconds, the customer can try again at once, and SIGTERM
# ends the agent within 2 seconds while a lookup hangs. Runs in a private network and mount
# namespace, where the resolver's address (127.0.0.1) is the only one /etc/resolv.conf names.
set -euo pipefail
bin=${1:?usage: e2e_resolver.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
if [ -z "${CORVANE_IN_NETNS:-}" ]; then
  if ! unshare -n -m true >/dev/null 2>&1; then
    echo "SKIP: no permission for a private network and mount namespace"
    exit 77
  fi
  CORVANE_IN_NETNS=1 exec unshare -n -m bash "$0" "$@"
fi
ip link set lo up
source "$(dirname "$0")/harness.sh"

make_workdir
fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$work/home/.config/kest-corvane/corvane.log" 2>/dev/null || true; exit 1; }

mount --make-rprivate /
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
# The resolver: takes every question on port 53 and answers none.
python3 -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
open(sys.argv[1], "w").write("listening\n")
while True:
    s.recv(4096)
' "$work/resolver.ready" &
wait_for "$work/resolver.ready" listening

mkdir -p "$work/home/.config/kest-corvane"
printf '{"accepted": true}\n' >"$work/home/.config/kest-corvane/terms_accepted"
fake_opener "$work/fakebin" "$work/opened"
HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL=https://portal.kest.test \
  KEST_PORTAL_PUBLIC_KEY=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA= \
  "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
base=${address%%/\?t=*}
token=${address##*t=}
join() {
  curl -sS -m 60 -X POST -H "X-Corvane-Token: $token" --data '{"code":"123456789"}' "$base/api/join"
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

t0=$(now_ms)
answer=$(join)
ms=$(( $(now_ms) - t0 ))
grep -q '"reason":"unreachable"' <<<"$answer" || fail "the join answered $answer"
# The time-out is 20 s; the resolver's own would have taken 28 s and more.
[ "$ms" -ge 19000 ] && [ "$ms" -lt 25000 ] || fail "the join took $ms ms"
grep -q 'portal: join request failed: .*lookup of "portal.kest.test": no name server answered in time' \
  "$work/home/.config/kest-corvane/corvane.log" || fail "the log does not name the lookup"
echo "join through a resolver that drops questions: unreachable after $ms ms"

# At once again: the window takes it as a join, not as "busy".
join >"$work/second.out" 2>&1 &
for _ in $(seq 100); do
  state=$(curl -sS -m 5 -H "X-Corvane-Token: $token" "$base/api/state")
  grep -q '"session":"joining"' <<<"$state" && break
  sleep 0.1
done
grep -q '"session":"joining"' <<<"$state" || fail "the second join did not start: $state"

t0=$(now_ms)
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
ms=$(( $(now_ms) - t0 ))
[ "$status" -eq 0 ] || fail "the agent exited with $status"
[ "$ms" -lt 2000 ] || fail "SIGTERM during a hanging lookup took $ms ms"
echo "SIGTERM during a hanging lookup: stopped in $ms ms"
echo "e2e resolver: ok"
