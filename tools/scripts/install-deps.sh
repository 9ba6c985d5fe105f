#!/usr/bin/env bash
# Installs the Debian packages that building and testing CheckKRS need, if any is missing.
# --fuzz adds what the libFuzzer build needs (clang 14 and its runtime libraries).
set -euo pipefail

# dpkg-dev: cpack works out the package's dependencies with dpkg-shlibdeps; groff-base, man-db and
# bsdextrautils (col): the manual pages are rendered by the tests; lintian checks the package and
# bash-completion loads the completions the package test tries.
packages=(g++ cmake make pkg-config libargtable2-dev nlohmann-json3-dev libgtest-dev dpkg-dev groff-base man-db
          bsdextrautils lintian bash-completion)
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-14 libclang-rt-14-dev); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
