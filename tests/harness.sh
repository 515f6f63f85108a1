# Shared by the shell tests, the demo and the benchmarks that start the whole agent. Source it
# after setting `bin` (the build folder) and defining `fail MESSAGE`.

# Runs the calling script again, with the same arguments, in a fresh network namespace with only
# loopback up: nothing the agent or the development portal sends can leave this computer. Where
# no such namespace is permitted (a container without the right to make one), exits 77, which
# CTest reports as skipped: the agent never runs in the machine's own namespace instead.
enter_private_netns() {
  if [ -z "${CORVANE_IN_NETNS:-}" ]; then
    if ! unshare -n true >/dev/null 2>&1; then
      echo "SKIP: no permission for a private network namespace"
      exit 77
    fi
    CORVANE_IN_NETNS=1 exec unshare -n bash "$0" "$@"
  fi
  ip link set lo up
}

# Sets `work` to a fresh scratch folder and, on exit, stops every process this script started
# in the background (the agent, the development portal, ...) and removes the folder.
make_workdir() {
  work=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
}

# wait_for FILE PATTERN: until FILE holds a line matching the extended regular expression
# PATTERN (10 s at most).
wait_for() {
  for _ in $(seq 100); do grep -qE -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  fail "timed out waiting for /$2/ in $1"
}

# start_devportal WORK [ARG...]: starts the development portal with ARGs, its output in
# WORK/portal.out and WORK/portal.err, and sets portal_pid, portal_key and portal_url.
start_devportal() {
  local work=$1
  shift
  "$bin/kest-devportal" "$@" >"$work/portal.out" 2>"$work/portal.err" &
  portal_pid=$!
  wait_for "$work/portal.out" '^listening: '
  portal_key=$(sed -n 's/^public-key: //p' "$work/portal.out")
  portal_url=$(sed -n 's/^listening: //p' "$work/portal.out")
}

# window_address LAUNCH: asks for the one-time launch address that the agent gave its browser
# opener, once, as the browser would, and prints the window's address it leads to
# ("http://ADDRESS:PORT/?t=TOKEN"). Fails, saying why on standard error, unless the answer is
# 303 See Other.
window_address() {
  local got
  got=$(curl -sS -m 10 -o /dev/null -w '%{http_code} %{redirect_url}' "$1") || return 1
  if [ "${got%% *}" != 303 ]; then
    echo "the launch address $1 answered ${got%% *}, not 303" >&2
    return 1
  fi
  printf '%s\n' "${got#* }"
}

# forwarded_address FILE: the one-time launch address that the agent's forwarding file FILE
# (the page the browser is given) sends the browser on to.
forwarded_address() {
  sed -n 's/.*http-equiv=refresh content="0;url=\([^"]*\)".*/\1/p' "$1"
}

# fake_opener DIR RECORD: puts in DIR an xdg-open that only writes the launch address that the
# forwarding file it is given leads to, to the file RECORD (and, first, the file's name to
# RECORD.arg, the signals it started with blocked and ignored to RECORD.sigmask, and its
# open-file limit to RECORD.nofile), so that a test, not a real browser, decides what opens the
# window. Put DIR first on the agent's PATH.
fake_opener() {
  mkdir -p "$1"
  cat >"$1/xdg-open" <<FAKE
#!/bin/sh
grep -E '^Sig(Blk|Ign):' /proc/self/status >"$2.sigmask"
ulimit -S -n >"$2.nofile"
printf '%s\n' "\$1" >"$2.arg"
sed -n 's/.*http-equiv=refresh content="0;url=\\([^"]*\\)".*/\\1/p' "\$1" >"$2.tmp" && mv "$2.tmp" "$2"
FAKE
  chmod +x "$1/xdg-open"
}

# start_code_view_agent: starts the agent in `work` (make_workdir first) as a customer who has
# accepted the terms, so that its window opens on the code view, with no portal to reach; sets
# agent_pid and window_url ("http://ADDRESS:PORT/?t=TOKEN").
start_code_view_agent() {
  fake_opener "$work/fakebin" "$work/opened"
  mkdir -p "$work/home/.config/kest-corvane"
  printf '{"accepted": true}\n' >"$work/home/.config/kest-corvane/terms_accepted"
  HOME="$work/home" PATH="$work/fakebin:$PATH" KEST_PORTAL_URL=http://127.0.0.1:9 \
    "$bin/kest-corvane" >"$work/agent.out" 2>"$work/agent.err" &
  agent_pid=$!
  wait_for "$work/opened" '^http://127\.[0-9]+\.[0-9]+\.[0-9]+:[0-9]+/open/'
  window_url=$(window_address "$(cat "$work/opened")") || fail "no window address"
}
