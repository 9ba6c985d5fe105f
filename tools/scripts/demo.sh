#!/usr/bin/env bash
# Installs what is missing, builds CheckKRS, makes a demo image drive in a fresh folder (demo/)
# and runs the tool's main job, the check, on it.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash tools/scripts/install-deps.sh
cmake -S . -B build/plain -DCHECKKRS_TESTS=ON >/dev/null
cmake --build build/plain -j2 --target CheckKRS krsdrive >/dev/null

rm -rf demo
mkdir demo
build/plain/krsdrive demo demo/drive
cd demo
echo "\$ CheckKRS -v"
../build/plain/CheckKRS -v
