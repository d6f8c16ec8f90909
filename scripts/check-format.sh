#!/usr/bin/env bash
# Fails when a C++ file of the source, the tests, the benchmarks or the fuzz targets is not as
# clang-format (with the project's .clang-format) would write it; prints what it would change.
set -euo pipefail
cd "$(dirname "$0")/.."

clang_format=${CLANG_FORMAT:-clang-format}
if ! command -v "$clang_format" >/dev/null; then
  echo "check-format: $clang_format not found (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi

mapfile -d '' files < <(find src tests bench fuzz contrib -type f \( -name '*.cpp' -o -name '*.hpp' \) \
  -print0 | sort -z)
if ((${#files[@]} == 0)); then
  echo "check-format: no C++ files found" >&2
  exit 1
fi
if ! "$clang_format" --style=file --dry-run --Werror "${files[@]}"; then
  echo "check-format: run clang-format -i on the files above" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files clean"
