#!/usr/bin/env bash
# A whole join: the agent (as a customer starts it) against the development portal, over HTTPS
# with a certificate of a test authority that only the agent is told to trust. The window's
# address reaches the test through a stand-in for xdg-open; the test then speaks to the window's
# API as the page does: state, terms, a code typed with a space and a dash, the state after the
# join, and quit. Everything runs in a private network namespace.
set -euo pipefail
bin=${1:?usage: e2e_join.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"

make_workdir
fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$work/home/.config/kest-corvane/corvane.log" 2>/dev/null || true; exit 1; }

# A portal by name takes https: only; the name's certificate comes from a test authority.
(
  cd "$work"
  printf 'subjectAltName=DNS:portal.corvane.test\n' >ext.cnf
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
    -days 2 -subj /CN=corvane-test-ca
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
    -subj /CN=portal.corvane.test
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf
) >/dev/null 2>&1 || fail "could not make the test certificates"
start_devportal "$work" --code 123456789,C-1001,Acme,control --tls-cert "$work/server.pem" --tls-key "$work/server.key"
[[ $portal_url == https://127.0.0.1:* ]] || fail "the portal does not serve HTTPS: $portal_url"
fake_opener "$work/fakebin" "$work/opened"
mkdir -p "$work/home"
# The agent reaches the portal by a host name that the C library looks up (libcurl answers
# "localhost" itself), from an /etc/hosts of its own in a private mount namespace: a lookup still
# works inside the confinement. It starts with a lower open-file limit than the system allows, as
# from a shell that set one; it raises its own, but the browser it starts must get the one it had.
printf '127.0.0.1 portal.corvane.test\n' >"$work/hosts"
HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL="${portal_url/127.0.0.1/portal.corvane.test}" \
  KEST_PORTAL_PUBLIC_KEY="$portal_key" SSL_CERT_FILE="$work/ca.pem" KEST_TERMS_URL='javascript:alert(1)' \
  unshare -m sh -c 'mount --bind "$1" /etc/hosts && ulimit -S -n 1000 && exec "$2"' sh "$work/hosts" "$bin/kest-corvane" \
  >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
address=$(window_address "$(cat "$work/opened")") || fail "the launch address did not lead to the window"
base=${address%%/\?t=*}
token=${address##*t=}

api() {  # api METHOD ROUTE [BODY]
  curl -sS -X "$1" -H "X-Corvane-Token: $token" ${3:+-H 'Content-Type: application/json' --data "$3"} "$base/api/$2"
}
expect() {  # expect WHAT TEXT PATTERN
  grep -qE -- "$3" <<<"$2" || fail "$1: got $2"
}

# The agent blocks its stop signals in every thread; the browser it starts must not inherit that.
grep -qE '^SigBlk:\s+0+$' "$work/opened.sigmask" || fail "the browser inherited blocked signals: $(cat "$work/opened.sigmask")"
# Nor the SIGPIPE the agent ignores (signal 13: the lowest bit of the fourth digit from the right).
grep -qE '^SigIgn:\s+[0-9a-f]*[02468ace][0-9a-f]{3}$' "$work/opened.sigmask" || fail "the browser inherited an ignored SIGPIPE: $(cat "$work/opened.sigmask")"

[ "$(cat "$work/opened.nofile")" = 1000 ] || fail "the browser got an open-file limit of $(cat "$work/opened.nofile"), not the agent's 1000"

page=$(curl -sS "$address")
# The window answered, so the agent has confined itself: no new privileges, a system-call filter.
# The opener, started before, inherited none of it: it ran a shell and wrote outside the state
# folder.
grep -qE '^NoNewPrivs:\s+1$' "/proc/$agent_pid/status" || fail "the agent runs without no_new_privs"
grep -qE '^Seccomp:\s+2$' "/proc/$agent_pid/status" || fail "the agent runs without its system-call filter"
[ "$(awk '/^Max open files/ {print $4}' "/proc/$agent_pid/limits")" = "$(ulimit -H -n)" ] || fail "the agent did not raise its open-file limit"
# The token is base64url, so it may begin with "-" and holds no regex characters.
expect "page" "$page" "$token"
expect "state before" "$(api GET state)" '"session":"idle"'
# A terms address that is not https: is not used, and start-up says so once.
expect "no terms link" "$(api GET state)" '"termsUrl":""'
log="$work/home/.config/kest-corvane/corvane.log"
[ "$(grep -c 'main: configured addresses were not used' "$log")" -eq 1 ] || fail "the refused terms address is not logged once"
grep -qF 'only https: is taken (and http: for a portal on this computer): terms_url "javascript:alert(1)"; their defaults apply' "$log" ||
  fail "the refusal does not name the address"
expect "terms" "$(api POST terms '{"accepted":true}')" '^\{"ok":true\}$'
expect "join" "$(api POST join '{"caseNumber":" C-1001 ","code":"123 456-789"}')" '^\{"ok":true,"session":"joining"\}$'
state=$(api GET state)
expect "state after" "$state" '"session":"joining"'
expect "state message" "$state" 'Your engineer has been told'
expect "capability" "$state" '"capability":"control"'
expect "terms kept" "$state" '"acceptedTerms":true'
expect "refused" "$(api POST join '{"code":"999999999"}')" '"reason":"refused"'

log="$work/home/.config/kest-corvane/corvane.log"
grep -q 'ui: code accepted by the portal for case C-1001 (Acme), capability=control' "$log" || fail "no acceptance line"
grep -qE 'main: session [0-9a-f]{32} registered for case C-1001 \(Acme\)' "$log" || fail "no session line"
grep -qF '\"code\":\"123456789\"' <(curl -sS -k "$portal_url/_dev/requests") || fail "the portal did not get the normalised code"
if grep -qF -- "$token" "$log"; then fail "the window token reached the log file"; fi

expect "quit" "$(api POST quit)" '^\{"ok":true\}$'
for _ in $(seq 50); do kill -0 "$agent_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$agent_pid" 2>/dev/null && fail "the agent did not stop after quit"
status=0
wait "$agent_pid" || status=$?
[ "$status" -eq 0 ] || fail "agent exited with $status"
grep -q 'ui: quit requested from the window' "$log" || fail "no quit line"
echo "e2e join: ok"
