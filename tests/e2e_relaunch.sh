#!/usr/bin/env bash
# Starting the program again while it runs: the second start brings back the first one's window,
# with the session and its Stop button, through a fresh one-time address, and ends with exit
# code 0 and one log line. A start that cannot reach a running copy (its file names a window
# that is gone, or carries the wrong secret) runs as a copy of its own. Runs in a private
# network namespace.
set -euo pipefail
bin=${1:?usage: e2e_relaunch.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"

make_workdir
state="$work/home/.config/kest-corvane"
log="$state/corvane.log"
fail() { echo "FAIL: $*"; echo "--- agent log"; cat "$log" 2>/dev/null || true; exit 1; }

start_devportal "$work" --code 123456789,C-1001,Acme,control
mkdir -p "$work/home"

# start_agent NAME: starts the agent as a customer would, its browser opener recording the
# address it is given in WORK/NAME.opened; sets agent_pid.
start_agent() {
  fake_opener "$work/$1.bin" "$work/$1.opened"
  HOME="$work/home" PATH="$work/$1.bin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
    "$bin/kest-corvane" >"$work/$1.out" 2>"$work/$1.err" &
  agent_pid=$!
}

# wait_exit PID: waits for the agent PID to end by itself, 20 s at most, and sets `status` to its
# exit code.
wait_exit() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && fail "the agent $1 did not end by itself"
  status=0
  wait "$1" || status=$?
}

# The first copy, with an accepted code: its window is on the session view.
start_agent first
first_pid=$agent_pid
wait_for "$work/first.opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
wait_for "$log" 'ui: window served'
address=$(window_address "$(cat "$work/first.opened")") || fail "the first launch address did not lead to the window"
base=${address%%/\?t=*}
token=${address##*t=}
curl -sS -m 5 -X POST -H "X-Corvane-Token: $token" --data '{"accepted":true}' "$base/api/terms" >/dev/null
joined=$(curl -sS -m 20 -X POST -H "X-Corvane-Token: $token" --data '{"code":"123456789"}' "$base/api/join")
grep -q '"ok":true' <<<"$joined" || fail "the join was not accepted: $joined"

# Where the copies meet: a file of the customer's account alone, which carries neither the token
# nor the launch address.
[ -f "$state/window" ] && [ ! -L "$state/window" ] || fail "the running copy left no file to be found by"
[ "$(stat -c %a "$state/window")" = 600 ] || fail "the file is mode $(stat -c %a "$state/window"), not 600"
! grep -qF -- "$token" "$state/window" || fail "the file carries the window's token"
! grep -qF /open/ "$state/window" || fail "the file carries a launch address"

# The second start: it ends by itself with 0, having written one line, and its browser opener was
# given the first copy's forwarding file, which leads to a fresh one-time address of the first
# copy's window, not to a window of its own.
lines_before=$(wc -l <"$log")
start_agent second
wait_exit "$agent_pid"
[ "$status" -eq 0 ] || fail "the second start exited with $status"
[ "$(wc -l <"$work/second.err")" -eq 1 ] || fail "the second start wrote $(wc -l <"$work/second.err") lines: $(cat "$work/second.err")"
grep -q "main: KEST Corvane Remote already runs for this account; its window was opened again in the browser" \
  "$work/second.err" || fail "the second start said: $(cat "$work/second.err")"
[ "$(grep -c 'already runs for this account' "$log")" -eq 1 ] || fail "the log lacks the second start's line"
[ "$(grep -vc 'already runs for this account\|ui: the program was started again' <(tail -n +"$((lines_before + 1))" "$log"))" -eq 0 ] ||
  fail "the second start wrote more than its one line to the log"
# The browser was handed the running copy's forwarding file, not an address. The opener runs on
# after the start has ended.
wait_for "$work/second.opened" '^http://'
[ "$(cat "$work/second.opened.arg")" = "$state/open.html" ] ||
  fail "the browser opener was given $(cat "$work/second.opened.arg"), not the forwarding file"
reopened=$(cat "$work/second.opened")
[[ $reopened == "$base/open/"* ]] || fail "the second start opened $reopened, not an address of the first window ($base)"
[ "$reopened" != "$(cat "$work/first.opened")" ] || fail "the second start was given the used launch address again"
wait_for "$log" 'ui: the program was started again; the window was given a new one-time address'

# The address handed out before no longer leads anywhere; the fresh one leads to the first
# copy's window, on its session view with Stop.
got=$(curl -sS -m 5 -o /dev/null -w '%{http_code}' "$(cat "$work/first.opened")")
[ "$got" = 403 ] || fail "the first launch address answered $got after a new one was made, not 403"
again=$(window_address "$reopened") || fail "the fresh launch address did not lead to the window"
[ "$again" = "$address" ] || fail "the fresh launch address led to $again, not to $address"
page=$(curl -sS -m 5 "$address")
tag() { grep -oE "<[a-z]+ [^>]*id=\"$1\"[^>]*>" <<<"$page"; }  # tag ID: the element's start tag
[[ $(tag view-session) != *hidden* ]] || fail "the window is not on its session view: $(tag view-session)"
[[ $(tag view-code) == *hidden* ]] || fail "the window shows its code view: $(tag view-code)"
[ -n "$(tag btn-stop)" ] && [[ $(tag btn-stop) != *hidden* ]] || fail "the Stop button is not shown: $(tag btn-stop)"
state_now=$(curl -sS -m 5 -H "X-Corvane-Token: $token" "$base/api/state")
grep -q '"session":"joining"' <<<"$state_now" || fail "the session is gone: $state_now"
kill -0 "$first_pid" 2>/dev/null || fail "the first copy stopped"
echo "second start: brought back the running window, exit 0, one log line"

# A file that carries the wrong secret: the window refuses it, and the new start runs as a copy
# of its own, with a window of its own.
good=$(cat "$state/window")
sed -E 's/"secret":"[^"]*"/"secret":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"/' <<<"$good" >"$state/window"
start_agent wrong
wrong_pid=$agent_pid
wait_for "$work/wrong.opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
[[ $(cat "$work/wrong.opened") != "$base/"* ]] || fail "a wrong secret still reached the first window"
grep -q "main: no running copy could be asked for its window (reopen: the window at ${base#http://}: the window answered 403); starting this one" \
  "$work/wrong.err" || fail "the start with a wrong secret said: $(cat "$work/wrong.err")"
wait_for "$log" 'ui: a request for the window carried a wrong secret and was refused'
kill -TERM "$wrong_pid"
wait_exit "$wrong_pid"
[ "$status" -eq 0 ] || fail "the copy started beside the first did not stop cleanly"
# It removed its own file on the way out, and only its own.
[ ! -e "$state/window" ] || fail "the copy that stopped left its file behind"
echo "wrong secret: started a copy of its own"

# A file left by a copy that was killed: its window is gone, and the next start runs as today.
printf '%s\n' "$good" >"$state/window"
chmod 600 "$state/window"
{ kill -KILL "$first_pid" && wait "$first_pid"; } 2>/dev/null || true
start_agent stale
stale_pid=$agent_pid
wait_for "$work/stale.opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
grep -qE "main: no running copy could be asked for its window \(reopen: the window at ${base#http://}: connect: Connection refused\); starting this one" \
  "$work/stale.err" || fail "the start after a killed copy said: $(cat "$work/stale.err")"
window_address "$(cat "$work/stale.opened")" >/dev/null || fail "the copy after a killed one has no window"
# The file now names this copy, and a start after it brings back this copy's window.
grep -qF -- "${base#http://}" "$state/window" && fail "the file still names the killed copy's window"
start_agent after
wait_exit "$agent_pid"
[ "$status" -eq 0 ] || fail "the start after the replacement did not end with 0"
wait_for "$work/after.opened" '^http://'
stale_base=$(sed -E 's#(http://[^/]+)/.*#\1#' "$work/stale.opened")
[[ $(cat "$work/after.opened") == "$stale_base/open/"* ]] || fail "the start after the replacement opened $(cat "$work/after.opened")"
kill -TERM "$stale_pid"
wait_exit "$stale_pid"
[ "$status" -eq 0 ] || fail "the last copy did not stop cleanly"
echo "stale file: ignored, a copy of its own started"

echo "e2e relaunch: ok"
