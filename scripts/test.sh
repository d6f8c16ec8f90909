#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration and end-to-end
# tests against real components, then the unit and integration tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and the fuzz targets.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"

status=0
# The soak (label soak) runs only when asked for: see the README.
(cd build && ctest --output-on-failure --timeout 600 -j1 -LE soak) || status=1

# Unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# service they start included. The package test (it runs cpack on the tree) and the abuse test
# (it measures resident memory, which the sanitizer inflates) run in the plain build only.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPLUMO_SANITIZE=address,undefined \
  "-DPLUMO_TEST_LABELS=unit;integration" >/dev/null
cmake --build build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 600 -L unit) || status=1
# Leak checking stays with the unit tests: the suites keep process-wide state (registry, sender,
# library globals) until exit by design.
(cd build-asan && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure --timeout 900 -L integration \
  -E '^integration_(contrib|abuse)_tests$') || status=1

# The concurrency tests under ThreadSanitizer: collection with publishing, the publisher's own
# threads, and the HTTP endpoint scraped by many clients at once. The service those tests
# start is the instrumented binary as well; its reports land in files checked below.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMO_SANITIZE=thread \
  -DPLUMO_TEST_LABELS=integration >/dev/null
tsan_tests=(integration_collector_tests integration_amqp_tests integration_http_tests)
cmake --build build-tsan -j"$jobs" --target plumo-exporter deploy_tree "${tsan_tests[@]}"
tsan_reports=$(mktemp -d)
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 log_path=$tsan_reports/tsan" \
  ctest --output-on-failure --timeout 600 -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$") || status=1
if compgen -G "$tsan_reports/tsan*" >/dev/null; then
  cat "$tsan_reports"/tsan* >&2
  status=1
fi
rm -rf "$tsan_reports"

# Fuzzing (libFuzzer, clang): each target replays its regression inputs, then fuzzes for a
# bounded time from its corpus.
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUMO_FUZZ=ON -DPLUMO_SANITIZE=address,undefined -DPLUMO_TESTS=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_nic_output fuzz_snat_output fuzz_options \
  fuzz_http1 fuzz_http2
fuzz/run.sh build-fuzz 20 || status=1

cd "$root"
exit $status
