#!/usr/bin/env bash
# The whole agent on the local network, in a private network namespace: a service computer with
# a portal key runs the host service and refuses every technician at the operator's consent; a
# LAN message reaches the log as one line; a second agent on the same computer says that another
# copy already answers on the network and keeps its window; both stop cleanly on SIGTERM.
set -euo pipefail
bin=${1:?usage: e2e_lan.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"

make_workdir
fail() {
  echo "FAIL: $*"
  for h in one two; do echo "--- log of agent $h"; cat "$work/$h/.config/kest-corvane/corvane.log" 2>/dev/null || true; done
  exit 1
}

start_devportal "$work"

# start_agent NAME: an agent with its own home folder and opener; sets `agent`.
start_agent() {
  mkdir -p "$work/$1/.local/share/kest-corvane"
  fake_opener "$work/$1/bin" "$work/$1/opened"
  HOME="$work/$1" USER="tester" PATH="$work/$1/bin:$PATH" KEST_PORTAL_URL="$portal_url" \
    KEST_PORTAL_PUBLIC_KEY="$portal_key" "$bin/kest-corvane" >"$work/$1.out" 2>"$work/$1.err" &
  agent=$!
}

mkdir -p "$work/one/.local/share/kest-corvane"
printf 'service\n' >"$work/one/.local/share/kest-corvane/profile"
start_agent one
first=$agent
log1="$work/one/.config/kest-corvane/corvane.log"
wait_for "$log1" 'main: RBAC host service listening on 0\.0\.0\.0:[0-9]+$'
grep -qE 'KEST Corvane Remote v1\.1\.0 starting — device=KEST-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4} profile=service host=.* portal=http://127\.0\.0\.1:[0-9]+$' "$log1" \
  || fail "no start line"
grep -q 'main: LAN discovery + messaging active on :45889' "$log1" || fail "no LAN line"
service_port=$(sed -nE 's/.*main: RBAC host service listening on 0\.0\.0\.0:([0-9]+)$/\1/p' "$log1")

# send HOST PORT LINE: sends one line and prints the one line that comes back, if any.
send() {
  python3 - "$@" <<'PY'
import socket, sys
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=5)
s.sendall(sys.argv[3].encode() + b"\n")
data = b""
try:
    while not data.endswith(b"\n"):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
except socket.timeout:
    pass
sys.stdout.write(data.decode())
PY
}

# A technician with a valid token is refused at the consent stage: no operator prompt is set.
expires=$(date -u -d '+10 min' +%Y-%m-%dT%H:%M:%SZ)
token=$(curl -sS -d "{\"subject\":\"tech@example\",\"role\":\"admin\",\"issued_at\":\"2026-01-01T00:00:00Z\",\"expires_at\":\"$expires\",\"scope\":\"view\",\"nonce\":\"n-1\"}" "$portal_url/_dev/token")
reply=$(send 127.0.0.1 "$service_port" "{\"type\":\"auth\",\"token\":$token}")
[ "$reply" = '{"type":"denied","reason":"denied"}' ] || fail "service answered: $reply"
wait_for "$log1" '^.{20}audit: auth_denied map\[error:operator denied remote:127\.0\.0\.1:[0-9]+ stage:prompt_denied\]$'
# The same token again has used up its nonce.
send 127.0.0.1 "$service_port" "{\"type\":\"auth\",\"token\":$token}" >/dev/null
wait_for "$log1" 'audit: auth_denied map\[error:token nonce already used or missing remote:127\.0\.0\.1:[0-9]+ stage:replay\]$'

# A message is one log line, whatever control characters it carries.
send 127.0.0.1 45889 '{"from":"desk","text":"hello\nmain: forged","at":"now"}' >/dev/null
wait_for "$log1" '^.{20}lan message from 127\.0\.0\.1:[0-9]+: hello\\nmain: forged$'
grep -q '^.\{20\}main: forged' "$log1" && fail "a message wrote a line of its own"

# A second agent on the same computer cannot have the LAN ports but keeps its window.
start_agent two
second=$agent
log2="$work/two/.config/kest-corvane/corvane.log"
wait_for "$log2" 'main: another copy of KEST Corvane Remote is already running on this computer, so this one will not answer on the local network\. Close the other one and start this again\. Remote support still works\.'
wait_for "$work/two/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
grep -q 'RBAC host service' "$log2" && fail "a full profile started the host service"
kill -0 "$second" || fail "the second agent stopped"

for p in $first $second; do kill -TERM "$p"; done
for p in $first $second; do
  status=0; wait "$p" || status=$?
  [ "$status" -eq 0 ] || fail "an agent exited with $status"
done
for log in "$log1" "$log2"; do
  [ "$(grep -c 'main: shutdown requested; stopping agent' "$log")" -eq 1 ] || fail "the shutdown line is not there once in $log"
done
echo "e2e lan: ok"
