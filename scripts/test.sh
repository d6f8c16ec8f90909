#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration and end-to-end
# tests against real components, then the unit and integration tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and the fuzz targets. Every tree builds with -Werror. Each step prints its
# wall and CPU time, and a summary of all steps closes the run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# Step timing: wall from the shell's clock, CPU as the user+system time of the children the
# step waited for (a daemon that a test leaves to its own parent is not counted).
clock_ticks=$(getconf CLK_TCK)
step_names=()
step_lines=()
children_cpu_ticks() {
  local fields
  read -r -a fields </proc/$$/stat
  cpu_ticks=$((fields[15] + fields[16]))
}
# step NAME COMMAND...: runs the command as one step of the summary; returns its status.
step() {
  local name=$1
  shift
  local load_before wall_before cpu_before rc=0
  read -r load_before _ </proc/loadavg
  wall_before=${EPOCHREALTIME/./}
  children_cpu_ticks
  cpu_before=$cpu_ticks
  echo "== $name"
  "$@" || rc=$?
  children_cpu_ticks
  local line
  line=$(awk -v w=$((${EPOCHREALTIME/./} - wall_before)) -v c=$((cpu_ticks - cpu_before)) \
    -v hz="$clock_ticks" -v l="$load_before" -v rc="$rc" \
    'BEGIN { printf "%8.1f s wall %8.1f s CPU  load %5s  %s", w / 1e6, c / hz, l, rc ? "FAILED" : "ok" }')
  echo "== $name: $line"
  step_names+=("$name")
  step_lines+=("$line")
  return $rc
}
# shellcheck disable=SC2317  # runs from the EXIT trap
summary() {
  local total_wall
  total_wall=$(awk -v w=$((${EPOCHREALTIME/./} - run_started)) 'BEGIN { printf "%.1f", w / 1e6 }')
  echo
  echo "== time per step (CPU: user+system of the step's processes; load: 1-min average at its start)"
  local i
  for i in "${!step_names[@]}"; do
    printf '%-34s %s\n' "${step_names[i]}" "${step_lines[i]}"
  done
  printf '%-34s %8s s wall\n' "total" "$total_wall"
}
run_started=${EPOCHREALTIME/./}
trap summary EXIT

step "install dependencies" bash scripts/install-deps.sh

# configure DIR CMAKE_ARGS...: every tree of the test command builds without a warning.
# shellcheck disable=SC2317  # runs through step
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DPLUMO_WERROR=ON "$@" >/dev/null
}
# ctest_in DIR CTEST_ARGS...
# shellcheck disable=SC2317  # runs through step
ctest_in() (
  cd "$1"
  shift
  ctest --output-on-failure "$@"
)

status=0
step "plain: configure" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "plain: build" cmake --build build -j"$jobs"
# One label at a time, so that the summary shows where the time goes; the last run catches
# any test that carries none of these labels. The soak (label soak) runs only when asked for:
# see the README.
step "plain: unit tests" ctest_in build --timeout 600 -j1 -L '^unit$' || status=1
step "plain: integration tests" ctest_in build --timeout 600 -j1 -L '^integration$' || status=1
step "plain: e2e tests" ctest_in build --timeout 600 -j1 -L '^e2e$' || status=1
step "plain: tests of no label above" ctest_in build --timeout 600 -j1 \
  -LE '^(unit|integration|e2e|soak)$' || status=1

# Unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# service they start included. The package test (it runs cpack on the tree) and the abuse test
# (it measures resident memory, which the sanitizer inflates) run in the plain build only.
step "asan: configure" configure build-asan -DCMAKE_BUILD_TYPE=Debug \
  -DPLUMO_SANITIZE=address,undefined "-DPLUMO_TEST_LABELS=unit;integration"
step "asan: build" cmake --build build-asan -j"$jobs"
# Leak checking stays with the unit tests: the suites keep process-wide state (registry, sender,
# library globals) until exit by design.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  step "asan: unit tests" ctest_in build-asan --timeout 600 -L unit || status=1
ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  step "asan: integration tests" ctest_in build-asan --timeout 900 -L integration \
  -E '^integration_(contrib|abuse)_tests$' || status=1

# The concurrency tests under ThreadSanitizer: collection with publishing, the publisher's own
# threads, and the HTTP endpoint scraped by many clients at once. The service those tests
# start is the instrumented binary as well; its reports land in files checked below.
step "tsan: configure" configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUMO_SANITIZE=thread -DPLUMO_TEST_LABELS=integration
tsan_tests=(integration_collector_tests integration_amqp_tests integration_http_tests)
step "tsan: build" cmake --build build-tsan -j"$jobs" --target plumo-exporter deploy_tree \
  "${tsan_tests[@]}"
tsan_reports=$(mktemp -d)
TSAN_OPTIONS="halt_on_error=1 log_path=$tsan_reports/tsan" \
  step "tsan: tests" ctest_in build-tsan --timeout 600 \
  -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$" || status=1
if compgen -G "$tsan_reports/tsan*" >/dev/null; then
  cat "$tsan_reports"/tsan* >&2
  status=1
fi
rm -rf "$tsan_reports"

# Fuzzing (libFuzzer, clang): each target replays its regression inputs, then fuzzes for a
# bounded time from its corpus.
step "fuzz: configure" configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMO_FUZZ=ON -DPLUMO_SANITIZE=address,undefined \
  -DPLUMO_TESTS=OFF
step "fuzz: build" cmake --build build-fuzz -j"$jobs" --target fuzz_nic_output \
  fuzz_snat_output fuzz_options fuzz_http1 fuzz_http2
step "fuzz: run" fuzz/run.sh build-fuzz 20 || status=1

cd "$root"
exit $status
