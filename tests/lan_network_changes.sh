#!/usr/bin/env bash
# A desktop whose network comes and goes: two network namespaces joined by a veth pair that the
# script makes and removes (10.232.0.0/23, inside the namespaces only), a LAN node driver in each
# on the real ports and period. Host a starts before its network exists (link down, no address,
# no route); its beacons reach b within one period of the link, address and route coming up,
# and again after its address changes and after its route is lost and found again, with one
# "stopped" line per outage and one "resumed" line after it, however many beacons failed.
# Exits 77 (skipped) where network namespaces are not permitted.
set -euo pipefail
source "$(dirname "$0")/two_namespaces.sh"
two_namespaces "${1:?usage: lan_network_changes.sh BUILD_DIR}" net
# Only b's end is configured for now.
ip -n "$ns_b" addr add 10.232.0.2/24 dev veth1
ip -n "$ns_b" link set veth1 up
ip -n "$ns_b" route add 255.255.255.255/32 dev veth1

code_a=KEST-AAAA-0000-0003
code_b=KEST-BBBB-0000-0004

# stamp FILE PATTERN: the time (ms) at the start of the first line matching PATTERN.
stamp() { grep -m 1 -E -- "$2" "$1" | cut -d' ' -f1; }
count() { grep -cE -- "$2" "$1" || true; }
# within_period WHAT SINCE PATTERN: b stores a beacon matching PATTERN within one period (5 s,
# and a little for a busy machine) of SINCE.
within_period() {
  wait_for "$work/b.out" "$3" 8
  local seen
  seen=$(stamp "$work/b.out" "$3")
  (( seen - $2 <= 5500 )) || fail "$1: the first beacon came $(( seen - $2 )) ms later"
  echo "ok: $1: a beacon $(( seen - $2 )) ms later"
}

ip netns exec "$ns_a" "$probe" node --name host-a --device "$code_a" >"$work/a.out" 2>&1 &
pids+=($!)
ip netns exec "$ns_b" "$probe" node --name host-b --device "$code_b" >"$work/b.out" 2>&1 &
pids+=($!)
wait_for "$work/a.out" ' started ' 5
wait_for "$work/b.out" ' started ' 5

# 1. No network yet: a says once why its beacons do not go out.
wait_for "$work/a.out" ' status lan: beacons stopped: write udp 255\.255\.255\.255:45888: Network is unreachable; trying again every 5 s$' 3

# 2. The link, an address and the route come up, as a desktop's network does after log-in.
ip -n "$ns_a" link set veth0 up
ip -n "$ns_a" addr add 10.232.0.1/24 dev veth0
ip -n "$ns_a" route add 255.255.255.255/32 dev veth0
up=$(date +%s%3N)
within_period "network up" "$up" " beacon $code_a 10\.232\.0\.1 host-a$"
wait_for "$work/a.out" ' status lan: beacons resumed$' 6

# 3. A new lease, on another network: the new address comes and the old one goes (in that order,
# so that no beacon falls between the two and the route stays). Beacons come from the new one.
ip -n "$ns_a" addr add 10.232.1.3/24 dev veth0
ip -n "$ns_a" addr del 10.232.0.1/24 dev veth0
moved=$(date +%s%3N)
within_period "address changed" "$moved" " beacon $code_a 10\.232\.1\.3 host-a$"

# 4. The route goes for more than two periods, then comes back.
ip -n "$ns_a" route del 255.255.255.255/32 dev veth0
for _ in $(seq 140); do (( $(count "$work/a.out" ' status lan: beacons stopped: ') == 2 )) && break; sleep 0.05; done
(( $(count "$work/a.out" ' status lan: beacons stopped: ') == 2 )) || fail "no line when the route went"
# The outage itself lasts a set time: what is checked is that its failed beacons are not told.
sleep 12
before=$(count "$work/b.out" " beacon $code_a ")
ip -n "$ns_a" route add 255.255.255.255/32 dev veth0
back=$(date +%s%3N)
for _ in $(seq 160); do (( $(count "$work/b.out" " beacon $code_a ") > before )) && break; sleep 0.05; done
(( $(count "$work/b.out" " beacon $code_a ") > before )) || fail "no beacon after the route came back"
seen=$(grep -E " beacon $code_a " "$work/b.out" | sed -n "$(( before + 1 ))p" | cut -d' ' -f1)
(( seen - back <= 5500 )) || fail "route back: the first beacon came $(( seen - back )) ms later"
echo "ok: route back: a beacon $(( seen - back )) ms later"

# One line when beacons stopped and one when they resumed, for each of the two outages.
for _ in $(seq 60); do (( $(count "$work/a.out" ' status lan: beacons resumed$') == 2 )) && break; sleep 0.1; done
stopped=$(count "$work/a.out" ' status lan: beacons stopped: ')
resumed=$(count "$work/a.out" ' status lan: beacons resumed$')
(( stopped == 2 && resumed == 2 )) || fail "expected 2 stopped and 2 resumed lines, got $stopped and $resumed"
echo "ok: two outages, each told once when it began and once when it ended"
