#!/usr/bin/env bash
# The Debian package as an administrator gets it: built by cpack from the build folder, checked
# by lintian (no error, warning or hardening tag) and readelf (the hardening every build gets),
# built again to the same bytes, then installed, run and removed with dpkg in a throwaway root,
# never on this computer itself. Exits 77 (skipped) without root or the packaging tools.
set -euo pipefail
bin=${1:?usage: package_deb.sh BUILD_DIR}
bin=$(cd "$bin" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps lintian desktop-file-validate readelf objdump; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (scripts/setup installs it)"; exit 77; }
done
[ "$(id -u)" -eq 0 ] || { echo "skipped: dpkg needs root, even for a throwaway root"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# cpack stamps every file with the time of the commit it reads as it runs; a commit that lands
# meanwhile means building once more.
commitTime() { git -C "$src" log -1 --format=%ct 2>/dev/null || true; }
for try in 1 2 3; do
  epoch=$(commitTime)
  rm -rf "$work/pkg"
  (cd "$bin" && cpack -G DEB -B "$work/pkg") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
  [ "$epoch" != "$(commitTime)" ] || break
done
deb=$(ls "$work"/pkg/kest-corvane_*.deb)

echo "-- contents and control fields"
dpkg-deb -c "$deb" >"$work/contents"
grep -qE '^-rwxr-xr-x root/root .* \./opt/kest-corvane/kest-corvane$' "$work/contents" || fail "no executable: $(cat "$work/contents")"
grep -qE '^-rw-r--r-- root/root .* \./usr/share/applications/kest-corvane\.desktop$' "$work/contents" || fail "no menu entry"
[ "$(dpkg-deb -f "$deb" Package)" = kest-corvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.1.0 ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
# libcurl4 is loaded only at the first portal call, where dpkg-shlibdeps cannot see it.
for lib in libc6 libsodium23 libcurl4; do
  [[ $depends == *"$lib "* || $depends == *"$lib" ]] || fail "Depends lacks $lib: $depends"
done
mkdir "$work/x"
dpkg-deb -x "$deb" "$work/x"
file_type=$(od -An -c -N4 "$work/x/opt/kest-corvane/kest-corvane" | tr -d ' ')
[ "$file_type" = '177ELF' ] || fail "the executable is not an ELF file"
desktop-file-validate "$work/x/usr/share/applications/kest-corvane.desktop" || fail "menu entry"
grep -qx 'Exec=/opt/kest-corvane/kest-corvane' "$work/x/usr/share/applications/kest-corvane.desktop" \
  || fail "the menu entry does not start the packaged executable"
grep -qx 'Icon=kest-corvane' "$work/x/usr/share/applications/kest-corvane.desktop" || fail "the menu entry names no icon"
grep -qE '^-rw-r--r-- root/root .* \./usr/share/icons/hicolor/scalable/apps/kest-corvane\.svg$' "$work/contents" \
  || fail "no icon"
grep -q '<svg ' "$work/x/usr/share/icons/hicolor/scalable/apps/kest-corvane.svg" || fail "the icon is no SVG"

echo "-- hardening"
exe=$work/x/opt/kest-corvane/kest-corvane
grep -qE 'Type: +DYN' <(readelf -hW "$exe") || fail "not a position-independent executable"
grep -q GNU_RELRO <(readelf -lW "$exe") || fail "no read-only relocations"
grep -qE 'GNU_STACK.* RW +0x' <(readelf -lW "$exe") || fail "executable stack"
grep -qE 'FLAGS.*\bNOW\b|BIND_NOW' <(readelf -dW "$exe") || fail "relocations not bound at start"
readelf --dyn-syms -W "$exe" >"$work/symbols"
grep -q '__stack_chk_fail' "$work/symbols" || fail "no stack protector"
grep -qE '__[a-z0-9_]+_chk@' "$work/symbols" || fail "no fortified library calls"
# The linker writes the control-flow note only when every object carries it, and Debian 12's C
# start files do not; the landing pads in the code show the compiler's part.
if ! grep -q 'x86 feature: IBT, SHSTK' <(readelf -nW "$exe"); then
  grep -q endbr64 <(objdump -d "$exe") || fail "no control-flow protection"
fi
# No path of the build in the executable: a package built elsewhere has the same bytes.
for path in "$bin" "$src"; do
  if grep -qaF "$path/" "$exe"; then fail "the executable holds the build path $path"; fi
done

echo "-- lintian"
lintian --tag-display-limit 0 --display-info --show-overrides "$deb" >"$work/lintian" 2>&1 || true
cat "$work/lintian"
if grep -qE '^[EW]: ' "$work/lintian"; then fail "lintian found errors or warnings"; fi
if grep -qE '^[A-Z]: .*hardening-' "$work/lintian"; then fail "lintian misses hardening"; fi

echo "-- the same bytes again"
# Every file time is the commit's, and built again a little later, at the same commit, the
# package is the same: no archive or file time comes from the clock.
if [ -n "$epoch" ] && [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  stamp=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
  dpkg-deb --fsys-tarfile "$deb" | tar -tv --full-time --utc >"$work/times"
  odd=$(grep -vF " $stamp " "$work/times" || true)
  [ -z "$odd" ] || fail "file times other than the commit's ($stamp): $odd"
  export SOURCE_DATE_EPOCH=$epoch
fi
sleep 1
(cd "$bin" && cpack -G DEB -B "$work/again") >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack again"; }
cmp "$deb" "$work"/again/kest-corvane_*.deb || fail "a second build differs"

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
