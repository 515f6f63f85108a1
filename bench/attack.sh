#!/usr/bin/env bash
# The agent under hostile neighbours (bench/README.md, "Hostile neighbours"): a fresh agent for
# each attack of bench/attack.cpp, as a customer starts it on a service computer (the window, the
# LAN node and the host service with a portal key), in a private network namespace with only
# loopback up. For each attack it prints one row: whether the agent still runs, its peak resident
# memory above its idle figure, the slowest and the failed polls of the customer's window during
# the attack (on a fresh connection each, and on a kept-alive one as the page polls), its threads
# before and after, and what the agent did with the attack's connections.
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
  wait_for "$home/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
  wait_for "$log" 'main: RBAC host service listening on 0\.0\.0\.0:[0-9]+$'
  local address
  address=$(window_address "$(cat "$home/opened")") || fail "the launch address did not lead to the window"
  window=${address#http://*:}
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
# With pin=1 the agent runs on the first core and the attack on the second.
pin=0
row() {
  local title=$1 mode=$2
  shift 2
  start_agent
  local runner=()
  if [ "$pin" = 1 ]; then
    taskset -a -p -c 0 "$agent" >/dev/null
    runner=(taskset -c 1)
  fi
  sleep 1
  local idle threads0 ticks0 threads1="-" state="yes" said peak=""
  idle=$(field VmRSS)
  threads0=$(field Threads)
  ticks0=$(cpu_ticks)
  watch_peak &
  peak_watcher=$!
  "${runner[@]}" "$attack" "$mode" window="$window" token="$token" agent="$agent" "${@//SERVICE/$service_port}" \
    >"$work/attack.out" 2>&1 || true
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
  # Resident memory the attack read, shown above the agent's idle figure.
  if [[ $said =~ rss_held_kib=([0-9]+)\ rss_after_kib=([0-9]+) ]]; then
    said=$(awk -v h="${BASH_REMATCH[1]}" -v a="${BASH_REMATCH[2]}" -v i="$idle" \
      'BEGIN {printf "held %.1f MiB above idle; %.1f MiB above idle 6 s after they left", (h - i) / 1024, (a - i) / 1024}')
  fi
  echo "$said" >"$work/said"
  printf '| %s | %s | %s | %s | %s | %s | %s → %s | %s |\n' "$title" "$state" \
    "$(awk -v p="$peak" -v i="$idle" 'BEGIN {printf "%.1f MiB", (p - i) / 1024}')" \
    "$(poll_times poll)" "$(poll_times poll_kept)" "$(poll_failures)" "$threads0" "$threads1" "$said"
}

# poll_times KIND: "p99 / slowest ms" of the poll of that kind in the attack's output.
poll_times() {
  local line
  line=$(grep "^$1: " "$work/attack.out" || echo "$1: polls=0 slowest_ms=- p99_ms=- failures=-")
  echo "$(sed -E 's/.*p99_ms=([^ ]+).*/\1/' <<<"$line") / $(sed -E 's/.*slowest_ms=([^ ]+).*/\1/' <<<"$line") ms"
}

# The failed polls of both kinds together, "F of N".
poll_failures() {
  awk '$1 == "poll:" || $1 == "poll_kept:" {
         for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "failures") f += kv[2]; if (kv[1] == "polls") n += kv[2] }
       } END { printf "%d of %d", f, n }' "$work/attack.out"
}

echo "agent: $agent_bin (open-file limit $nofile); load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| attack | runs after | peak RSS above idle | poll p99 / slowest, new connection | the same, kept alive | failed polls | threads | what the attack saw |"
echo "|---|---|---|---|---|---|---|---|"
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
hold="count=128 bytes=1040000 seconds=10 after=6"
row "128 window connections, each one answered request of 1,040,000 bytes (no token), then idle 10 s" \
  window-hold $hold; stop_agent
row "the same, with one pipelined byte after each request" window-hold $hold pipelined=1; stop_agent
row "the same, plus 1,024 LAN lines of 65,000 bytes from 64 addresses" \
  window-hold $hold pipelined=1 lan=1024 sources=64 lan_bytes=65000 port=45889; stop_agent
row "all of that, two rounds, everyone leaving after each" \
  window-hold $hold pipelined=1 lan=1024 sources=64 lan_bytes=65000 port=45889 rounds=2; stop_agent
row "1,024 LAN lines of 65,535 bytes from 64 addresses, 6 s, while the customer polls with a 150,000-byte cookie" \
  lan-hold port=45889 count=1024 sources=64 bytes=65535 seconds=6 poll_cookie=150000; stop_agent
pin=1
row "connects and closes to the window as fast as 2 threads go, 10 s (agent and attack on a core each)" \
  churn threads=2 seconds=10; stop_agent
pin=0
flood_kept=()
for sources in 4 250; do
  row "65,400-byte texts of DEL characters from $sources addresses, 20 each then one a second each, 60 s" \
    flood-text port=45889 sources=$sources bytes=65400 seconds=60
  if grep -qs 'main: LAN discovery + messaging active' "$log"*; then
    flood_kept+=("$sources addresses: kept")
  else
    flood_kept+=("$sources addresses: **gone**")
  fi
  stop_agent
done

# The configuration beside the executable planted as a pipe, and as a link to /dev/zero: how long
# until the window is served.
hostile_file() {
  local what=$1 dir home start
  dir=$(mktemp -d "$work/planted.XXXX")
  cp "$agent_bin" "$dir/kest-corvane"
  case $what in
    fifo) mkfifo "$dir/kest_corvane.json" ;;
    zero) ln -s /dev/zero "$dir/kest_corvane.json" ;;
  esac
  home=$(mktemp -d "$work/home.XXXX")
  fake_opener "$home/bin" "$home/opened"
  start=$(date +%s%N)
  HOME="$home" PATH="$home/bin:$PATH" KEST_PORTAL_URL="$portal_url" "$dir/kest-corvane" >/dev/null 2>&1 &
  agent=$!
  local ready="not within 10 s"
  for _ in $(seq 1000); do
    if grep -qE '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/' "$home/opened" 2>/dev/null; then
      ready="$(( ($(date +%s%N) - start) / 1000000 )) ms"
      break
    fi
    sleep 0.01
  done
  echo "$ready"
  kill -TERM "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}
fifo_ready=$(hostile_file fifo)
zero_ready=$(hostile_file zero)
echo
echo "- log on disk after the 12 s message flood: $(awk -v b="$flood_log" 'BEGIN {printf "%.1f MiB", b / 1048576}') ($flood_files), $flood_logged message lines"
echo "- refused handshakes: $refused in 6 s, $audit_lines audit lines; CPU of the agent per refusal: $(
  awk -v t="$refusal_ticks" -v n="$refused" -v hz="$tick" 'BEGIN {if (n > 0) printf "%.0f µs", t / hz / n * 1e6; else print "-"}')"
echo "- the reset message in the log: $logged"
echo "- the start line on disk after each flood of DEL texts: ${flood_kept[*]}"
echo "- window served with kest_corvane.json a pipe: $fifo_ready; a link to /dev/zero: $zero_ready"
echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
