#!/usr/bin/env bash
# The ordinary faults of a desktop, each row on the whole agent in a private network namespace
# and a private mount namespace: the terminal it was started from closed (SIGHUP), two copies
# started at once on a fresh state folder (repeated), the state folder moved away while it runs,
# and a disk that fills and frees again under a small tmpfs. Exits 77 (skipped) where such
# namespaces are not permitted.
set -euo pipefail
bin=$(cd "${1:?usage: e2e_desktop.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*"; exit 1; }
source "$here/harness.sh"

# The mount namespace first, so that the tmpfs of the full-disk row is this script's alone.
if [ -z "${CORVANE_IN_MOUNTNS:-}" ]; then
  if ! unshare -m true >/dev/null 2>&1; then
    echo "SKIP: no permission for a private mount namespace"
    exit 77
  fi
  CORVANE_IN_MOUNTNS=1 exec unshare -m bash "$0" "$@"
fi
enter_private_netns "$@"
make_workdir

stamp='^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '
failures=0
row() {
  local name=$1
  shift
  why=""
  if "$@"; then echo "ok: $name"; else echo "FAIL: $name: $why"; failures=$((failures + 1)); fi
}

# One line of a LAN message from loopback address SRC, on a connection of its own.
cat >"$work/send.py" <<'PY'
import socket, sys
src, first, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(first, first + count):
    s = socket.socket()
    s.bind((src, 0))
    s.connect(("127.0.0.1", 45889))
    s.sendall(b'{"from":"desk","text":"line %d","at":"now"}\n' % i)
    s.shutdown(socket.SHUT_WR)
    s.settimeout(5)
    try:
        s.recv(1)
    except OSError:
        pass
    s.close()
PY
lan_send() { python3 "$work/send.py" "$@"; }

# flood SRC SECONDS: 8 senders of 60 kB messages from SRC, each on a connection of its own, for
# SECONDS; prints how many connections were made and when the flood ended (ms).
cat >"$work/flood.py" <<'PY'
import socket, sys, threading, time
src, seconds = sys.argv[1], float(sys.argv[2])
line = b'{"from":"f","text":"' + b"x" * 60000 + b'","at":"now"}\n'
end = time.monotonic() + seconds
sent = [0] * 8
def run(k):
    while time.monotonic() < end:
        s = socket.socket()
        try:
            s.bind((src, 0))
            s.connect(("127.0.0.1", 45889))
        except OSError:
            s.close()
            continue
        sent[k] += 1
        try:
            s.sendall(line)
        except OSError:
            pass
        s.close()
ts = [threading.Thread(target=run, args=(k,)) for k in range(8)]
for t in ts:
    t.start()
for t in ts:
    t.join()
print(sum(sent), int(time.time() * 1000))
PY

# start_agent HOME ERR: the agent headless with HOME, its standard error in ERR (outside HOME,
# which may fill up); sets agent_pid. Waits until the node is up (its "LAN ... active" line).
start_agent() {
  mkdir -p "$1"
  HOME="$1" KEST_PORTAL_URL=http://127.0.0.1:9 "$bin/kest-corvane" --headless >/dev/null 2>"$2" &
  agent_pid=$!
  wait_for "$2" 'main: LAN discovery \+ messaging active on :45889'
}
stop_agent() {
  kill -TERM "$agent_pid" 2>/dev/null || true
  wait "$agent_pid" 2>/dev/null || true
}

# SIGHUP, as a closed terminal sends it: the shutdown line, last, and exit 0.
sighup_stops_cleanly() {
  local home=$work/hup
  start_agent "$home" "$work/hup.err"
  kill -HUP "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  [ "$code" = 0 ] || { why="exit $code"; return 1; }
  tail -n 1 "$home/.config/kest-corvane/corvane.log" | grep -E "${stamp}main: shutdown requested; stopping agent$" >/dev/null \
    || { why="the last line is not the shutdown line: $(tail -n 1 "$home/.config/kest-corvane/corvane.log")"; return 1; }
}

# Two copies at once on a fresh state folder, ten times: both show the device code that the
# machine identifier they leave gives.
device_of() { sed -n '/ starting — device=/{s/.* starting — device=\(KEST-[0-9A-F-]*\) .*/\1/p;q}' "$1"; }
expected_code() {
  local hex
  hex=$(printf 'kest-corvane|%s' "$(cat "$1")" | sha256sum | cut -c1-12 | tr a-f A-F)
  echo "KEST-${hex:0:4}-${hex:4:4}-${hex:8:4}"
}
two_copies_agree() {
  local home=$work/twice round a b
  for round in $(seq 10); do
    rm -rf "$home"
    mkdir -p "$home"
    HOME="$home" KEST_PORTAL_URL=http://127.0.0.1:9 "$bin/kest-corvane" --headless >/dev/null 2>"$home/a.err" &
    a=$!
    HOME="$home" KEST_PORTAL_URL=http://127.0.0.1:9 "$bin/kest-corvane" --headless >/dev/null 2>"$home/b.err" &
    b=$!
    wait_for "$home/a.err" ' starting — device='
    wait_for "$home/b.err" ' starting — device='
    kill -TERM "$a" "$b"
    wait "$a" "$b" || true
    local want
    want=$(expected_code "$home/.config/kest-corvane/machine_id")
    [ "$(device_of "$home/a.err")" = "$want" ] && [ "$(device_of "$home/b.err")" = "$want" ] || {
      why="round $round: $(device_of "$home/a.err") and $(device_of "$home/b.err"), the file gives $want; $(grep -v "lan message" "$home/a.err" "$home/b.err")"
      return 1
    }
  done
}

# The state folder moved away while the agent runs, and another made at its path: the log says so
# at once on standard error, and the log goes on there or in the new folder. Where Landlock holds
# the agent to the folder it started with, the line says to start it again.
moved_state_folder_is_told() {
  local home=$work/moved state
  state=$home/.config/kest-corvane
  start_agent "$home" "$work/moved.err"
  mv "$state" "$home/.config/elsewhere"
  mkdir "$state"
  lan_send 127.0.0.5 0 1
  wait_for "$work/moved.err" 'lan message from 127\.0\.0\.5:[0-9]+: line 0$'
  local told
  told=$(grep -c 'main: the log file .*corvane.log no longer stands at its path' "$work/moved.err" || true)
  [ "$told" = 1 ] || { why="told $told times"; stop_agent; return 1; }
  if grep -q 'offers no Landlock' "$work/moved.err"; then
    echo "   (no Landlock on this kernel: the new folder takes the log)"
    grep -qE 'lan message from 127\.0\.0\.5:[0-9]+: line 0$' "$state/corvane.log" \
      || { why="the new folder's log has not the line"; stop_agent; return 1; }
  else
    grep -qE 'cannot be made again \(open .*: Permission denied\); the log goes to standard error only\. .*start it again' \
      "$work/moved.err" || { why="no word of starting again: $(grep 'no longer stands' "$work/moved.err")"; stop_agent; return 1; }
  fi
  grep -q 'lan message from 127\.0\.0\.5' "$home/.config/elsewhere/corvane.log" \
    && { why="a line went on into the moved file"; stop_agent; return 1; }
  stop_agent
  return 0
}

# A disk that fills: the lines it cannot take are left out whole and counted before the next
# line once there is room again; not one line is cut or glued to another.
full_disk_keeps_lines_whole() {
  local home=$work/full log filler logged counted
  mkdir -p "$home"
  mount -t tmpfs -o size=256k tmpfs "$home" || { why="cannot mount a tmpfs"; return 1; }
  start_agent "$home" "$work/full.err"
  log=$home/.config/kest-corvane/corvane.log
  filler=$home/filler
  dd if=/dev/zero of="$filler" bs=1k count=1024 2>/dev/null || true
  # 80 lines from four addresses, 20 each: within each address's burst, so none is rate limited.
  for src in 127.0.0.11 127.0.0.12 127.0.0.13 127.0.0.14; do lan_send "$src" 0 20; done
  wait_for "$work/full.err" 'lan message from 127\.0\.0\.14:[0-9]+: line 19$'
  rm -f "$filler"
  lan_send 127.0.0.15 0 1
  wait_for "$log" 'lan message from 127\.0\.0\.15:[0-9]+: line 0$'
  stop_agent
  local bad
  bad=$(grep -cvE "$stamp" "$log" || true)
  [ "$bad" = 0 ] || { why="$bad lines without their date (cut or glued)"; return 1; }
  grep -E 'lan message from ' "$log" | grep -vE 'lan message from [0-9.]+:[0-9]+: line [0-9]+$' >/dev/null \
    && { why="a message line cut or glued: $(awk '/lan message from / && !/: line [0-9]+$/ { print; exit }' "$log")"; return 1; }
  logged=$(grep -cE 'lan message from 127\.0\.0\.1[1-4]:' "$log" || true)
  counted=$(sed -nE 's/.*main: ([0-9]+) lines? (was|were) left out of the log file \(No space left on device\)$/\1/p' "$log" | paste -sd+ | bc)
  [ -n "$counted" ] || { why="no line counted what was left out ($logged of 80 logged)"; return 1; }
  # Every line the agent meant to write is in the file or in the count (its shutdown line came
  # after the room did).
  [ $((logged + counted)) -ge 80 ] || { why="$logged logged and $counted counted of 80"; return 1; }
  umount "$home"
  echo "   $logged of 80 lines logged while the disk was full, $counted counted as left out"
}

# A flood of 60 kB messages from one address: what it sent is in the log, as lines, as lines
# left out or as connections closed before a whole line, within 1% and within 70 s of its end.
lan_flood_is_counted() {
  local home=$work/flood log sent ended counted=0 now
  start_agent "$home" "$work/flood.err"
  log=$home/.config/kest-corvane/corvane.log
  read -r sent ended < <(python3 "$work/flood.py" 127.0.0.50 6 2>/dev/null)
  tally() {
    local v
    v=$(sed -nE "s/.*lan: ([0-9]+) $1 from 127\.0\.0\.50 .*/\1/p" "$log" | paste -sd+ | bc)
    echo "${v:-0}"
  }
  while :; do
    counted=$(( $(grep -c 'lan message from 127\.0\.0\.50:' "$log" || true) + $(tally messages) + $(tally 'message connections') ))
    now=$(date +%s%3N)
    # Every one is waited for, the 1% is the bound that must hold at 70 s.
    (( counted >= sent || now - ended > 70000 )) && break
    sleep 0.5
  done
  stop_agent
  (( counted * 100 >= sent * 99 && counted <= sent )) || { why="$counted of $sent counted after $(( now - ended )) ms"; return 1; }
  echo "   $counted of $sent counted, $(( now - ended )) ms after the flood's end"
}

row "SIGHUP stops the agent as SIGTERM does" sighup_stops_cleanly
row "two copies at once agree on one device code, ten times" two_copies_agree
row "the state folder moved away while the agent runs is told at once" moved_state_folder_is_told
row "a full disk leaves no line cut and counts the lines it could not take" full_disk_keeps_lines_whole
umount "$work/full" 2>/dev/null || true
row "a LAN flood from one address is counted within 1% within 70 s" lan_flood_is_counted
[ "$failures" = 0 ] || exit 1
