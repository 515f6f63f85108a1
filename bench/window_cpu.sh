#!/usr/bin/env bash
# The agent's CPU time per GET /api/state, for one or more builds side by side:
#
#   ROUNDS=3 DURATION=5s bash bench/window_cpu.sh BEFORE/kest-corvane AFTER/kest-corvane
#
# In one private network namespace, for each round and each executable in turn: a fresh agent
# (window only, a fake opener), wrk with kept-alive connections sending the token to
# /api/state, and the agent's utime + stime from /proc before and after. Prints, per run, the
# requests, the rate and the agent's CPU microseconds per request; the median per executable
# at the end. Taking the builds in turn within each round spreads the machine's drift over all.
set -euo pipefail
(($#)) || { echo "usage: window_cpu.sh AGENT [AGENT...]"; exit 2; }
agents=()
for a in "$@"; do agents+=("$(cd "$(dirname "$a")" && pwd)/$(basename "$a")"); done
fail() { echo "window_cpu: $*"; exit 1; }
source "$(dirname "$0")/../tests/harness.sh"
enter_private_netns "$@"
make_workdir
rounds=${ROUNDS:-3}
duration=${DURATION:-5s}
threads=${THREADS:-1}
conns=${CONNECTIONS:-16}
ticks=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

one_run() {
  local agent=$1 n=$2
  rm -rf "$work/home" "$work/opened"
  mkdir -p "$work/home"
  fake_opener "$work/bin" "$work/opened"
  HOME="$work/home" PATH="$work/bin:$PATH" "$agent" 2>/dev/null &
  local pid=$!
  wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
  local address base token
  address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
  base=${address%%/\?t=*}
  token=${address##*t=}
  local before after out requests
  before=$(cpu_ticks "$pid")
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" -H "X-Corvane-Token: $token" "$base/api/state")
  after=$(cpu_ticks "$pid")
  kill "$pid"; wait "$pid" || true
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  awk -v r="$requests" -v t=$((after - before)) -v hz="$ticks" -v n="$n" -v a="$agent" -v d="$duration" \
    'BEGIN {printf "%s run %d: %d requests in %s, %.1f k/s, %.2f us CPU a request\n", a, n, r, d, r / (d + 0) / 1000, t / hz * 1e6 / r}'
}

results=$work/results
for round in $(seq "$rounds"); do
  for agent in "${agents[@]}"; do one_run "$agent" "$round" | tee -a "$results"; done
done
echo "== medians"
for agent in "${agents[@]}"; do
  grep -F "$agent run" "$results" | awk '{print $(NF-4)}' | sort -n |
    awk -v a="$agent" '{v[NR] = $1} END {printf "%s: %.2f us CPU a request (median of %d)\n", a, v[int((NR + 1) / 2)], NR}'
done
