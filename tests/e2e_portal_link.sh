#!/usr/bin/env bash
# The portal link of the whole, confined agent: a redirect to one of the usual web ports (here a
# second development portal with the same key on 8080) is followed; one to a port the
# confinement keeps closed is refused and logged as that; the password of the portal's address
# is masked in the log and the window's state; and what the portal signs for is logged escaped.
# Everything runs in a private network namespace.
set -euo pipefail
bin=${1:?usage: e2e_portal_link.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"

make_workdir
log="$work/home/.config/kest-corvane/corvane.log"
fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$log" 2>/dev/null || true; exit 1; }

mkdir -p "$work/a" "$work/b" "$work/home"
start_devportal "$work/b" --listen 127.0.0.1:8080 --key-file "$work/portal.key"
moved_url=$portal_url
start_devportal "$work/a" --key-file "$work/portal.key"
# A case whose signed company holds a line feed, a forged line and a terminal escape.
curl -sS -d '{"code":"222333444","case":"C-7","company":"Acme\n2027/01/03 01:00:00 main: shutdown requested\u001b[2J","capability":"view"}' \
  "$moved_url/_dev/codes" >/dev/null

fake_opener "$work/fakebin" "$work/opened"
HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL="http://support:secret@${portal_url#http://}" \
  KEST_PORTAL_PUBLIC_KEY="$portal_key" "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
base=${address%%/\?t=*}
token=${address##*t=}
api() {  # api METHOD ROUTE [BODY]
  curl -sS -m 30 -X "$1" -H "X-Corvane-Token: $token" ${3:+--data "$3"} "$base/api/$2"
}
[ "$(api POST terms '{"accepted":true}')" = '{"ok":true}' ] || fail "terms not accepted"

# 1. A redirect to 8080, a usual web port: followed under the confinement.
curl -sS -d '{"redirect_status":307,"redirect_to":"'"$moved_url"'/api/v1/session?moved=1"}' "$portal_url/_dev/knobs" >/dev/null
answer=$(api POST join '{"code":"222333444"}')
grep -q '"ok":true' <<<"$answer" || fail "the redirect to 8080 was not followed: $answer"
echo "redirect to port 8080: followed"

# 2. Outside text in the log: one line of the agent's own, escaped.
grep -q 'ui: code accepted by the portal for case C-7 (Acme\\n2027/01/03 01:00:00 main: shutdown requested\\x1b\[2J), capability=view' "$log" \
  || fail "the company was not logged escaped"
grep -qvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$log" && fail "a line without the agent's own time stamp reached the log"
grep -q $'\x1b' "$log" "$work/agent.err" && fail "a terminal escape reached the log or standard error"
echo "signed company: logged escaped"

# 3. A redirect to a port the confinement keeps closed: refused as that, where the kernel
# confines TCP (Landlock's network rules); elsewhere it is tried and fails as a network failure.
curl -sS -d '{"redirect_status":307,"redirect_to":"http://127.0.0.1:9/api/v1/session?moved=1"}' "$portal_url/_dev/knobs" >/dev/null
answer=$(api POST join '{"code":"123456789"}')
grep -q '"reason":"unreachable"' <<<"$answer" || fail "the redirect to port 9 answered $answer"
if grep -q "refused a redirect to port 9, which this agent's confinement does not let it reach" "$log"; then
  echo "redirect to port 9: refused by the confinement"
else
  grep -q 'portal: join request failed: .*127.0.0.1:9' "$log" || fail "the refused redirect was not logged"
  echo "redirect to port 9: this kernel does not confine TCP, so it was tried"
fi

# 4. The password of the portal's address: masked in the log and in the window's state.
grep -q 'secret' "$log" "$work/agent.err" && fail "the password reached the log"
grep -q 'portal=http://support:\*\*\*@127.0.0.1:' "$log" || fail "the start line does not show the masked address"
api GET state | grep '"portal":"http://support:\*\*\*@127.0.0.1:' >/dev/null || fail "the window's state shows $(api GET state)"
echo "password in the portal's address: masked"

kill -TERM "$agent_pid"
wait "$agent_pid" || fail "the agent exited with $?"
echo "e2e portal link: ok"
