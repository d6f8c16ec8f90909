#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration and end-to-end
# tests against real components, then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

status=0
(cd build && ctest --output-on-failure --timeout 600 -j1) || status=1

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLUMO_SANITIZE=address,undefined \
  -DPLUMO_TEST_LABELS=unit >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -L unit) || status=1

cd "$root"
exit $status
