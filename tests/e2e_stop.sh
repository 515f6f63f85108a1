#!/usr/bin/env bash
# Stopping while the portal holds a join: SIGTERM and the window's quit both end the agent with
# exit code 0 within 3 seconds, although the portal would keep the join waiting for 15. Runs in a
# private network namespace.
set -euo pipefail
bin=${1:?usage: e2e_stop.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"

make_workdir
fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$work/home/.config/kest-corvane/corvane.log" 2>/dev/null || true; exit 1; }

start_devportal "$work" --code 123456789,C-1001,Acme,control
curl -sS -d '{"delay_ms":15000}' "$portal_url/_dev/knobs" >/dev/null

# stop_during_join HOW: starts the agent, sends a join the portal holds, stops the agent by HOW
# ("sigterm" or "quit") and checks how it ended.
stop_during_join() {
  rm -rf "$work/home" "$work/opened"
  mkdir -p "$work/home"
  fake_opener "$work/fakebin" "$work/opened"
  HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
    "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
  local address base token
  address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
  base=${address%%/\?t=*}
  token=${address##*t=}
  curl -sS -m 5 -X POST -H "X-Corvane-Token: $token" --data '{"accepted":true}' "$base/api/terms" >/dev/null
  curl -sS -m 20 -X POST -H "X-Corvane-Token: $token" --data '{"code":"123456789"}' "$base/api/join" \
    >/dev/null 2>&1 &
  local joiner=$!
  wait_for "$work/home/.config/kest-corvane/corvane.log" 'ui: window served'
  # The join is with the portal once the portal has recorded it.
  for _ in $(seq 50); do
    grep -q 123456789 <<<"$(curl -sS "$portal_url/_dev/requests")" && break
    sleep 0.1
  done
  local t0 t1
  t0=$(date +%s%N)
  case $1 in
    sigterm) kill -TERM "$agent_pid" ;;
    quit) curl -sS -X POST -H "X-Corvane-Token: $token" "$base/api/quit" >/dev/null ;;
  esac
  local status=0
  wait "$agent_pid" || status=$?
  t1=$(date +%s%N)
  kill "$joiner" 2>/dev/null || true
  [ "$status" -eq 0 ] || fail "$1: the agent exited with $status"
  local ms=$(( (t1 - t0) / 1000000 ))
  [ "$ms" -lt 3000 ] || fail "$1: the agent took $ms ms to stop"
  echo "$1 during a held join: stopped in $ms ms"
  curl -sS -X POST "$portal_url/_dev/reset" >/dev/null
  curl -sS -d '{"delay_ms":15000}' "$portal_url/_dev/knobs" >/dev/null
}

stop_during_join sigterm
stop_during_join quit
echo "e2e stop: ok"
