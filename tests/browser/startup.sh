#!/usr/bin/env bash
# The window page's start beside a one-line page's first paint (startup.mjs), against a fresh
# agent whose terms are accepted, so that its window opens on the code view, in Chromium and in
# Firefox ESR (or the browsers named):
#
#   bash tests/browser/startup.sh BUILD_DIR [LOADS] [chromium] [firefox]
#
# Runs the agent in a private network namespace, as the browser test does; prints one line of
# JSON with, for each browser, the summaries and the ratio of the code view to the one-line page.
set -euo pipefail
bin=${1:?usage: startup.sh BUILD_DIR [LOADS] [chromium] [firefox]}
bin=$(cd "$bin" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

source "$here/../harness.sh"
enter_private_netns "$@"
make_workdir
start_code_view_agent

mkdir -p "$work/browser-home"
HOME="$work/browser-home" TMPDIR="$work" PUPPETEER_SKIP_DOWNLOAD=1 CORVANE_WINDOW_URL=$window_url \
  node "$here/startup.mjs" "${2:-11}" "${@:3}"
