#!/usr/bin/env bash
# Two hosts on one network: two network namespaces joined by a veth pair (10.231.0.1/24 and
# 10.231.0.2/24, inside the namespaces only), a LAN node driver in each on the real ports and
# periods. Their beacons go to 255.255.255.255 inside the namespaces and cannot leave them.
# Checks that the two find each other within one beacon period and neither lists itself, that a
# message reaches the other with its sender's address, that a second node on one host is
# refused the beacon port and one whose message port is taken is refused that (freeing the
# beacon port again), and that a peer that falls silent leaves the table 15 to 30 seconds after
# its last beacon. Exits 77 (skipped) where network namespaces are not permitted.
set -euo pipefail
source "$(dirname "$0")/two_namespaces.sh"
two_namespaces "${1:?usage: lan_two_hosts.sh BUILD_DIR}" lan
ip -n "$ns_a" addr add 10.231.0.1/24 dev veth0
ip -n "$ns_b" addr add 10.231.0.2/24 dev veth1
for pair in "$ns_a veth0" "$ns_b veth1"; do
  set -- $pair
  ip -n "$1" link set "$2" up
  # A route for the limited broadcast address, which has no default route to follow here.
  ip -n "$1" route add 255.255.255.255/32 dev "$2"
done

code_a=KEST-AAAA-0000-0001
code_b=KEST-BBBB-0000-0002

# stamp FILE PATTERN [first|last]: the time (ms) at the start of the first or last matching line.
stamp() {
  local lines
  lines=$(grep -E -- "$2" "$1")
  if [ "${3:-first}" = last ]; then lines=$(tail -n 1 <<<"$lines"); else lines=$(head -n 1 <<<"$lines"); fi
  cut -d' ' -f1 <<<"$lines"
}

ip netns exec "$ns_a" "$probe" node --name host-a --device "$code_a" >"$work/a.out" 2>&1 &
pids+=($!)
wait_for "$work/a.out" ' started ' 5
ip netns exec "$ns_b" "$probe" node --name host-b --device "$code_b" >"$work/b.out" 2>&1 &
pid_b=$!
pids+=($pid_b)
wait_for "$work/b.out" ' started ' 5
started=$(stamp "$work/b.out" ' started ')

# Each sees the other within one beacon period (5 s) of both running.
wait_for "$work/a.out" " beacon $code_b 10\.231\.0\.2 host-b$" 7
wait_for "$work/b.out" " beacon $code_a 10\.231\.0\.1 host-a$" 7
for seen in "$(stamp "$work/a.out" " beacon $code_b ")" "$(stamp "$work/b.out" " beacon $code_a ")"; do
  (( seen - started <= 5500 )) || fail "a peer took $(( seen - started )) ms to appear"
done
! grep -q " beacon $code_a " "$work/a.out" || fail "host-a lists itself"
! grep -q " beacon $code_b " "$work/b.out" || fail "host-b lists itself"

# A message from b reaches a with b's address.
ip netns exec "$ns_b" "$probe" send 10.231.0.1 45889 "hello from b" >"$work/send.out" 2>&1 || fail "send failed"
wait_for "$work/a.out" ' message from 10\.231\.0\.2:[0-9]+: hello from b$' 5

# A second node on host a: the beacon port is taken, and the system's error says so.
ip netns exec "$ns_a" "$probe" node --name again >"$work/again.out" 2>&1 && fail "a second node started"
grep -qE ' start failed: lan: udp listen: .*Address already in use \(errno 98\)$' "$work/again.out" ||
  fail "second node: $(cat "$work/again.out")"

# b falls silent. Its sockets are closed only once it has died, which the kill does not wait for.
kill -KILL "$pid_b"
wait "$pid_b" 2>/dev/null || true
silenced=$(date +%s%3N)

# Meanwhile on host b: with only the message port taken, a node is refused that port and
# leaves the beacon port free again.
ip netns exec "$ns_b" "$probe" hold-tcp 45889 >"$work/hold.out" 2>&1 &
pids+=($!)
wait_for "$work/hold.out" ' holding$' 5
ip netns exec "$ns_b" "$probe" node --name tcp-taken >"$work/tcp.out" 2>&1 && fail "a node started without its message port"
grep -qE ' start failed: lan: tcp listen: .*Address already in use \(errno 98\)$' "$work/tcp.out" ||
  fail "message port taken: $(cat "$work/tcp.out")"
ip netns exec "$ns_b" "$probe" bind-udp 45888 >"$work/udp.out" 2>&1 || fail "beacon port not free again: $(cat "$work/udp.out")"

# b leaves a's table 15 to 30 seconds after its last beacon.
wait_for "$work/a.out" " gone $code_b$" $(( 32 - ($(date +%s%3N) - silenced) / 1000 ))
last=$(stamp "$work/a.out" " beacon $code_b " last)
gone=$(stamp "$work/a.out" " gone $code_b$")
(( gone - last >= 15000 && gone - last <= 30500 )) || fail "b left $(( gone - last )) ms after its last beacon"
echo "ok: found within one period, message delivered, silent peer gone after $(( gone - last )) ms"
