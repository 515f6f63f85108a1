#!/usr/bin/env bash
# The agent under hostile neighbours (bench/README.md, "Hostile neighbours"): a fresh agent for
# each attack of bench/attack.cpp, as a customer starts it on a service computer (the window, the
# LAN node and the host service with a portal key), in a private network namespace with only
# loopback up. For each attack it prints one row: whether the agent still runs, its peak resident
# memory above its idle figure, the slowest and the failed polls of the customer's window during
# the attack, its threads before and after, and what the agent did with the attack's connections.
# Then the log's size on disk after a 12 s message flood and the CPU time per refused handshake.
#
# Usage: bash bench/attack.sh AGENT_EXECUTABLE
#   TOOLS=DIR    the build folder with bench/attack and kest-devportal (default: build-attack)
#   NOFILE=N     the agent's open-file limit, soft and hard (default 8192)
set -euo pipefail
agent_bin=$(realpath "${1:?usage: attack.sh AGENT_EXECUTABLE}")
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${TOOLS:-$here/../build-attack}" && pwd)
fail() { echo "attack: $*" >&2; exit 1; }
source "$here/../tests/harness.sh"
enter_private_netns "$@"
ulimit -n "$(ulimit -Hn)"
nofile=${NOFILE:-8192}
attack=$bin/bench/attack
[ -x "$attack" ] || fail "no $attack: build it with cmake --build $bin --target attack"

make_workdir
start_devportal "$work"
tick=$(getconf CLK_TCK)

# start_agent: a fresh agent with a home folder of its own; sets agent, log, window, token and
# service_port.
start_agent() {
  local home
  home=$(mktemp -d "$work/home.XXXX")
  mkdir -p "$home/.local/share/kest-corvane"
  printf 'service\n' >"$home/.local/share/kest-corvane/profile"
  fake_opener "$home/bin" "$home/opened"
  (
    ulimit -n "$nofile"
    HOME="$home" USER=neighbour PATH="$home/bin:$PATH" KEST_PORTAL_URL="$portal_url" \
      KEST_PORTAL_PUBLIC_KEY="$portal_key" exec "$agent_bin"
  ) >/dev/null 2>&1 &
  agent=$!
  log=$home/.config/kest-corvane/corvane.log
  wait_for "$home/opened" '^http://127\.0\.0\.1:[0-9]+/open/'
  wait_for "$log" 'main: RBAC host service listening on 0\.0\.0\.0:[0-9]+$'
  local address
  address=$(window_address "$(cat "$home/opened")") || fail "the launch address did not lead to the window"
  window=${address#http://127.0.0.1:}
  window=${window%%/*}
  token=${address##*t=}
  service_port=$(sed -nE 's/.*main: RBAC host service listening on 0\.0\.0\.0:([0-9]+)$/\1/p' "$log")
}

# A dead agent stays a zombie until this shell reaps it; it counts as gone.
alive() { [ -r "/proc/$agent/status" ] && ! grep -q '^State:.*Z' "/proc/$agent/status" 2>/dev/null; }
field() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$agent/status" 2>/dev/null || true; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$agent/stat"; }

# Keeps the highest VmHWM seen in $work/hwm, so that the peak of an agent that falls over during
# the attack is still known. The file is replaced whole, never read half written.
watch_peak() {
  local v
  echo 0 >"$work/hwm"
  while alive; do
    v=$(field VmHWM)
    if [ -n "$v" ]; then
      echo "$v" >"$work/hwm.new"
      mv "$work/hwm.new" "$work/hwm"
    fi
    sleep 0.1
  done
}

stop_agent() {
  kill -TERM "$agent" 2>/dev/null || true
  for _ in $(seq 50); do alive || break; sleep 0.1; done
  kill -KILL "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
  wait "$peak_watcher" 2>/dev/null || true
}

# row TITLE MODE [ARG...]: one attack against a fresh agent, one row of the table. Leaves the
# attack's own line in $work/said and the agent's CPU ticks used in $work/ticks, with the agent
# still running (the caller reads its log, then calls stop_agent).
row() {
  local title=$1 mode=$2
  shift 2
  start_agent
  sleep 1
  local idle threads0 ticks0 threads1="-" state="yes" said poll peak=""
  idle=$(field VmRSS)
  threads0=$(field Threads)
  ticks0=$(cpu_ticks)
  watch_peak &
  peak_watcher=$!
  "$attack" "$mode" window="$window" token="$token" "${@//SERVICE/$service_port}" >"$work/attack.out" 2>&1 || true
  sleep 0.5
  if alive; then
    threads1=$(field Threads)
    peak=$(field VmHWM)
    echo $(($(cpu_ticks) - ticks0)) >"$work/ticks"
  else
    state="**no**"
    echo 0 >"$work/ticks"
  fi
  [ -n "$peak" ] || peak=$(cat "$work/hwm")
  said=$(grep "^$mode: " "$work/attack.out" | sed "s/^$mode: //" || true)
  echo "$said" >"$work/said"
  poll=$(grep '^poll: ' "$work/attack.out" || echo "poll: polls=0 slowest_ms=- failures=-")
  printf '| %s | %s | %s | %s ms | %s of %s | %s → %s | %s |\n' "$title" "$state" \
    "$(awk -v p="$peak" -v i="$idle" 'BEGIN {printf "%.1f MiB", (p - i) / 1024}')" \
    "$(sed -E 's/.*slowest_ms=([^ ]+).*/\1/' <<<"$poll")" \
    "$(sed -E 's/.*failures=([^ ]+).*/\1/' <<<"$poll")" "$(sed -E 's/.*polls=([^ ]+).*/\1/' <<<"$poll")" \
    "$threads0" "$threads1" "$said"
}

echo "agent: $agent_bin (open-file limit $nofile); load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| attack | runs after | peak RSS above idle | slowest poll | failed polls | threads | what the attack saw |"
echo "|---|---|---|---|---|---|---|"
row "one header field of 70 KiB: a value, then a name" big-field; stop_agent
row "the page under 17 cookies of 4,000 bytes" cookies; stop_agent
row "300 connections sending heads of short fields without end (8 MiB each at most), 10 s" \
  endless-head count=300 bytes=8388608 seconds=10; stop_agent
row "11,000 connections, one wrong-Host request each, kept 15 s" wrong-host count=11000 seconds=15; stop_agent
row "15,000 connections to the message port from 200 addresses, 65,000 bytes without a line feed, 6 s" \
  lan-hold port=45889 count=15000 sources=200 bytes=65000 seconds=6; stop_agent
row "the same to the host service" lan-hold port=SERVICE count=15000 sources=200 bytes=65000 seconds=6; stop_agent
row "3,000 idle connections to the message port from one address, 6 s" \
  lan-hold port=45889 count=3000 sources=1 bytes=0 seconds=6; stop_agent
row "message lines of 60 kB from one address, 12 s" message-flood port=45889 bytes=60000 threads=4 seconds=12
flood_log=$(cat "$log"* | wc -c)
flood_logged=$(cat "$log"* | grep -c 'lan message from ' || true)
flood_files=$(cd "$(dirname "$log")" && ls corvane.log* | tr '\n' ' ')
stop_agent
row "refused handshakes to the host service, 6 s" refusals port=SERVICE threads=2 seconds=6
refused=$(sed -E 's/.*refused=([0-9]+).*/\1/' "$work/said")
refusal_ticks=$(cat "$work/ticks")
audit_lines=$(cat "$log"* | grep -c 'audit: auth_denied' || true)
stop_agent
row "one message, then a reset (SO_LINGER 0)" reset port=45889
sleep 0.5
logged=$(grep -oE 'lan message from [^ ]*: reset-probe' "$log" || echo "(not logged)")
stop_agent
echo
echo "- log on disk after the 12 s message flood: $(awk -v b="$flood_log" 'BEGIN {printf "%.1f MiB", b / 1048576}') ($flood_files), $flood_logged message lines"
echo "- refused handshakes: $refused in 6 s, $audit_lines audit lines; CPU of the agent per refusal: $(
  awk -v t="$refusal_ticks" -v n="$refused" -v hz="$tick" 'BEGIN {if (n > 0) printf "%.0f µs", t / hz / n * 1e6; else print "-"}')"
echo "- the reset message in the log: $logged"
echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
