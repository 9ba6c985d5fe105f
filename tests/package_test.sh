#!/usr/bin/env bash
# What is shipped: cmake --install puts both programs, their pages and bash completions, the
# changelog and the copyright file under the prefix, and the completions complete; cpack makes a
# Debian package that declares its dependencies, holds those files, passes lintian, installs with
# dpkg into a temporary root, and the CheckKRS installed there runs.
set -euo pipefail
build="$1"
# "unfortified": a build that goes without _FORTIFY_SOURCE (sanitizers, no optimisation).
fortify="${2:-fortified}"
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

# What a completion offers for a command line whose cursor is at its end, sorted, on one line.
# The line is split into words as readline splits it ('=' a word of its own).
complete_line() {
  local line="$1" w raw=()
  read -ra raw <<<"$line"
  [[ $line == *" " ]] && raw+=("")
  COMP_WORDS=()
  for w in "${raw[@]}"; do
    if [[ -z $w ]]; then COMP_WORDS+=(""); continue; fi
    while [[ $w == *=* ]]; do COMP_WORDS+=("${w%%=*}" "="); w=${w#*=}; done
    [[ -n $w ]] && COMP_WORDS+=("$w")
  done
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) COMP_LINE="$line" COMP_POINT=${#line} COMPREPLY=()
  local handler
  handler=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\).*/\1/p')
  "$handler" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -s -d ' '
}

# The installed completions, as bash-completion loads them, in a folder holding one folder and
# two dump files: command line | what is offered.
check_completions() {
  local completions="$1" bash_completion=/usr/share/bash-completion/bash_completion
  if [ ! -f "$bash_completion" ]; then echo "bash-completion not installed: completions not tried"; return; fi
  local work
  work=$(mktemp -d -p "$tmp")
  mkdir "$work/customer"
  touch "$work/dumpKRS_Mirror.krs" "$work/dumpKRS_SMBR.krs"
  # shellcheck disable=SC1090,SC1091,SC2317
  (
    cd "$work"
    source "$bash_completion"
    source "$completions/CheckKRS"
    source "$completions/krsdrive"
    compopt() { :; }  # only valid while bash itself completes
    local line expected got status=0
    while IFS='|' read -r line expected; do
      got=$(complete_line "$line")
      if [ "$got" != "$expected" ]; then
        echo "FAIL: completing '$line' offers '$got', not '$expected'"; status=1
      fi
    done <<'CASES'
CheckKRS |--dumpKRS --modifyAttr= --modifyValue= --sync= --verbose -H -V -h -v
CheckKRS --sy|--sync=
CheckKRS --sync=|0 1
CheckKRS --sync |0 1
CheckKRS --modifyAttr=|
krsdrive |demo help import plan show
krsdrive -|--help --version -h
krsdrive help |
krsdrive demo |customer
krsdrive demo customer |
krsdrive import |customer
krsdrive import customer |--ds --mirror --mirror-dir-sector --smbr --smbr-dir-sector
krsdrive import customer --mirror |customer dumpKRS_Mirror.krs dumpKRS_SMBR.krs
krsdrive import customer --mirror=dumpKRS_M|dumpKRS_Mirror.krs
krsdrive import customer --ds d|dumpKRS_Mirror.krs dumpKRS_SMBR.krs
krsdrive import customer --mirror=dumpKRS_Mirror.krs --smbr dumpKRS_SMBR.krs |--ds --mirror-dir-sector --smbr-dir-sector
krsdrive import customer --mirror-dir-sector |
krsdrive show |customer
krsdrive show customer |customer
krsdrive show customer -|--json
krsdrive plan |customer
krsdrive plan customer |--json --sync=
krsdrive plan customer --sync=|0 1
krsdrive plan customer --sync 1 |--json
krsdrive plan customer --json -|--sync=
CASES
    exit $status
  ) || fail "bash completion"
}

expected_files=(bin/CheckKRS bin/krsdrive share/man/man1/CheckKRS.1.gz share/man/man1/krsdrive.1.gz
                share/bash-completion/completions/CheckKRS share/bash-completion/completions/krsdrive
                share/doc/checkkrs/copyright share/doc/checkkrs/changelog.gz)

cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
for f in "${expected_files[@]}"; do [ -f "$tmp/prefix/$f" ] || fail "cmake --install left out $f"; done
check_help "$tmp/prefix/bin/CheckKRS"
check_completions "$tmp/prefix/share/bash-completion/completions"

# A group-writable umask, as many users have: the package's folders must still be 0755.
(umask 002 && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/package") >"$tmp/cpack.log" 2>&1 ||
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
# The changelog's latest entry is this version.
version=$(dpkg-deb -f "$deb" Version)
changelog=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/checkkrs/changelog.gz | gzip -dc)
[ "$(head -n 1 <<<"$changelog" | cut -d ' ' -f 1-2)" = "checkkrs ($version)" ] ||
  fail "changelog does not start with version $version: $(head -n 1 <<<"$changelog")"

# Debian's own checks: no error, no warning, and the hardening flags in both programs (those two
# are reported at info level only).
if command -v lintian >/dev/null; then
  unwanted="^[EW]: |hardening-no-bindnow"
  [ "$fortify" = unfortified ] || unwanted+="|hardening-no-fortify-functions"
  start=$(date +%s%N)
  findings=$(lintian --fail-on none --display-info "$deb" 2>"$tmp/lintian.err") ||
    { cat "$tmp/lintian.err"; fail "lintian did not run"; }
  lintian_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  bad=$(grep -E "$unwanted" <<<"$findings") || true
  [ -z "$bad" ] || fail "lintian reports:"$'\n'"$bad"
  echo "lintian: clean in ${lintian_ms} ms"
else
  echo "lintian not installed: package not checked by it"
fi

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
