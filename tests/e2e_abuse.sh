#!/usr/bin/env bash
# The whole agent against hostile neighbours, in a private network namespace. One table of
# abusive inputs to the window, the LAN message port and the host service, sent from several
# loopback addresses (127.0.0.2 and on), each with the outcome that keeps the customer served:
# the agent still runs and answers the customer's poll, a refusal closes its connection, a source
# gets 16 connections per port, memory and the log on disk stay bounded, and a flooding source is
# counted instead of logged. Then the process and its files: standard error on a pipe whose reader
# went away, the log and the machine identifier planted as symbolic links, temporary files left by
# a killed run, a join asked before the terms are accepted, and the configuration beside the
# executable planted as a pipe or a link to /dev/zero.
#
# Every row runs and reports; an agent that fell over in one row is started again for the next,
# so that one fault does not hide the others. The test fails when any row failed.
set -euo pipefail
bin=${1:?usage: e2e_abuse.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
source "$(dirname "$0")/harness.sh"
enter_private_netns "$bin"
ulimit -n "$(ulimit -Hn)"

make_workdir
fail() {
  echo "FAIL: $*"
  echo "--- the last lines of the agent's log"
  tail -c 3000 "$log" 2>/dev/null | cut -c1-300 || true
  exit 1
}

# Resident memory is not bounded under AddressSanitizer, which keeps freed memory in quarantine.
# The build says what it is: CMake writes build-settings.sh.
sanitized=0
. "$bin/build-settings.sh"

# The abusive clients: plain sockets, every wait bounded.
cat >"$work/neighbour.py" <<'PY'
import os, resource, select, socket, sys, threading, time

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def target(port):
    """The window listens on an address of its own; the LAN ports on every address."""
    if port == int(os.environ.get("WINDOW_PORT", "0")):
        return os.environ["WINDOW_ADDR"]
    return "127.0.0.1"


def dial(port, src=None, blocking=True):
    s = socket.socket()
    if src:
        s.bind((src, 0))
    if blocking:
        s.settimeout(5)
        s.connect((target(port), port))
    else:
        s.setblocking(False)
        s.connect_ex((target(port), port))
    return s


def closed_within(s, seconds):
    """True when the agent closes or resets the connection within `seconds`."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        s.settimeout(left)
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True


def exchange(port, request):
    """Sends `request` while watching for the answer, so that an agent that answers early is
    read before it closes. Returns the status, the answer and whether the agent closed within
    two seconds of answering."""
    s = dial(port)
    s.setblocking(False)
    sent, answer, closed = 0, b"", False
    end = time.monotonic() + 10
    while time.monotonic() < end:
        want_write = [s] if sent < len(request) else []
        r, w, _ = select.select([s], want_write, [], 0.5)
        if r:
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                closed = True
                break
            answer += chunk
            head, sep, body = answer.partition(b"\r\n\r\n")
            if sep:
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value)
                if len(body) >= length:
                    break
        if w:
            try:
                sent += s.send(request[sent:sent + 65536])
            except BlockingIOError:
                pass
            except OSError:
                sent = len(request)
    if not closed:
        closed = closed_within(s, 2)
    s.close()
    status = int(answer[9:12]) if answer.startswith(b"HTTP/") else 0
    return status, answer, closed


def window(port, token, cases):
    host = b"Host: %s:%d\r\n" % (target(port).encode(), port)
    tok = token.encode()
    big = b"a" * (70 * 1024)
    cookies = b"; ".join(b"c%d=%s" % (i, bytes([97 + i]) * 4000) for i in range(17))
    requests = {
        "big-value": b"GET /app.css HTTP/1.1\r\n" + host + b"X-Long: " + big + b"\r\n\r\n",
        "big-name": b"GET /app.css HTTP/1.1\r\n" + host + b"X" + big + b": 1\r\n\r\n",
        "cookies": b"GET /?t=" + tok + b" HTTP/1.1\r\n" + host + b"Cookie: " + cookies + b"\r\n\r\n",
        "duplicate-host": b"GET /app.css HTTP/1.1\r\n" + host + host + b"\r\n",
        "wrong-host": b"GET /app.css HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % port,
        "page-without-token": b"GET / HTTP/1.1\r\n" + host + b"\r\n",
        "api-without-token": b"GET /api/state HTTP/1.1\r\n" + host + b"\r\n",
        "not-found": b"GET /nothing.css HTTP/1.1\r\n" + host + b"\r\n",
        "post-to-page": b"POST / HTTP/1.1\r\n" + host + b"Content-Length: 0\r\n\r\n",
        "body-too-large": b"POST /api/terms HTTP/1.1\r\n" + host + b"X-Corvane-Token: " + tok +
                          b"\r\nContent-Type: application/json\r\nContent-Length: 10485760\r\n\r\n",
        "head-too-large": b"GET /app.css HTTP/1.1\r\n" + host + b"X-Pad: b\r\n" * 150000 + b"\r\n",
    }
    for case in cases:
        status, answer, closed = exchange(port, requests[case])
        print(case, status, "closed" if closed else "open", "page" if tok in answer else "-")


class Crowd:
    """`count` non-blocking connections, each sending `prefix` and then `unit` over and over
    until `limit` bytes are out, for `seconds` at most. Counts the answers and the closes."""

    def __init__(self, port, count, sources, prefix, unit, limit):
        self.conns = []
        for i in range(count):
            src = "127.0.0.%d" % (2 + i % sources) if sources else None
            self.conns.append({"s": dial(port, src, blocking=False), "sent": 0, "answer": b"", "closed": False})
        self.prefix, self.unit, self.limit = prefix, unit, max(limit, len(prefix))

    def chunk(self, sent):
        if sent < len(self.prefix):
            return self.prefix[sent:]
        at = (sent - len(self.prefix)) % len(self.unit)
        return self.unit[at:][: self.limit - sent]

    def run(self, seconds, until_all_closed=True, until_answered=False):
        # poll, not select: there are more descriptors than select can watch.
        poller = select.poll()
        by_fd = {}
        for c in self.conns:
            by_fd[c["s"].fileno()] = c
            poller.register(c["s"], select.POLLIN | select.POLLOUT)
        live = len(self.conns)
        end = time.monotonic() + seconds
        while time.monotonic() < end and (live or not until_all_closed):
            if until_answered and all(c["closed"] or c["answer"] for c in self.conns):
                break
            for fd, ev in poller.poll(200):
                c = by_fd[fd]
                if c["closed"]:
                    continue
                if ev & (select.POLLIN | select.POLLHUP | select.POLLERR):
                    try:
                        data = c["s"].recv(65536)
                    except BlockingIOError:
                        data = None
                    except OSError:
                        data = b""
                    if data:
                        c["answer"] += data[:64]
                    elif data is not None:
                        c["closed"] = True
                        live -= 1
                        poller.unregister(fd)
                        continue
                if ev & select.POLLOUT:
                    try:
                        c["sent"] += c["s"].send(self.chunk(c["sent"]))
                    except BlockingIOError:
                        pass
                    except OSError:
                        pass  # a reset: the read side sees it
                    if c["sent"] >= self.limit:
                        poller.modify(fd, select.POLLIN)
        return self

    def closed(self):
        return sum(c["closed"] for c in self.conns)

    def answered(self, status):
        return sum(c["answer"].startswith(b"HTTP/1.1 %d" % status) for c in self.conns)

    def close(self):
        for c in self.conns:
            c["s"].close()


def message(text):
    return b'{"from":"neighbour","text":"%s","at":"now"}\n' % text.encode()


def send(port, src, line):
    """One line on a connection of its own; waits for the agent to close it."""
    s = dial(port, src)
    try:
        s.sendall(line)
        s.shutdown(socket.SHUT_WR)
        closed_within(s, 2)
    except OSError:
        pass
    s.close()


def main(cmd, *a):
    if cmd == "window":
        window(int(a[0]), a[1], a[2:])
    elif cmd == "endless-head":
        port, count = int(a[0]), int(a[1])
        crowd = Crowd(port, count, 0, b"GET /app.css HTTP/1.1\r\nHost: %s:%d\r\n" % (target(port).encode(), port),
                      b"X-a: b\r\n" * 1024, 3 << 20).run(8)
        print("closed=%d answered431=%d of %d" % (crowd.closed(), crowd.answered(431), count))
    elif cmd == "wrong-host":
        port, count = int(a[0]), int(a[1])
        crowd = Crowd(port, count, 0, b"GET /app.css HTTP/1.1\r\nHost: neighbour.example\r\n\r\n", b"", 0).run(3)
        print("closed=%d answered403=%d of %d" % (crowd.closed(), crowd.answered(403), count))
    elif cmd == "hold":
        # hold PORT COUNT SOURCES BYTES SECONDS: lines without a line feed, held open.
        port, count, sources, size, seconds = map(int, a)
        crowd = Crowd(port, count, sources, b"", b"A" * 65536, size).run(seconds, until_all_closed=False)
        print("closed=%d of %d" % (crowd.closed(), count))
        crowd.close()
    elif cmd == "window-hold":
        # window-hold PORT COUNT BYTES PIPELINED AGENT BACK_KIB: COUNT connections, each one
        # request for /favicon.ico with a query of BYTES (no token) and PIPELINED bytes of a next
        # request, kept once answered. Prints the agent's resident memory while they are held,
        # then every connection closes and it prints the least resident memory seen in the next
        # 6 seconds (as soon as it is BACK_KIB or less).
        port, count, size, pipelined, agent, back = map(int, a)

        def resident():
            with open("/proc/%d/status" % agent) as f:
                return int(next(line.split()[1] for line in f if line.startswith("VmRSS:")))

        request = b"GET /favicon.ico?q=%s HTTP/1.1\r\nHost: %s:%d\r\n\r\n%s" % (
            b"q" * size, target(port).encode(), port, b"G" * pipelined)
        crowd = Crowd(port, count, 0, request, b"", 0).run(20, until_all_closed=False, until_answered=True)
        time.sleep(0.5)
        answered = sum(1 for c in crowd.conns if c["answer"].startswith(b"HTTP/1.1 "))
        held = resident()
        crowd.close()
        least, end = held, time.monotonic() + 6
        while time.monotonic() < end and least > back:
            time.sleep(0.2)
            least = min(least, resident())
        print("answered=%d held_kib=%d after_kib=%d" % (answered, held, least))
    elif cmd == "cap":
        # cap PORT SOURCE message|idle: 16 idle connections, then a 17th that sends a whole
        # message line or nothing.
        port, src, what = int(a[0]), a[1], a[2]
        held = [dial(port, src) for _ in range(16)]
        time.sleep(0.3)
        extra = dial(port, src)
        try:
            if what == "message":
                extra.sendall(message("seventeenth"))
        except OSError:
            pass
        extra_closed = closed_within(extra, 1.5)
        others = sum(closed_within(s, 0.02) for s in held)
        print("17th=%s others_closed=%d" % ("closed" if extra_closed else "open", others))
        for s in held + [extra]:
            s.close()
    elif cmd == "rate":
        # rate PORT: a calm neighbour (127.0.0.221) sends one message a second for 4 s, while
        # 127.0.0.220 sends a burst of 60 and then two a second for 3 s.
        port = int(a[0])

        def calm():
            for i in range(4):
                send(port, "127.0.0.221", message("calm %d" % i))
                time.sleep(1)

        neighbour = threading.Thread(target=calm)
        neighbour.start()
        for i in range(60):
            send(port, "127.0.0.220", message("burst %d" % i))
        for i in range(6):
            send(port, "127.0.0.220", message("trickle %d" % i))
            time.sleep(0.5)
        neighbour.join()
    elif cmd == "send":
        # send PORT SOURCE TEXT COUNT INTERVAL
        port, src, text, count, interval = int(a[0]), a[1], a[2], int(a[3]), float(a[4])
        for i in range(count):
            send(port, src, message("%s %d" % (text, i)))
            time.sleep(interval)
    elif cmd == "flood":
        # flood PORT SOURCES PER SIZE: lines of SIZE bytes of text from 127.0.1.1 onwards, then
        # one short line from 127.0.0.223.
        port, sources, per, size = map(int, a)
        line = message("x" * size)
        for i in range(sources):
            for _ in range(per):
                send(port, "127.0.1.%d" % (1 + i), line)
        send(port, "127.0.0.223", message("after-the-flood"))
    elif cmd == "escaped-flood":
        # escaped-flood PORT SOURCES SECONDS: texts of 65,500 DEL characters (each logged as four
        # bytes) from SOURCES addresses, 127.0.2.1 onwards, by 8 senders for SECONDS seconds.
        port, sources, seconds = int(a[0]), int(a[1]), float(a[2])
        line = b'{"text":"' + b"\x7f" * 65500 + b'"}\n'
        addresses = ["127.0.%d.%d" % (2 + i // 250, 1 + i % 250) for i in range(sources)]
        end = time.monotonic() + seconds

        def sender(k):
            i = k
            while time.monotonic() < end:
                send(port, addresses[i % sources], line)
                i += 8

        senders = [threading.Thread(target=sender, args=(k,)) for k in range(8)]
        for t in senders:
            t.start()
        for t in senders:
            t.join()
    elif cmd == "handshakes":
        # handshakes PORT SOURCE COUNT [PAUSE MORE]: refused handshakes, then MORE after PAUSE s.
        port, src, count = int(a[0]), a[1], int(a[2])
        for _ in range(count):
            send(port, src, b"x\n")
        if len(a) > 3:
            time.sleep(float(a[3]))
            for _ in range(int(a[4])):
                send(port, src, b"x\n")
    elif cmd == "reset":
        # reset PORT SOURCE LINE ...: each line, then a reset at once; prints the ports they
        # came from.
        ports = []
        for i in range(0, len(a), 3):
            s = dial(int(a[i]), a[i + 1])
            s.sendall(a[i + 2].encode() + b"\n")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            ports.append(str(s.getsockname()[1]))
            s.close()
        print(" ".join(ports))


main(*sys.argv[1:])
PY
neighbour() { python3 "$work/neighbour.py" "$@"; }

start_devportal "$work"

# start_agent HOME ERR: an agent as a customer starts it on a service computer, its standard
# error to ERR; sets agent, log, window, base and token.
start_agent() {
  local home=$1 address
  mkdir -p "$home/.local/share/kest-corvane"
  printf 'service\n' >"$home/.local/share/kest-corvane/profile"
  fake_opener "$home/bin" "$home/opened"
  rm -f "$home/opened"
  HOME="$home" USER=tester PATH="$home/bin:$PATH" KEST_PORTAL_URL="$portal_url" KEST_PORTAL_PUBLIC_KEY="$portal_key" \
    "${agent_exe:-$bin/kest-corvane}" >/dev/null 2>"$2" &
  agent=$!
  log=$home/.config/kest-corvane/corvane.log
  wait_for "$home/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
  address=$(window_address "$(cat "$home/opened")") || fail "the launch address did not lead to the window"
  base=${address%%/\?t=*}
  window=${base##*:}
  token=${address##*t=}
  window_addr=${base#http://}
  export WINDOW_ADDR=${window_addr%:*} WINDOW_PORT=$window
}

stop_agent() {
  kill -TERM "$agent" 2>/dev/null || true
  for _ in $(seq 30); do kill -0 "$agent" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$agent" 2>/dev/null || true
  wait "$agent" 2>/dev/null || true
}

# A dead agent stays a zombie until this shell reaps it; it counts as gone.
alive() { [ -r "/proc/$agent/status" ] && ! grep -q '^State:.*Z' "/proc/$agent/status"; }

# The customer's poll: the state, with the token, answered 200 within 2 seconds.
polled() {
  [ "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 2 -H "X-Corvane-Token: $token" "$base/api/state" 2>/dev/null)" = 200 ]
}

# A fresh agent for a row that measures memory, so that what an earlier row left in the
# allocator is not counted; its resident memory at rest is the base of peak_bounded.
fresh_agent() {
  stop_agent
  start_main_agent
  sleep 0.3
  rss_before=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$agent/status")
}
# Fails the row when the agent's peak resident memory is 128 MiB or more above its memory at rest.
peak_bounded() {
  [ "$sanitized" = 1 ] && return 0
  local hwm="" last
  # The agent may still be reading what the kernel took in for it: the peak is read once it has
  # stood still for half a second (10 s at most).
  for _ in $(seq 20); do
    last=$hwm
    hwm=$(awk '$1 == "VmHWM:" {print $2}' "/proc/$agent/status" 2>/dev/null) || hwm=""
    [ -n "$hwm" ] || return 0  # gone: the row's alive check says so
    [ "$hwm" = "$last" ] && break
    sleep 0.5
  done
  if [ $((hwm - rss_before)) -ge $((128 * 1024)) ]; then
    why="peak resident memory $(((hwm - rss_before) / 1024)) MiB above idle"
    return 1
  fi
}

failed=()
# row NAME FUNCTION: runs one row against the running agent (started again first if the last row
# left it dead); then the agent must still run and answer the customer's poll. ROWS=REGEX in the
# environment runs only the rows whose names match.
row() {
  if [ -n "${ROWS:-}" ] && ! grep -qE -- "$ROWS" <<<"$1"; then return; fi
  if ! alive; then start_main_agent; fi
  why=""
  if "$2" && alive && polled; then
    echo "ok: $1"
    return
  fi
  if [ -z "$why" ]; then
    if alive; then why="the customer's poll got no answer"; else why="the agent died"; fi
  fi
  echo "FAIL: $1: $why"
  failed+=("$1")
}

start_main_agent() {
  start_agent "$work/main" "$work/main.err"
  wait_for "$log" 'main: LAN discovery \+ messaging active on :45889'
  wait_for "$log" 'main: RBAC host service listening on 0\.0\.0\.0:[0-9]+$'
  service_port=$(sed -nE 's/.*main: RBAC host service listening on 0\.0\.0\.0:([0-9]+)$/\1/p' "$log" | tail -n 1)
}

# expect_window "CASE PATTERN" ...: the window's answer to each CASE, as "STATUS closed|open
# page|-", matches its PATTERN; every mismatch is named in `why`.
expect_window() {
  local got pair line wrong=""
  got=$(neighbour window "$window" "$token" "${@%% *}") || true
  for pair in "$@"; do
    line=$(grep -m1 "^${pair%% *} " <<<"$got" | cut -d' ' -f2-) || line="(no answer)"
    grep -qE -- "^(${pair#* })\$" <<<"$line" || wrong+="${wrong:+; }${pair%% *}: got \"$line\", wanted /${pair#* }/"
  done
  why=$wrong
  [ -z "$wrong" ]
}

# --- the window

window_big_fields() { expect_window "big-value 200 (open|closed) -" "big-name 200 (open|closed) -"; }
window_cookies() { expect_window "cookies 200 (open|closed) page"; }

# Every refusal closes its connection, also when the client asked to keep it.
window_refusals_close() {
  expect_window "duplicate-host 400 closed -" "wrong-host 403 closed -" "page-without-token 403 closed -" \
    "api-without-token 403 closed -" "not-found 404 closed -" "post-to-page 405 closed -" \
    "body-too-large (400|413) closed -" "head-too-large 431 closed -"
}

# 100 connections, each sending a head of short fields (3 MiB at most): each is refused and closed
# within 8 seconds, still before the head's 10-second deadline. The sanitizer build reads about
# 80 of those 100 MiB in 8 seconds with both cores busy, but only 30 when more than both cores'
# worth of other work runs beside it; there 20 connections make the point with room to spare.
window_endless_heads() {
  local got count=100
  [ "$sanitized" = 1 ] && count=20
  fresh_agent
  got=$(neighbour endless-head "$window" "$count")
  peak_bounded || { why="$got: $why"; return 1; }
  [[ $got == "closed=$count "* ]] || { why="$count endless heads: $got"; return 1; }
}

window_wrong_host_kept() {
  local got
  got=$(neighbour wrong-host "$window" 300)
  [[ $got == closed=300\ * ]] || { why="300 wrong-Host requests kept: $got"; return 1; }
}

# 128 connections, each one answered request of 1,040,000 bytes and kept, with or without one
# byte of a next request: while they idle the agent holds little more than at rest, and once they
# have gone it is back within 16 MiB of rest within 6 seconds. The budget closes many of them
# before their answer (each holds a megabyte or more while its head arrives); what counts is what
# the answered ones keep. Twice in a row, so that memory freed once is seen to be reused or
# handed back, not piling up.
window_answered_keep_little() {
  local pipelined=$1 got round held after
  [ "$sanitized" = 1 ] && return 0  # resident memory says nothing under AddressSanitizer
  fresh_agent
  for round in 1 2; do
    got=$(neighbour window-hold "$window" 128 1040000 "$pipelined" "$agent" $((rss_before + 8 * 1024)))
    [[ $got =~ held_kib=([0-9]+)\ after_kib=([0-9]+) ]] || { why="round $round: $got"; return 1; }
    held=$((BASH_REMATCH[1] - rss_before))
    after=$((BASH_REMATCH[2] - rss_before))
    [ -n "${VERBOSE:-}" ] && echo "round $round: $got (rest $rss_before)" >&2
    if [ "$held" -ge $((32 * 1024)) ] || [ "$after" -ge $((16 * 1024)) ]; then
      why="round $round ($got): $((held / 1024)) MiB above rest while held, $((after / 1024)) MiB after"
      return 1
    fi
  done
  peak_bounded || return 1
}
window_answered_keep_little_0() { window_answered_keep_little 0; }
window_answered_keep_little_1() { window_answered_keep_little 1; }

# The LAN ports' share of the byte budget full of unfinished lines (1,024 lines of 65,535 bytes
# from 64 addresses): the customer's poll with a 150,000-byte cookie is still served, every time.
lan_full_cookie_served() {
  local i lan served=0
  { printf 'Cookie: c='; head -c 150000 /dev/zero | tr '\0' c; printf '\n'; } >"$work/cookie"
  neighbour hold 45889 1024 64 65535 12 >/dev/null &
  lan=$!
  sleep 4
  for i in $(seq 10); do
    [ "$(curl -sS -o /dev/null -w '%{http_code}' --max-time 5 -H @"$work/cookie" -H "X-Corvane-Token: $token" \
      "$base/api/state" 2>/dev/null)" = 200 ] && served=$((served + 1))
  done
  wait "$lan" || true
  [ "$served" = 10 ] || { why="$served of 10 polls with the cookie served"; return 1; }
}

# --- the LAN ports

# sixteen_per_source PORT SOURCE message|idle: the 17th connection of one source is closed at
# once, and a message it sent never logged, while the 16 before it stay open.
sixteen_per_source() {
  local got
  got=$(neighbour cap "$1" "$2" "$3")
  [ "$got" = "17th=closed others_closed=0" ] || { why="port $1: $got"; return 1; }
  sleep 0.3
  if grep -q 'seventeenth' "$log"; then why="the 17th connection's message was logged"; return 1; fi
}
lan_sixteen_message_port() { sixteen_per_source 45889 127.0.0.203 message; }
# An idle 17th: a refusal would be read and audited, which an unread close is not.
lan_sixteen_service_port() { sixteen_per_source "$service_port" 127.0.0.204 idle; }

# 6,000 connections from 200 addresses, each 65,000 bytes without a line feed, held for 3 s, to
# the message port or the host service (whose port is the fresh agent's).
long_lines() {
  local got port
  fresh_agent
  if [ "$1" = message ]; then port=45889; else port=$service_port; fi
  got=$(neighbour hold "$port" 6000 200 65000 3)
  peak_bounded || { why="$got: $why"; return 1; }
}
lan_long_lines_message_port() { long_lines message; }
lan_long_lines_service_port() { long_lines service; }

# A burst of 20 lines per source is logged, then one a second; what is left out is counted,
# while a neighbour sending one message a second is logged whole.
lan_message_rate_limit() {
  neighbour rate 45889
  local logged
  logged=$(grep -c 'lan message from 127\.0\.0\.220:[0-9]*: ' "$log" || true)
  [ "$logged" -le 26 ] || { why="$logged of 66 messages from one source logged"; return 1; }
  [ "$(grep -c 'lan message from 127\.0\.0\.221:[0-9]*: calm ' "$log" || true)" -eq 4 ] \
    || { why="the calm neighbour's messages were not all logged"; return 1; }
  for _ in $(seq 50); do
    grep -qE 'lan: [0-9]+ messages from 127\.0\.0\.220 not logged \(rate limit\)$' "$log" && return 0
    sleep 0.1
  done
  why="no count of the messages left out"
  return 1
}

lan_audit_rate_limit() {
  neighbour handshakes "$service_port" 127.0.0.222 60 1.5 2
  local logged
  logged=$(grep -c 'audit: auth_denied map\[.*remote:127\.0\.0\.222:' "$log" || true)
  [ "$logged" -le 24 ] || { why="$logged of 62 refusals of one source audited"; return 1; }
  for _ in $(seq 50); do
    grep -qE 'lan: [0-9]+ audit events from 127\.0\.0\.222 not logged \(rate limit\)$' "$log" && return 0
    sleep 0.1
  done
  why="no count of the audit events left out"
  return 1
}

# 30 sources each send 20 lines of 60,000 bytes (36 MB): each text is cut to 1,024 bytes, and the
# LAN as a whole may add 256 KiB at once, so the log grows by well under 1 MiB, keeps whole lines,
# and the newest line still gets in.
lan_log_bounded() {
  local before size
  before=$(cat "$log" "$log.1" 2>/dev/null | wc -c)
  neighbour flood 45889 30 20 60000
  wait_for "$log" 'lan message from 127\.0\.0\.223:[0-9]+: after-the-flood$'
  size=$(cat "$log" "$log.1" 2>/dev/null | wc -c)
  [ $((size - before)) -le $((1024 * 1024)) ] || { why="the log grew by $(((size - before) / 1024)) KiB"; return 1; }
  grep -qE ': x{1024}… \(60000 bytes\)$' "$log" || { why="no text cut to 1,024 bytes"; return 1; }
  if grep -qvE '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$log" "$log.1" 2>/dev/null; then
    why="a line without its date: a line was cut"
    return 1
  fi
}

# Texts of DEL characters grow fourfold when escaped; from 4 and from 256 addresses for 8 s they
# must not push the start line out of corvane.log and corvane.log.1.
log_keeps_start() {
  neighbour escaped-flood 45889 "$1" 8
  grep -q 'KEST Corvane Remote v[0-9.]* starting' "$log" "$log.1" 2>/dev/null \
    || { why="the start line is gone from the log"; return 1; }
  grep -qE '(\\x7f){256}… \(65500 bytes\)$' "$log" || { why="no escaped text cut to 1,024 bytes"; return 1; }
}
lan_escaped_flood_4() { log_keeps_start 4; }
lan_escaped_flood_256() { log_keeps_start 256; }

# A peer that resets at once is still named, in the message log and in the audit.
lan_reset_named() {
  local ports
  read -ra ports < <(neighbour reset 45889 127.0.0.224 '{"from":"x","text":"reset-probe","at":"now"}' \
    "$service_port" 127.0.0.225 x)
  for _ in $(seq 30); do grep -q 'reset-probe' "$log" && break; sleep 0.1; done
  grep -qE "lan message from 127\.0\.0\.224:${ports[0]}: reset-probe\$" "$log" \
    || { why="message: $(grep 'reset-probe' "$log" || echo 'not logged')"; return 1; }
  for _ in $(seq 30); do grep -qE "auth_denied .*remote:127\.0\.0\.225:${ports[1]}[] ]" "$log" && return 0; sleep 0.1; done
  why="audit: $(grep 'auth_denied' "$log" | tail -n 1)"
  return 1
}

start_main_agent
row "a header value and a header name of 70 KiB are served" window_big_fields
row "the page under 17 cookies of 4,000 bytes" window_cookies
row "every refusal closes the connection (400, 403, 404, 405, 413, 431)" window_refusals_close
row "100 connections sending heads of short fields without end" window_endless_heads
row "300 connections, one wrong-Host request each, kept by the client" window_wrong_host_kept
row "128 answered requests of 1 MB, kept: little memory held, given back once they leave" \
  window_answered_keep_little_0
row "the same with one byte of a next request after each" window_answered_keep_little_1
row "a 150,000-byte cookie is served while LAN lines fill their share of the budget" lan_full_cookie_served
row "16 connections per source on the message port, the 17th closed unread" lan_sixteen_message_port
row "16 connections per source on the host service, the 17th closed unread" lan_sixteen_service_port
row "6,000 lines without a line feed from 200 addresses to the message port" lan_long_lines_message_port
row "6,000 lines without a line feed from 200 addresses to the host service" lan_long_lines_service_port
row "a message flood from one source is counted, a calm neighbour logged" lan_message_rate_limit
row "a flood of refused handshakes from one source is counted" lan_audit_rate_limit
row "36 MB of messages: texts cut to 1,024 bytes, the log grows by under 1 MiB" lan_log_bounded
row "8 s of escaped 65,500-byte texts from 4 addresses: the start line stays" lan_escaped_flood_4
row "8 s of escaped 65,500-byte texts from 256 addresses: the start line stays" lan_escaped_flood_256
row "a message and a handshake reset at once are logged with the sender's address" lan_reset_named
stop_agent

# --- the process and its files

# Standard error on a pipe whose reader went away: the first LAN message must not end the agent.
process_stderr_reader_gone() {
  mkfifo "$work/stderr.fifo"
  cat "$work/stderr.fifo" >/dev/null &
  local reader=$!
  start_agent "$work/pipe" "$work/stderr.fifo"
  wait_for "$log" 'main: LAN discovery \+ messaging active on :45889'
  kill "$reader"
  wait "$reader" 2>/dev/null || true
  neighbour send 45889 127.0.0.226 after-the-reader 1 0
  sleep 0.5
  grep -q 'after-the-reader 0$' "$log" || { why="the message was not logged"; return 1; }
}

# The log and the machine identifier planted as symbolic links are not followed; temporary files
# of a killed run are removed at start; a join before the terms reaches nobody.
files_home=$work/files
state=$files_home/.config/kest-corvane
mkdir -p "$state"
printf 'victim\n' >"$work/victim"
printf '0123456789abcdef0123456789abcdef\n' >"$work/secret"
ln -s "$work/victim" "$state/corvane.log"
ln -s "$work/secret" "$state/machine_id"
leftovers=(".terms_accepted.0123456789abcdef.tmp" ".lang.89abcdef01234567.tmp" ".machine_id.fedcba9876543210.tmp")
for f in "${leftovers[@]}"; do printf 'half' >"$state/$f"; done
printf 'mine\n' >"$state/notes.txt"

files_log_link() {
  if [ "$(cat "$work/victim")" != victim ]; then why="the log was written through the link"; return 1; fi
  grep -q 'corvane.log' "$work/files.err" || { why="standard error does not say why there is no log file"; return 1; }
}
files_machine_id_link() {
  [ "$(cat "$work/secret")" = 0123456789abcdef0123456789abcdef ] || { why="the link's target was changed"; return 1; }
  [ -f "$state/machine_id" ] && [ ! -L "$state/machine_id" ] || { why="machine_id is still the planted link"; return 1; }
  grep -qxE '[0-9a-f]{32}' "$state/machine_id" || { why="machine_id holds $(cat "$state/machine_id")"; return 1; }
  if grep -q 0123456789abcdef0123456789abcdef "$state/machine_id"; then why="the link's target became the identifier"; return 1; fi
}
files_leftovers_removed() {
  local f
  for _ in $(seq 30); do
    grep -qE '^\..*\.[0-9a-f]{16}\.tmp$' <<<"$(ls -A "$state")" || break
    sleep 0.1
  done
  for f in "${leftovers[@]}"; do
    [ ! -e "$state/$f" ] || { why="$f is still there"; return 1; }
  done
  [ "$(cat "$state/notes.txt")" = mine ] || { why="a file of someone else's was removed"; return 1; }
}
join_before_terms() {
  local answer
  answer=$(curl -sS --max-time 5 -H "X-Corvane-Token: $token" -H 'Content-Type: application/json' \
    --data '{"code":"123456789"}' "$base/api/join")
  grep -q '"ok":false' <<<"$answer" && grep -q '"reason":"terms"' <<<"$answer" \
    || { why="the join answered $answer"; return 1; }
  if grep -q '/api/v1/session' <<<"$(curl -sS "$portal_url/_dev/requests")"; then
    why="the join reached the portal"
    return 1
  fi
  grep -q '"session":"idle"' <<<"$(curl -sS -H "X-Corvane-Token: $token" "$base/api/state")" \
    || { why="the state changed"; return 1; }
}

# These rows start their own agents; `row` must not start the main one for them.
start_main_agent() { :; }
agent=""
row "standard error on a pipe whose reader went away" process_stderr_reader_gone
stop_agent

start_agent "$files_home" "$work/files.err"
wait_for "$work/files.err" 'LAN discovery \+ messaging active'
row "corvane.log planted as a symbolic link is not followed" files_log_link
row "machine_id planted as a symbolic link is not read" files_machine_id_link
row "temporary files of a killed run are removed at start" files_leftovers_removed
row "a join before the terms are accepted reaches nobody" join_before_terms
stop_agent

# The configuration beside the executable as a pipe or a link to /dev/zero: the agent neither
# waits for it nor reads it without end, serves its window, and says why the file was not used.
config_hostile() {
  local dir=$work/exe-$1
  mkdir -p "$dir"
  cp "$bin/kest-corvane" "$dir/"
  case $1 in
    fifo) mkfifo "$dir/kest_corvane.json" ;;
    zero) ln -s /dev/zero "$dir/kest_corvane.json" ;;
  esac
  agent_exe=$dir/kest-corvane start_agent "$work/config-$1" "$work/config-$1.err"
  polled || { why="the window did not answer"; return 1; }
  grep -q "main: the configuration file $dir/kest_corvane.json was not used (open $dir/kest_corvane.json: not a regular file)" "$log" \
    || { why="no line saying why the file was not used"; return 1; }
}
config_fifo() { config_hostile fifo; }
config_dev_zero() { config_hostile zero; }
row "kest_corvane.json beside the executable as a pipe: the window is served" config_fifo
stop_agent
row "kest_corvane.json beside the executable as a link to /dev/zero: the window is served" config_dev_zero
stop_agent

if [ "${#failed[@]}" -gt 0 ]; then
  echo "e2e abuse: ${#failed[@]} rows failed"
  exit 1
fi
echo "e2e abuse: ok"
