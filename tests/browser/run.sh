#!/usr/bin/env bash
# The customer's window in a real browser: starts the development portal and the agents (as a
# customer starts them) in a private network namespace, then drives the browser against the
# addresses the agents tried to open.
#
#   bash tests/browser/run.sh BUILD_DIR [chromium|firefox]
#
# chromium (the default): window.test.mjs drives Debian's Chromium through playwright-core. The
# first agent is walked through to its quit, and started again on the way; the second, which
# remembers Hindi from an earlier run, is walked by keyboard alone and then killed; a third takes
# the walk that Firefox takes too.
# firefox: firefox.test.mjs drives Firefox ESR through puppeteer-core over WebDriver BiDi along
# that shared walk (walk.mjs), against an agent of its own, which is then started again.
# CORVANE_TEST_PATTERN, when set, runs only the tests whose names match that regular expression.
# Exits 77 (skipped) only when the browser or the test's node packages are not installed, or when
# this system does not let the test make a private network namespace.
set -euo pipefail
bin=${1:?usage: run.sh BUILD_DIR [chromium|firefox]}
bin=$(cd "$bin" && pwd)
browser=${2:-chromium}
here=$(cd "$(dirname "$0")" && pwd)

case "$browser" in
  chromium) program=${CORVANE_CHROMIUM:-/usr/bin/chromium}; driver=playwright-core; suite=window.test.mjs ;;
  firefox) program=${CORVANE_FIREFOX:-/usr/bin/firefox-esr}; driver=puppeteer-core; suite=firefox.test.mjs ;;
  *) echo "usage: run.sh BUILD_DIR [chromium|firefox]" >&2; exit 2 ;;
esac
if [ ! -x "$program" ]; then echo "SKIP: no browser at $program (scripts/setup installs it)"; exit 77; fi
if [ ! -d "$here/node_modules/$driver" ] || [ ! -d "$here/node_modules/axe-core" ]; then
  echo "SKIP: tests/browser/node_modules is missing (scripts/setup runs npm ci there)"; exit 77
fi
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }

source "$here/../harness.sh"
if [ -z "${CORVANE_IN_NETNS:-}" ] && ! unshare -n true 2>/dev/null; then
  echo "SKIP: this system does not allow a private network namespace (unshare -n)"; exit 77
fi
enter_private_netns "$bin" "$browser"

work=$(mktemp -d)
portal_pid=""; agent_pid=""; watcher_pid=""; spare_pid=""; walk_pid=""
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  [ -n "$spare_pid" ] && kill "$spare_pid" 2>/dev/null || true
  [ -n "$walk_pid" ] && kill "$walk_pid" 2>/dev/null || true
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

# start_again_script SCRIPT HOME: writes SCRIPT, which starts the program again as the customer
# whose home is HOME, while that customer's agent runs: the test runs it and reads
# "EXIT-CODE LINES ADDRESS", the start's exit code, the lines it wrote, and the address that its
# browser opener was sent on to. A start that does not end by itself is stopped after 30 s.
start_again_script() {
  fake_opener "$1.bin" "$1.opened"
  cat >"$1" <<AGAIN
#!/bin/sh
rm -f "$1.opened"
status=0
HOME="$2" PATH="$1.bin:\$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
  timeout 30 "$bin/kest-corvane" >"$1.out" 2>"$1.err" || status=\$?
# The opener runs on after the start has ended; its record comes within 10 s.
for _ in \$(seq 100); do [ -s "$1.opened" ] && break; sleep 0.1; done
printf '%s %s %s\n' "\$status" "\$(wc -l <"$1.err")" "\$(cat "$1.opened" 2>/dev/null)"
AGAIN
  chmod +x "$1"
}

# The agent of the walk that every browser takes: fresh, as a customer first starts it.
fake_opener "$work/walkbin" "$work/walk-opened"
mkdir -p "$work/walk-home"
HOME="$work/walk-home" PATH="$work/walkbin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
  "$bin/kest-corvane" >"$work/walk.out" 2>"$work/walk.err" &
walk_pid=$!
wait_for "$work/walk-opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
walk_url=$(window_address "$(cat "$work/walk-opened")")

# The browser's profile, caches and crash folders stay in this run's temporary folder.
mkdir -p "$work/browser-home"

if [ "$browser" = firefox ]; then
  start_again_script "$work/walk-again" "$work/walk-home"
  status=0
  HOME="$work/browser-home" TMPDIR="$work" PUPPETEER_SKIP_DOWNLOAD=1 \
  CORVANE_WALK_URL="$walk_url" CORVANE_PORTAL_URL="$portal_url" \
  CORVANE_FIREFOX="$program" CORVANE_START_AGAIN="$work/walk-again" \
    node --test --test-reporter=tap ${CORVANE_TEST_PATTERN:+--test-name-pattern="$CORVANE_TEST_PATTERN"} \
      "$here/firefox.test.mjs" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "--- walk agent log"; cat "$work/walk-home/.config/kest-corvane/corvane.log" 2>/dev/null || true
    fail "the Firefox test failed (node exited with $status)"
  fi
  echo "browser window in Firefox: ok"
  exit 0
fi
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
wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'

# The program started again by the customer while the first agent runs, as that one was started.
start_again_script "$work/start-again" "$work/home"

# The second agent finds the language file of an earlier run, as a customer who chose Hindi last
# time would leave it; the test kills it to see the window notice.
fake_opener "$work/sparebin" "$work/spare-opened"
mkdir -p "$work/spare-home/.config/kest-corvane"
printf 'hi\n' >"$work/spare-home/.config/kest-corvane/lang"
HOME="$work/spare-home" PATH="$work/sparebin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
  "$bin/kest-corvane" >"$work/spare.out" 2>"$work/spare.err" &
spare_pid=$!
wait_for "$work/spare-opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'

# Screenshots of every view and the start-up figures stay in the build folder as artefacts.
artefacts="$bin/browser-artefacts"
mkdir -p "$artefacts"

status=0
HOME="$work/browser-home" TMPDIR="$work" \
CORVANE_WINDOW_URL=$(window_address "$(cat "$work/opened")") \
CORVANE_SPARE_URL=$(window_address "$(cat "$work/spare-opened")") \
CORVANE_SPARE_PID="$spare_pid" \
CORVANE_ARTEFACTS="$artefacts" \
CORVANE_AGENT_LOG="$work/home/.config/kest-corvane/corvane.log" \
CORVANE_AGENT_STATUS="$work/agent.status" \
CORVANE_START_AGAIN="$work/start-again" \
CORVANE_FIRST_LAUNCH="$(cat "$work/opened")" \
CORVANE_PORTAL_URL="$portal_url" \
CORVANE_CHROMIUM="$program" \
CORVANE_WALK_URL="$walk_url" \
  node --test --test-reporter=tap ${CORVANE_TEST_PATTERN:+--test-name-pattern="$CORVANE_TEST_PATTERN"} \
    "$here/window.test.mjs" || status=$?
[ "$status" -eq 0 ] || fail "the browser test failed (node exited with $status)"
echo "browser window: ok"
