#!/usr/bin/env bash
# The whole agent at rest, in a private network namespace with a route for the broadcast address
# (so that its beacons are sent, to this namespace alone): two agents started headless, the second
# of which finds the LAN ports taken and runs without the LAN node. Prints each one's thread count
# and its wake-ups per second (context switches of all its threads) over SECONDS_IDLE (60).
#
#   bash bench/agent_idle.sh build
set -euo pipefail
bin=$(cd "${1:?usage: agent_idle.sh BUILD_DIR}" && pwd)
fail() { echo "agent_idle: $*"; exit 1; }
source "$(dirname "$0")/../tests/harness.sh"
enter_private_netns "$@"
ip route add default dev lo

make_workdir
idle=${SECONDS_IDLE:-60}
mkdir -p "$work/a" "$work/b"
HOME="$work/a" "$bin/kest-corvane" --headless 2>/dev/null &
with=$!
wait_for "$work/a/.config/kest-corvane/corvane.log" 'LAN discovery'
HOME="$work/b" "$bin/kest-corvane" --headless 2>/dev/null &
without=$!
wait_for "$work/b/.config/kest-corvane/corvane.log" 'another copy'

threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
a0=$(switches "$with"); b0=$(switches "$without")
sleep "$idle"
a1=$(switches "$with"); b1=$(switches "$without")
rate() { awk -v a="$1" -v b="$2" -v s="$idle" 'BEGIN {printf "%.2f", (b - a) / s}'; }
echo "with the LAN node:    threads $(threads "$with"), wake-ups per second $(rate "$a0" "$a1")"
echo "without the LAN node: threads $(threads "$without"), wake-ups per second $(rate "$b0" "$b1")"
