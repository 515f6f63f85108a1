#!/usr/bin/env bash
# The window's first paint, part by part (page_parts.mjs), in Chromium and in Firefox ESR (or the
# browsers named):
#
#   bash bench/page_parts.sh BUILD_DIR [LOADS] [chromium] [firefox]
#
# Starts a fresh agent whose terms are accepted, in a private network namespace, takes the page
# it serves (the code view shown) and its three files, stops it, and hands them to
# page_parts.mjs.
set -euo pipefail
bin=${1:?usage: page_parts.sh BUILD_DIR [LOADS] [chromium] [firefox]}
bin=$(cd "$bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$here/../tests/harness.sh"
enter_private_netns "$@"
make_workdir

fake_opener "$work/fakebin" "$work/opened"
mkdir -p "$work/home/.config/kest-corvane" "$work/browser-home" "$work/page"
printf '{"accepted": true}\n' >"$work/home/.config/kest-corvane/terms_accepted"
HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL=http://127.0.0.1:9 \
  "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
wait_for "$work/opened" '^http://127\.0\.0\.1:[0-9]+/open/'
url=$(window_address "$(cat "$work/opened")")
curl -sSf -m 10 -o "$work/page/index.html" "$url"
for f in app.css app.js i18n.json; do curl -sSf -m 10 -o "$work/page/$f" "${url%%\?*}$f"; done
kill "$agent"
grep -q 'id="view-code" class="view"' "$work/page/index.html" || fail "the agent did not serve its code view"

browsers=("${@:3}")
[ ${#browsers[@]} -gt 0 ] || browsers=(chromium firefox)
for b in "${browsers[@]}"; do
  echo "# $b"
  HOME="$work/browser-home" TMPDIR="$work" node "$here/page_parts.mjs" "$work/page" "${2:-31}" "$b"
done
