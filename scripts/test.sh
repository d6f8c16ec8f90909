#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit, integration and end-to-end
# tests against real components, then the unit and integration tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, and the fuzz targets. Every tree builds with -Werror.
#
# The plain tree builds first, on every CPU. Then lanes run side by side: two build lanes build
# the two sanitizer trees below the tests' priority; the test lane runs the plain tests, then the
# AddressSanitizer tree's tests once that tree is built; the ThreadSanitizer lane runs that
# tree's tests once it is built; the fuzz lane fuzzes once the AddressSanitizer tree, which
# also holds the fuzz targets, is built. The tests mostly wait on daemons, time-outs and the
# network, so the builds take the CPU they leave. Each step prints its start, wall and CPU
# time; a table of all steps closes the run, and each lane's output follows whole once all
# lanes have ended.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
run_dir=$(mktemp -d)
exec 3>&1 # the console, for progress lines from inside the lanes

# Step timing: wall from the shell's clock, CPU as the user+system time of the children the
# step waited for (a daemon that a test leaves to its own parent is not counted).
clock_ticks=$(getconf CLK_TCK)
run_started=${EPOCHREALTIME/./}
children_cpu_ticks() { # PID
  local fields
  read -r -a fields </proc/"$1"/stat
  echo $((fields[15] + fields[16]))
}
# step NAME COMMAND...: runs the command as one step of the summary; returns its status.
step() {
  local name=$1
  shift
  local me=$BASHPID load_before wall_before cpu_before line rc=0
  read -r load_before _ </proc/loadavg
  wall_before=${EPOCHREALTIME/./}
  cpu_before=$(children_cpu_ticks "$me")
  echo "== $name" >&3
  "$@" || rc=$?
  line=$(awk -v s=$((wall_before - run_started)) -v w=$((${EPOCHREALTIME/./} - wall_before)) \
    -v c=$(($(children_cpu_ticks "$me") - cpu_before)) -v hz="$clock_ticks" -v l="$load_before" \
    -v rc="$rc" 'BEGIN { printf "at %6.1f s %7.1f s wall %7.1f s CPU  load %5s  %s",
      s / 1e6, w / 1e6, c / hz, l, rc ? "FAILED" : "ok" }')
  echo "== $name: $line" >&3
  printf '%s\t%-40s %s\n' "$wall_before" "$name" "$line" >>"$run_dir/steps"
  return "$rc"
}
# shellcheck disable=SC2317  # runs from the EXIT trap
finish() {
  echo
  echo "== time per step (at: start after the run's; CPU: user+system of the step's processes;"
  echo "   load: 1-min average at its start; the lanes' steps overlap)"
  sort -n -k1,1 "$run_dir/steps" | cut -f2-
  awk -v w=$((${EPOCHREALTIME/./} - run_started)) \
    'BEGIN { printf "%-40s %.1f s wall\n", "total", w / 1e6 }'
  rm -rf "$run_dir"
}
trap finish EXIT

step "install dependencies" bash scripts/install-deps.sh

# configure DIR CMAKE_ARGS...: every tree of the test command builds without a warning. Unity
# builds compile each target's files as one (the same code, a third of the compiles), and the
# debug information is line tables only: sanitizer reports and backtraces still name file and
# line, at a fraction of the compile time of full debug information.
# shellcheck disable=SC2317  # runs through step
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DPLUMO_WERROR=ON -DCMAKE_UNITY_BUILD=ON \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "$@" >/dev/null
}
# ctest_in DIR CTEST_ARGS...: a selection that finds no test fails, so that a renamed suite or
# a mistyped label cannot leave a lane green without running anything.
# shellcheck disable=SC2317  # runs through step
ctest_in() (
  cd "$1"
  shift
  ctest --output-on-failure --no-tests=error "$@"
)

tsan_tests=(integration_collector_tests integration_amqp_tests integration_http_tests)
# Suites that wait on daemons and time-outs far more than they compute run this many at once.
waiting_suites=4

step "plain: configure" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Unit and integration tests again under AddressSanitizer and UndefinedBehaviorSanitizer, the
# service they start included. The package test (it runs cpack on the tree) and the abuse test
# (it measures resident memory, which the sanitizer inflates) run in the plain build only.
# The same tree holds the libFuzzer targets (clang), so the libraries are instrumented and
# built once for both; -O1 with assertions on, as the sanitizers advise and fast enough to fuzz.
step "asan: configure" configure build-asan -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" \
  -DPLUMO_SANITIZE=address,undefined -DPLUMO_FUZZ=ON "-DPLUMO_TEST_LABELS=unit;integration" \
  "-DPLUMO_TEST_SKIP=integration_contrib_tests;integration_abuse_tests"
# The concurrency tests under ThreadSanitizer: collection with publishing, the publisher's own
# threads, and the HTTP endpoint scraped by many clients at once. The service those tests
# start is the instrumented binary as well; its reports land in files checked after the run.
step "tsan: configure" configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPLUMO_SANITIZE=thread -DPLUMO_TEST_LABELS=integration

step "plain: build" cmake --build build -j"$jobs"

# --- the build lanes -------------------------------------------------------------------------

# build_tree NAME NICENESS DIR TARGETS...: builds a tree below the tests' priority and tells the
# lanes that wait for it whether it is ready (a file holding 0) or failed.
# shellcheck disable=SC2317  # runs in a build lane
build_tree() {
  local name=$1 niceness=$2 dir=$3 rc=0
  shift 3
  step "$name: build" nice -n "$niceness" cmake --build "$dir" -j"$jobs" ${1:+--target "$@"} || rc=1
  echo "$rc" >"$run_dir/built-$name"
  return "$rc"
}
# The two sanitizer trees build side by side: each fills the gaps the other's compiles and the
# waiting tests leave, so that neither tree's tests wait for both builds. The AddressSanitizer
# tree is the larger and has the most to run after it (its tests and the fuzz targets), so it
# takes a little more of what the tests leave; the two end at about the same time.
# shellcheck disable=SC2317  # runs as a lane
asan_build_lane() {
  build_tree asan 15 build-asan
}
# shellcheck disable=SC2317  # runs as a lane
tsan_build_lane() {
  build_tree tsan 16 build-tsan plumo-exporter deploy_tree "${tsan_tests[@]}"
}

# --- the test lanes --------------------------------------------------------------------------

# await_tree NAME: waits until the tree's build lane has built it; fails if it could not.
# shellcheck disable=SC2317  # runs in the test and fuzz lanes
await_tree() {
  local mark=$run_dir/built-$1 lane_pid
  lane_pid=$(<"$run_dir/$1-build.pid")
  until [[ -s $mark ]]; do
    if ! kill -0 "$lane_pid" 2>/dev/null && [[ ! -s $mark ]]; then
      echo "the build lane ended without building $1" >&2
      return 1
    fi
    sleep 1
  done
  [[ $(<"$mark") == 0 ]]
}
# shellcheck disable=SC2317  # runs as a lane
test_lane() {
  local status=0
  # One run, so that the many short unit tests fill the gaps the long suites leave (ctest's
  # label summary says where the time goes).
  step "plain: unit, integration and e2e tests" ctest_in build --timeout 900 \
    -j"$waiting_suites" -L '^(unit|integration|e2e)$' || status=1
  # Any test that carries none of these labels (there is none as long as every test has
  # one, hence no error for an empty selection here); the soak (label soak), the demo's ways
  # of ending (label demo) and the broker cluster (label cluster) run only when asked for: see
  # the README.
  step "plain: tests of no label above" ctest_in build --timeout 600 --no-tests=ignore \
    -LE '^(unit|integration|e2e|soak|demo|cluster)$' || status=1

  if await_tree asan; then
    # Leak checking stays with the unit tests: the suites keep process-wide state (registry,
    # sender, library globals) until exit by design. The unit tests and the integration suites
    # run side by side, since the suites mostly wait.
    ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      step "asan: unit tests" ctest_in build-asan --timeout 600 -j"$jobs" -L unit \
      >"$run_dir/asan-unit.log" 2>&1 &
    local unit_tests=$!
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
      step "asan: integration tests" ctest_in build-asan --timeout 900 -j"$waiting_suites" \
      -L integration || status=1
    wait "$unit_tests" || status=1
    cat "$run_dir/asan-unit.log"
  else
    status=1
  fi

  return "$status"
}

# shellcheck disable=SC2317  # runs as a lane
tsan_lane() {
  local status=0
  if await_tree tsan; then
    local reports=$run_dir/tsan-reports
    mkdir -p "$reports"
    # Not the collector suite's tests against a real libvirtd: the remote libvirt client
    # synchronises inside libvirt and glib (futexes, atomics) where ThreadSanitizer does not
    # see, and reads as racing there; what they test is not concurrency of ours (the lean
    # pass's is tested over the in-process driver, LeanPass.*).
    GTEST_FILTER='-GoneVms.*:LeanOnRealLibvirtd.*' TSAN_OPTIONS="halt_on_error=1 log_path=$reports/tsan" \
      step "tsan: tests" ctest_in build-tsan --timeout 600 -j${#tsan_tests[@]} \
      -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$" || status=1
    if compgen -G "$reports/tsan*" >/dev/null; then
      cat "$reports"/tsan* >&2
      status=1
    fi
  else
    status=1
  fi
  return "$status"
}

# --- the fuzz lane ---------------------------------------------------------------------------

# Each libFuzzer target replays its regression inputs, then fuzzes for a bounded time from its
# corpus.
# shellcheck disable=SC2317  # runs as a lane
fuzz_lane() {
  await_tree asan && step "fuzz: run" fuzz/run.sh build-asan 20
}

# lane NAME FUNCTION: runs the function in the background, its output in a log of its own and
# its exit status in NAME.status.
lane() {
  local name=$1 function=$2
  { "$function" >"$run_dir/$name.log" 2>&1 && echo 0 || echo 1; } >"$run_dir/$name.status" &
}

lane asan-build asan_build_lane
echo $! >"$run_dir/asan-build.pid"
lane tsan-build tsan_build_lane
echo $! >"$run_dir/tsan-build.pid"
lane test test_lane
lane tsan tsan_lane
lane fuzz fuzz_lane
wait

status=0
for name in asan-build tsan-build test tsan fuzz; do
  echo
  echo "==== output of the $name lane"
  cat "$run_dir/$name.log"
  [[ $(<"$run_dir/$name.status") == 0 ]] || status=1
done
exit $status
