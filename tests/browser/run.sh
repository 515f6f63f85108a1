#!/usr/bin/env bash
# The customer's window in a real browser: starts the development portal and the agent (as a
# customer starts it) in a private network namespace, then runs window.test.mjs, which drives
# Debian's Chromium through playwright-core against the address the agent tried to open.
# Exits 77 (skipped) when the browser or the test's node packages are not installed, or when no
# private network namespace is permitted.
set -euo pipefail
bin=${1:?usage: run.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

chromium=${CORVANE_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then echo "SKIP: no browser at $chromium (scripts/setup installs it)"; exit 77; fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  echo "SKIP: tests/browser/node_modules is missing (scripts/setup runs npm ci there)"; exit 77
fi
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }

source "$here/../harness.sh"
enter_private_netns "$bin"

work=$(mktemp -d)
portal_pid=""; agent_pid=""; watcher_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$portal_pid" ] && kill "$portal_pid" 2>/dev/null || true
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- agent log"; cat "$work/home/.config/kest-corvane/corvane.log" 2>/dev/null || true
  exit 1
}

start_devportal "$work" --code 123456789,C-1001,Acme,control
# The agent opens its window with xdg-open; the stand-in only records the address, and the
# test's own browser goes there instead.
fake_opener "$work/fakebin" "$work/opened"
mkdir -p "$work/home"

# The subshell leaves the agent's exit status where the test can see it: the page's quit must
# end the agent with 0, and only the agent's parent can wait for it.
(
  HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
    "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
  echo $! >"$work/agent.pid"
  status=0
  wait $! || status=$?
  echo "$status" >"$work/agent.status.tmp" && mv "$work/agent.status.tmp" "$work/agent.status"
) &
watcher_pid=$!
for _ in $(seq 50); do [ -s "$work/agent.pid" ] && break; sleep 0.1; done
agent_pid=$(cat "$work/agent.pid")
wait_for "$work/opened" '^http://127\.0\.0\.1:[0-9]+/\?t='

# The browser's profile, caches and crash folders stay in this run's temporary folder.
mkdir -p "$work/browser-home"
status=0
HOME="$work/browser-home" TMPDIR="$work" \
CORVANE_WINDOW_URL=$(cat "$work/opened") \
CORVANE_AGENT_LOG="$work/home/.config/kest-corvane/corvane.log" \
CORVANE_AGENT_STATUS="$work/agent.status" \
CORVANE_PORTAL_URL="$portal_url" \
CORVANE_CHROMIUM="$chromium" \
  node --test --test-reporter=tap "$here/window.test.mjs" || status=$?
[ "$status" -eq 0 ] || fail "the browser test failed (node exited with $status)"
echo "browser window: ok"
