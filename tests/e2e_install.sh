#!/usr/bin/env bash
# Installing and uninstalling the real executable on the real file system, each case in a home
# folder of its own. Everything runs in a private network namespace (the agent keeps running
# after an install) and a private mount namespace with a tmpfs over /opt, so that machine-wide
# installs never reach this computer's own /opt. Needs root for the namespaces; exits 77 without.
set -euo pipefail
bin=${1:?usage: e2e_install.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)

if [ -z "${CORVANE_IN_NS:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -n -m --propagation private true 2>/dev/null; then
    echo "skipped: needs root and private network and mount namespaces"
    exit 77
  fi
  CORVANE_IN_NS=1 exec unshare -n -m --propagation private bash "$0" "$@"
fi
ip link set lo up
mount -t tmpfs -o mode=755 tmpfs /opt
command -v desktop-file-validate >/dev/null || { echo "FAIL: desktop-file-validate is missing (scripts/setup)"; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"  # the unprivileged cases read the executable from here
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -n "${log:-}" ] && { echo "--- log"; cat "$log" 2>/dev/null || true; }; exit 1; }

# A copy of the build's executable, so that files the cases install can be compared with it.
agent=$work/bin/kest-corvane
mkdir -p "$work/bin"
cp "$bin/kest-corvane" "$agent"

# new_home NAME: a fresh home folder; sets home, log, target (the per-user install) and the two
# entry paths.
new_home() {
  home=$work/$1
  mkdir -p "$home"
  log=$home/.config/kest-corvane/corvane.log
  target=$home/.local/share/kest-corvane/kest-corvane
  menu=$home/.local/share/applications/kest-corvane.desktop
  auto=$home/.config/autostart/kest-corvane.desktop
}

# started PID: the agent blocks SIGINT and SIGTERM once it runs, and takes them as a stop request
# from then on. The process must be the agent itself by then: the shell's child may block the
# same signals for a moment before it starts the program, and a signal sent then ends what the
# child starts instead (setpriv, say) before the agent ever runs.
started() {
  local mask
  for _ in $(seq 200); do
    if [ "$(basename "$(readlink "/proc/$1/exe" 2>/dev/null)")" = kest-corvane ]; then
      mask=$(sed -n 's/^SigBlk:\s*//p' "/proc/$1/status" 2>/dev/null || true)
      [ -n "$mask" ] && (( (0x$mask & 0x4002) == 0x4002 )) && return 0
    fi
    sleep 0.05
  done
  fail "the agent (pid $1) did not start"
}

# start [PREFIX...] -- EXE ARG...: starts the agent with HOME set, its log file emptied first;
# sets pid. PREFIX runs it as another user.
start() {
  local prefix=()
  while [ "$1" != "--" ]; do prefix+=("$1"); shift; done
  shift
  rm -f "$log"
  "${prefix[@]}" env HOME="$home" TZ=UTC "$@" >"$work/out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  started "$pid"
}

# stop: SIGTERM to the agent of the last start; it must exit 0.
stop() {
  local status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the agent exited with $status"
}

# run_and_stop [PREFIX...] -- EXE ARG...: one run that keeps going, stopped as soon as it is up.
run_and_stop() { start "$@"; stop; }

# run_to_end EXE ARG...: one run that ends by itself; sets status.
run_to_end() {
  rm -f "$log"
  status=0
  env HOME="$home" TZ=UTC "$@" >"$work/out" 2>"$work/err" || status=$?
}

# logged TEXT: the log has a line whose message is exactly TEXT.
logged() { grep -qxF -- "$1" <<<"$(sed -E 's/^[0-9]{4}\/[0-9]{2}\/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} //' "$log")"; }
not_logged() { ! grep -qF -- "$1" "$log"; }
inode() { stat -c %i "$1"; }
mode() { stat -c %a "$1"; }

# exec_of ENTRY: the Exec key of a desktop entry taken apart as a launcher does (the string value's
# escapes, then the quoting, which follows the shell's double quotes), one argument a line.
exec_of() {
  local value
  value=$(sed -n 's/^Exec=//p' "$1" | sed -e 's/\\\\/\\/g' -e 's/%%/%/g')
  eval "set -- $value"
  printf '%s\n' "$@"
}

# expect_installed: the per-user install in $home holds the build's executable and both entries,
# which a launcher reads back as the installed path.
expect_installed() {
  cmp -s "$agent" "$1" || fail "$1 is not the agent"
  [ "$(mode "$1")" = 755 ] || fail "$1 has mode $(mode "$1")"
  for entry in "$menu" "$auto"; do
    [ "$(mode "$entry")" = 644 ] || fail "$entry has mode $(mode "$entry")"
    desktop-file-validate "$entry" || fail "$entry does not validate"
  done
  [ "$(exec_of "$menu")" = "$1" ] || fail "menu entry runs $(exec_of "$menu")"
  [ "$(exec_of "$auto")" = "$(printf '%s\n--run\n--headless' "$1")" ] || fail "autostart entry runs $(exec_of "$auto")"
}

echo "-- install, with autostart, then run headless"
new_home first
run_and_stop -- "$agent" --install --headless
expect_installed "$target"
logged "installer: installed KEST Corvane Remote to $target" || fail "no install line"
logged "installer: created application shortcut" || fail "no shortcut line"
logged "installer: enabled start-with-system (unattended access)" || fail "no autostart line"
logged "main: installed to $target" || fail "no main line"
not_logged "elevation:" || fail "root was warned"
[ -z "$(ls -A "$(dirname "$target")" | grep -vx kest-corvane)" ] || fail "stray files beside the copy"

echo "-- install again, while the installed copy runs"
start -- "$target" --run --headless
running=$pid
installed_inode=$(inode "$target")
rm "$menu" "$auto"
run_and_stop -- "$agent" --install --headless
[ "$(inode "$target")" != "$installed_inode" ] || fail "the copy was rewritten in place"
expect_installed "$target"
kill -0 "$running" || fail "the running installed copy died"
pid=$running stop

echo "-- install from the installed copy, directly and through a symbolic link"
ln -s "$target" "$work/bin/linked"
for exe in "$target" "$work/bin/linked"; do
  installed_inode=$(inode "$target")
  rm "$menu" "$auto"
  run_and_stop -- "$exe" --install --headless
  [ "$(inode "$target")" = "$installed_inode" ] || fail "$exe copied itself"
  logged "installer: installed KEST Corvane Remote to $target" || fail "no install line for $exe"
  expect_installed "$target"
done

echo "-- the install folder leads to the running executable through a symbolic link"
new_home linked
mkdir -p "$work/real" "$home/.local/share"
cp "$agent" "$work/real/kest-corvane"
ln -s "$work/real" "$home/.local/share/kest-corvane"
real_inode=$(inode "$work/real/kest-corvane")
run_and_stop -- "$work/real/kest-corvane" --install --headless
[ "$(inode "$work/real/kest-corvane")" = "$real_inode" ] || fail "the running executable was replaced"
expect_installed "$target"  # the entries name the install folder, link and all
logged "main: installed to $target" || fail "no main line"

echo "-- a home folder whose path the desktop would split or expand"
new_home "Asha Rao's \$HOME (100%) & \"more\""
run_and_stop -- "$agent" --install --headless
expect_installed "$target"
# The autostart entry as a log-in starts it.
mapfile -t argv < <(exec_of "$auto")
run_and_stop -- "${argv[@]}"
logged "installer: running in portable mode (nothing installed)" || fail "the autostart command did not run the copy"

echo "-- uninstall, then uninstall with nothing installed"
new_home removal
run_and_stop -- "$agent" --install --headless
for round in installed empty; do
  run_to_end "$agent" --uninstall
  [ "$status" -eq 0 ] || fail "uninstall ($round) exited $status"
  logged "installer: uninstalled KEST Corvane Remote" || fail "no uninstall line ($round)"
  not_logged "main: shutdown" || fail "the agent ran after uninstalling"
  [ ! -e "$(dirname "$target")" ] || fail "the install folder is still there"
  [ ! -e "$auto" ] || fail "the autostart entry is still there"
  [ ! -e "$menu" ] || fail "the menu entry still offers the removed copy"
done

echo "-- an uninstall that cannot remove the folder exits 1"
new_home stuck
run_and_stop -- "$agent" --install --headless
mount --bind "$(dirname "$target")" "$(dirname "$target")"
mount -o remount,bind,ro "$(dirname "$target")"
run_to_end "$agent" --uninstall
umount "$(dirname "$target")"
[ "$status" -eq 1 ] || fail "a failed uninstall exited $status"
logged "installer: uninstall failed: remove $(dirname "$target"): Read-only file system" || fail "no failure line"
not_logged "installer: uninstalled" || fail "reported as uninstalled"

echo "-- machine-wide install and uninstall"
new_home system
run_and_stop -- "$agent" --install --system --headless
expect_installed /opt/kest-corvane/kest-corvane
logged "main: installed to /opt/kest-corvane/kest-corvane" || fail "no main line"
[ ! -e "$target" ] || fail "a machine-wide install wrote the per-user folder"
run_to_end "$agent" --uninstall --system
[ "$status" -eq 0 ] && [ ! -e /opt/kest-corvane ] || fail "machine-wide uninstall ($status)"

echo "-- a machine-wide install that runs out of room keeps the old install and runs portable"
umount /opt
mount -t tmpfs -o mode=755,size=256k tmpfs /opt
mkdir /opt/kest-corvane
printf '#!/bin/sh\necho old install\n' >/opt/kest-corvane/kest-corvane
chmod 755 /opt/kest-corvane/kest-corvane
new_home full
run_and_stop -- "$agent" --install --system --headless
logged "main: install failed, continuing in portable mode: copy binary: write /opt/kest-corvane/kest-corvane: No space left on device" \
  || fail "no failure line"
[ "$(/opt/kest-corvane/kest-corvane)" = "old install" ] || fail "the old install was damaged"
[ "$(ls -A /opt/kest-corvane)" = kest-corvane ] || fail "stray files: $(ls -A /opt/kest-corvane)"
umount /opt
mount -t tmpfs -o mode=755 tmpfs /opt

echo "-- the administrator gate as root and as an ordinary user"
warning="elevation: not running as root; some remote-control features may be limited. Re-run with sudo for full functionality."
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
new_home gate
chown nobody "$home"
run_and_stop "${as_nobody[@]}" -- "$agent" --install --headless
[ "$(sed -n 1p "$log" | cut -d' ' -f3-)" = "$warning" ] || fail "the warning is not the first line"
expect_installed "$target"
run_and_stop "${as_nobody[@]}" -- "$agent" --install --headless --no-elevate
not_logged "elevation:" || fail "warned despite --no-elevate"
run_and_stop "${as_nobody[@]}" -- "$agent" --install --system --headless
logged "$warning" || fail "no warning for --system"
logged "main: install failed, continuing in portable mode: create install dir: mkdir /opt/kest-corvane: Permission denied" \
  || fail "an ordinary user installed machine-wide"
run_and_stop "${as_nobody[@]}" -- "$agent" --system --headless
logged "$warning" && logged "installer: running in portable mode (nothing installed)" || fail "--system alone"
run_and_stop "${as_nobody[@]}" -- "$agent" --headless
not_logged "elevation:" || fail "a portable run consulted the gate"
run_and_stop -- "$agent" --system --headless
not_logged "elevation:" || fail "root was warned"

echo "e2e install: ok"
