#!/usr/bin/env bash
# What another account can plant in the customer's browser for the window, and what a hostile
# page can learn of it (planted.test.mjs), in a real browser:
#
#   bash tests/browser/planted.sh BUILD_DIR [chromium|firefox]
#
# Runs as root in a private network namespace whose ephemeral ports are 40000 to 40199, so that
# the other account (a throwaway uid) can hold every odd one of them, where a listener bound to
# port 0 lands. Exits 77 (skipped) when not root, when the browser or the test's node packages
# are not installed, or when this system does not let the test make a private network namespace.
set -euo pipefail
bin=${1:?usage: planted.sh BUILD_DIR [chromium|firefox]}
bin=$(cd "$bin" && pwd)
browser=${2:-chromium}
here=$(cd "$(dirname "$0")" && pwd)

case "$browser" in
  chromium) program=${CORVANE_CHROMIUM:-/usr/bin/chromium}; driver=playwright-core ;;
  firefox) program=${CORVANE_FIREFOX:-/usr/bin/firefox-esr}; driver=puppeteer-core ;;
  *) echo "usage: planted.sh BUILD_DIR [chromium|firefox]" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root to run the other account's program"; exit 77; fi
if [ ! -x "$program" ]; then echo "SKIP: no browser at $program (scripts/setup installs it)"; exit 77; fi
if [ ! -d "$here/node_modules/$driver" ]; then
  echo "SKIP: tests/browser/node_modules is missing (scripts/setup runs npm ci there)"; exit 77
fi
command -v node >/dev/null || { echo "SKIP: node is not installed"; exit 77; }

source "$here/../harness.sh"
enter_private_netns "$bin" "$browser"
echo "40000 40199" >/proc/sys/net/ipv4/ip_local_port_range

work=$(mktemp -d)
# The other account's program reads its files from the tree and nothing of ours.
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/browser-home"
HOME="$work/browser-home" TMPDIR="$work" PUPPETEER_SKIP_DOWNLOAD=1 \
CORVANE_BIN="$bin" CORVANE_BROWSER="$browser" CORVANE_WORK="$work" \
CORVANE_FIRST_PORT=40000 CORVANE_LAST_PORT=40199 \
CORVANE_CHROMIUM="$program" CORVANE_FIREFOX="$program" \
  node --test --test-reporter=tap ${CORVANE_TEST_PATTERN:+--test-name-pattern="$CORVANE_TEST_PATTERN"} \
    "$here/planted.test.mjs" || {
    status=$?
    echo "--- agent log"; cat "$work/home/.config/kest-corvane/corvane.log" 2>/dev/null || true
    echo "FAIL: the planted test failed in $browser (node exited with $status)"
    exit 1
  }
echo "planted in $browser: ok"
