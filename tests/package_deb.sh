#!/usr/bin/env bash
# The Debian package as an administrator gets it: built by cpack from the build folder, checked
# by lintian (no errors), then installed, run and removed with dpkg in a throwaway root, never on
# this computer itself. Exits 77 (skipped) without root or the packaging tools.
set -euo pipefail
bin=${1:?usage: package_deb.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/setup installs it)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg needs root, even for a throwaway root"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$bin" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/kest-corvane_*.deb)

echo "-- contents and control fields"
dpkg-deb -c "$deb" >"$work/contents"
grep -qE '^-rwxr-xr-x root/root .* \./opt/kest-corvane/kest-corvane$' "$work/contents" || fail "no executable: $(cat "$work/contents")"
grep -qE '^-rw-r--r-- root/root .* \./usr/share/applications/kest-corvane\.desktop$' "$work/contents" || fail "no menu entry"
[ "$(dpkg-deb -f "$deb" Package)" = kest-corvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.1.0 ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsodium23; do
  [[ $depends == *"$lib "* || $depends == *"$lib" ]] || fail "Depends lacks $lib: $depends"
done
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
file_type=$(od -An -c -N4 "$work/x/opt/kest-corvane/kest-corvane" | tr -d ' ')
[ "$file_type" = '177ELF' ] || fail "the executable is not an ELF file"
desktop-file-validate "$work/x/usr/share/applications/kest-corvane.desktop" || fail "menu entry"
grep -qx 'Exec=/opt/kest-corvane/kest-corvane' "$work/x/usr/share/applications/kest-corvane.desktop" \
  || fail "the menu entry does not start the packaged executable"

echo "-- lintian"
lintian --tag-display-limit 0 --display-info --show-overrides "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -q '^E: ' "$work/lintian"; then fail "lintian found errors"; fi

echo "-- dpkg install, run and remove in a throwaway root"
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
# This computer's package list, so that the dependencies are known to be there.
cp /var/lib/dpkg/status "$root/var/lib/dpkg/status"
touch "$root/var/lib/dpkg/available"
pkg() { dpkg --root="$root" --log="$work/dpkg.log" "$@"; }
pkg -i "$deb" >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -i"; }
[ "$(dpkg-query --root="$root" -W -f='${Status}' kest-corvane)" = "install ok installed" ] || fail "not installed"
[ "$(stat -c %a "$root/opt/kest-corvane/kest-corvane")" = 755 ] || fail "mode of the installed executable"
mkdir "$work/home"
version=$(HOME="$work/home" "$root/opt/kest-corvane/kest-corvane" --version)
[ "$version" = "KEST Corvane Remote 1.1.0" ] || fail "the installed executable says: $version"
cmp -s "$root/usr/share/applications/kest-corvane.desktop" "$work/x/usr/share/applications/kest-corvane.desktop" \
  || fail "menu entry not installed"

pkg -P kest-corvane >"$work/dpkg.out" 2>&1 || { cat "$work/dpkg.out"; fail "dpkg -P"; }
left=$(cd "$root" && find . -path ./var -prune -o -print | grep -v '^\.$' || true)
[ -z "$left" ] || fail "left behind after purge: $left"
dpkg-query --root="$root" -W kest-corvane >/dev/null 2>&1 && fail "still known to dpkg"

echo "package deb: ok"
