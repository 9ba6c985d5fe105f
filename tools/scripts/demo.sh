#!/usr/bin/env bash
# Installs what is missing, builds CheckKRS, makes a fresh demo image drive in demo/drive and runs
# the tool's main job, the check, on it. Run again, it replaces demo/drive only: what was made
# beside it (dump files, imported drives) stays.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/scripts/install-deps.sh
cmake -S . -B build/plain -DCHECKKRS_TESTS=ON >/dev/null
cmake --build build/plain -j2 --target CheckKRS krsdrive >/dev/null

mkdir -p demo
rm -rf demo/drive
build/plain/krsdrive demo demo/drive
cd demo
echo "\$ CheckKRS -v"
../build/plain/CheckKRS -v
