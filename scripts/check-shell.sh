#!/usr/bin/env bash
# Runs shellcheck on every shell script of the repository: the files git knows of (tracked or
# new, not ignored) that end in .sh or start with a sh or bash shebang. Sourced files are
# followed (-x); an exception is justified where it is made, with a disable comment.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts=()
while IFS= read -r -d '' file; do
  [[ -f $file ]] || continue
  if [[ $file == *.sh ]] || head -n 1 "$file" | grep -qE '^#!(/usr/bin/env )?/?([a-z/]*/)?(ba)?sh( |$)'; then
    scripts+=("$file")
  fi
done < <(git ls-files -z --cached --others --exclude-standard)

((${#scripts[@]} > 0)) || {
  echo "check-shell.sh: no shell scripts found (is this a git checkout?)" >&2
  exit 1
}
shellcheck -x "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
