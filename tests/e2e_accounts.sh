#!/usr/bin/env bash
# Who may use the window. The agent runs as one throwaway account (the customer); a second
# throwaway account on the same computer knows the window's token and tries every route. Every
# one of its connections is closed unanswered, the agent runs on and logs the refusal once; the
# customer's own account is served; the browser is given a forwarding file that only the
# customer can read, and its one-time launch address works once, a second use replacing the
# token; and no process's command line holds the token or the launch address while the agent
# runs. The accounts need not exist: only their
# numbers are used. Needs root (to take the two accounts) and a private network namespace.
set -euo pipefail
bin=${1:?usage: e2e_accounts.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: needs root to run the agent as a throwaway account"
  exit 77
fi
enter_private_netns "$bin"

make_workdir
customer=61001
stranger=61002
home=$work/home
log=$home/.config/kest-corvane/corvane.log
fail() {
  echo "FAIL: $*"
  echo "--- agent log"
  cat "$log" 2>/dev/null || true
  stop_opener
  exit 1
}

# as UID COMMAND...: runs COMMAND as the account UID, with no groups of ours.
as() {
  local uid=$1
  shift
  setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"
}

# The browser opener: it records the file it is given and then stays, as a browser does, with
# that file's name on its command line.
chmod 755 "$work"
mkdir -p "$home" "$work/bin"
chown "$customer:$customer" "$home"
cat >"$work/bin/xdg-open" <<'FAKE'
#!/bin/sh
printf '%s\n' "$1" >"$HOME/opened.tmp" && mv "$HOME/opened.tmp" "$HOME/opened"
sleep 120 &
echo "$$ $!" >"$HOME/opener.pids"
wait
FAKE
chmod 755 "$work/bin/xdg-open"
stop_opener() {
  local pids
  pids=$(cat "$home/opener.pids" 2>/dev/null) || return 0
  # shellcheck disable=SC2086
  kill $pids 2>/dev/null || true
}

# setpriv execs the agent, so the job's process is the agent itself and the harness's clean-up
# stops it.
HOME="$home" PATH="$work/bin:$PATH" KEST_PORTAL_URL=http://127.0.0.1:9 \
  setpriv --reuid="$customer" --regid="$customer" --clear-groups "$bin/kest-corvane" \
  >"$work/agent.out" 2>"$work/agent.err" &
agent=$!
wait_for "$home/opened" '^/'
wait_for "$home/opener.pids" '^[0-9]+ [0-9]+$'
forward=$(cat "$home/opened")
[ "$forward" = "$home/.config/kest-corvane/open.html" ] || fail "the browser was given $forward"
[ "$(stat -c '%a %u' "$forward")" = "600 $customer" ] || fail "the forwarding file is $(stat -c '%a %u' "$forward")"
as "$stranger" cat "$forward" >/dev/null 2>&1 && fail "the stranger can read the forwarding file"
launch=$(forwarded_address "$forward")
[[ $launch =~ ^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/[A-Za-z0-9_-]{22}$ ]] || fail "the forwarding file leads to $launch"
[[ $launch == http://127.0.0.1:* ]] && fail "the window listens on 127.0.0.1"
base=${launch%%/open/*}
grep -q 'cannot tell which account' "$log" && fail "the agent could not tell who connects"

# refused WHAT CURL-ARGS...: the stranger's request gets no byte back: the connection is closed
# (curl: empty reply, 52) or reset (56).
refused() {
  local what=$1 got status=0
  shift
  got=$(as "$stranger" curl -s -m 10 -D - "$@" 2>&1) || status=$?
  [ -z "$got" ] || fail "$what: the stranger was answered: $got"
  [ "$status" -eq 52 ] || [ "$status" -eq 56 ] || fail "$what: curl exited with $status, not a closed connection"
}

# A refused try at the launch address does not use it up.
refused "launch address" "$launch"
window=$(as "$customer" bash -c "source '$(dirname "$0")/harness.sh'; window_address '$launch'") ||
  fail "the launch address did not lead the customer to the window"
token=${window##*t=}
[ "${#token}" -eq 32 ] || fail "no token in the window's address: $window"

# No command line holds the token or the launch address, while the opener holding the
# forwarding file's name shows the scan would see one. Matched in the shell itself, so no
# process of this scan carries them.
seen_forward=0
key=${launch##*/open/}
for f in /proc/[0-9]*/cmdline; do
  cmd=$(tr '\0' ' ' <"$f" 2>/dev/null) || continue
  [[ $cmd == *"$token"* ]] && fail "a command line holds the token: $f: $cmd"
  [[ $cmd == *"$key"* ]] && fail "a command line holds the launch address: $f: $cmd"
  [[ $cmd == *"$forward"* ]] && seen_forward=1
done
[ "$seen_forward" -eq 1 ] || fail "the opener's command line was not found"

# The stranger, token in hand, on every route.
h="X-Corvane-Token: $token"
refused "page without token" "$base/"
refused "page" "$window"
refused "index" "$base/index.html?t=$token"
for file in app.css app.js i18n.json favicon.ico; do refused "$file" "$base/$file"; done
refused "state" -H "$h" "$base/api/state"
refused "terms" -H "$h" --data '{"accepted":true}' "$base/api/terms"
refused "lang" -H "$h" --data '{"lang":"hi"}' "$base/api/lang"
refused "join" -H "$h" --data '{"code":"123456789"}' "$base/api/join"
refused "quit" -H "$h" -X POST "$base/api/quit"
refused "launch address after use" "$launch"

kill -0 "$agent" 2>/dev/null || fail "the agent stopped"
[ "$(grep -c "ui: refused a connection from another account on this computer (uid $stranger)" "$log")" -eq 1 ] ||
  fail "the refusal is not logged exactly once"

# The customer is served, and nothing the stranger sent took effect.
served() {  # served WHAT PATTERN CURL-ARGS...
  local what=$1 pattern=$2 got
  shift 2
  got=$(as "$customer" curl -sS -m 10 "$@") || fail "$what: the customer was not served"
  [[ $got =~ $pattern ]] || fail "$what: got $got"
}
served "page" "$token" "$window"
served "style sheet" "." "$base/app.css"
state_pattern='"session":"idle".*"lang":"en".*"acceptedTerms":false'
served "state" "$state_pattern" -H "$h" "$base/api/state"

# A second use of the launch address, which the customer's browser never makes, is an alarm:
# the used-address page, a new token (the one the window had no longer works) and a log line.
again=$(as "$customer" curl -s -m 10 -w ' %{http_code}' "$launch")
[ "${again##* }" = 403 ] || fail "the launch address answered ${again##* } the second time"
[[ $again == *"This address has already opened the window once."* ]] || fail "no used-address page: $again"
grep -q 'ui: the one-time launch address was used a second time' "$log" || fail "the second use is not logged"
served "state with the old token" '"forbidden"' -H "$h" "$base/api/state"
kill -TERM "$agent"
for _ in $(seq 100); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
status=0
wait "$agent" || status=$?
[ "$status" -eq 0 ] || fail "the agent exited with $status"
stop_opener

grep -qE "ui: refused [0-9]+ more connections from uid $stranger" "$log" || fail "the refusals left out were not counted"
for f in "$log" "$work/agent.err" "$work/agent.out"; do
  if grep -qF -- "$token" "$f"; then fail "the token is in $f"; fi
done
echo "e2e accounts: ok"
