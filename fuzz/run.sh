#!/usr/bin/env bash
# Runs every fuzz target of a build made with -DPLUMO_FUZZ=ON: first its saved regression
# inputs (fuzz/regressions/<target>/), then a bounded fuzzing session seeded with its corpus
# (fuzz/corpus/<target>/). New inputs go to a scratch directory, never into the repository;
# a crash, leak, hang or broken invariant fails the run and its input is kept under
# BUILD_DIR/fuzz-findings/<target>/, to be fixed and then saved as a regression case.
#   fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]}
seconds=${2:-20}
targets=(nic_output snat_output options http1 http2)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in "${targets[@]}"; do
  fuzzer="$build/fuzz/fuzz_$target"
  if [[ ! -x $fuzzer ]]; then
    echo "fuzz: $fuzzer is missing" >&2
    status=1
    continue
  fi
  common=(-timeout=10 -rss_limit_mb=2048 -max_len=131072)
  regressions=("$here/regressions/$target"/*)
  if [[ -e ${regressions[0]} ]]; then
    echo "fuzz: $target: replaying ${#regressions[@]} regression inputs"
    if ! "$fuzzer" "${common[@]}" "${regressions[@]}" >"$scratch/$target.replay.log" 2>&1; then
      tail -n 40 "$scratch/$target.replay.log" >&2
      echo "fuzz: $target: a regression input fails again" >&2
      status=1
    fi
  fi
  mkdir -p "$scratch/$target" "$scratch/$target-findings"
  echo "fuzz: $target: fuzzing for ${seconds}s"
  if ! "$fuzzer" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$scratch/$target-findings/" \
    "$scratch/$target" "$here/corpus/$target" >"$scratch/$target.log" 2>&1; then
    tail -n 60 "$scratch/$target.log" >&2
    mkdir -p "$build/fuzz-findings/$target"
    cp "$scratch/$target-findings"/* "$build/fuzz-findings/$target/" 2>/dev/null
    echo "fuzz: $target: FAILED; input kept in $build/fuzz-findings/$target/" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$scratch/$target.log" |
      tr '\n' ' '
    echo
  fi
done
exit $status
