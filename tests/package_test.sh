#!/usr/bin/env bash
# What is shipped: cmake --install puts both programs and both pages under the prefix; cpack makes
# a Debian package that declares its dependencies, holds those files, installs with dpkg into a
# temporary root, and the CheckKRS installed there runs.
set -euo pipefail
build="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Help from an installed CheckKRS, run in a folder of its own (the run writes CheckKRS.log there).
check_help() {
  local program="$1" run
  run=$(mktemp -d -p "$tmp")
  local out
  out=$(cd "$run" && "$program" -h)
  [ "$(tail -n 1 <<<"$out")" = "Exit with no error!" ] || fail "$program -h ends with: $(tail -n 1 <<<"$out")"
  grep -q -- "--dumpKRS" <<<"$out" || fail "$program -h shows no usage"
}

expected_files=(bin/CheckKRS bin/krsdrive share/man/man1/CheckKRS.1.gz share/man/man1/krsdrive.1.gz)

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in "${expected_files[@]}"; do [ -f "$tmp/prefix/$f" ] || fail "cmake --install left out $f"; done
check_help "$tmp/prefix/bin/CheckKRS"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package" >"$tmp/cpack.log" 2>&1 ||
  { cat "$tmp/cpack.log"; fail "cpack failed"; }
debs=("$tmp"/package/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb="${debs[0]}"

info=$(dpkg-deb -I "$deb")
grep -q "^ Package: checkkrs$" <<<"$info" || fail "package name: $info"
depends=$(grep "^ Depends:" <<<"$info") || fail "no Depends line: $info"
for lib in libargtable2-0 libc6 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q "^ Maintainer: " <<<"$info" || fail "no Maintainer: $info"

contents=$(dpkg-deb -c "$deb")
for f in "${expected_files[@]}"; do
  grep -q " \./usr/$f$" <<<"$contents" || fail "package lacks /usr/$f: $contents"
done

# A real dpkg install, into an empty root with a database of its own. The dependencies are not
# in that database, so only their check is waived.
root="$tmp/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# Paths a slim system excludes from installs (manual pages) are taken in again for this root.
dpkg --root="$root" --force-not-root --force-depends --log=/dev/null --path-include="/usr/*" -i "$deb" >"$tmp/dpkg.log" 2>&1 ||
  { cat "$tmp/dpkg.log"; fail "dpkg -i failed"; }
grep -q "^Package: checkkrs$" "$root/var/lib/dpkg/status" || fail "dpkg did not record the package"
for f in "${expected_files[@]}"; do [ -f "$root/usr/$f" ] || fail "dpkg did not install /usr/$f"; done
check_help "$root/usr/bin/CheckKRS"
man_text=$(MANWIDTH=80 man -l "$root/usr/share/man/man1/krsdrive.1.gz" 2>/dev/null)
grep -q "krsdrive" <<<"$man_text" || fail "installed krsdrive page does not render"
echo "package: $(basename "$deb"), $depends"
