#!/usr/bin/env bash
# Fails when an #include in src/ runs against the layers that src/layers.txt lists: a file may
# include its own module's headers and those of the modules its module stands on, directly or
# through others, and none that a "refuses" line keeps from its folder. Also fails when the
# list itself stands a module on one that is not listed, or on itself through others.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A stands_on=() # module -> the modules it stands on directly, space-separated
declare -A refused=()   # folder -> the headers its files never include
places=()               # "place module", in the order of the list
while read -r first rest; do
  [[ -z $first || $first == '#'* ]] && continue
  if [[ $rest == refuses* ]]; then
    refused[$first]=${rest#refuses }
    continue
  fi
  read -ra where <<<"${rest%%->*}"
  below=()
  [[ $rest == *'->'* ]] && read -ra below <<<"${rest#*->}"
  stands_on[$first]=${below[*]:-}
  for place in "${where[@]}"; do places+=("$place $first"); done
done <src/layers.txt

status=0

# The module of a path under src/: its folder's, or the module that names the file.
module_of() {
  local path=$1 stem=${1%.*} best='' best_length=0 entry place
  for entry in "${places[@]}"; do
    place=${entry% *}
    if [[ ($place == */ && $path == "$place"* && ${#place} -gt $best_length) ||
      ($place != */ && $stem == "$place") ]]; then
      best=${entry#* }
      best_length=${#place}
    fi
  done
  echo "$best"
}

# Every module each module stands on, directly or through others, as " a b c ".
declare -A below_of=()
for module in "${!stands_on[@]}"; do
  seen=' '
  read -ra queue <<<"${stands_on[$module]}"
  while ((${#queue[@]} > 0)); do
    next=${queue[0]}
    queue=("${queue[@]:1}")
    [[ $seen == *" $next "* ]] && continue
    seen+="$next "
    if [[ -z ${stands_on[$next]+listed} ]]; then
      echo "src/layers.txt: $module stands on $next, which is not listed" >&2
      status=1
      continue
    fi
    read -ra more <<<"${stands_on[$next]}"
    queue+=("${more[@]}")
  done
  if [[ $seen == *" $module "* ]]; then
    echo "src/layers.txt: $module stands on itself through others (a circle)" >&2
    status=1
  fi
  below_of[$module]=$seen
done

# Whether `target` is among the headers a "refuses" line keeps from `file`.
refusal_of() {
  local file=$1 target=$2 folder header
  for folder in "${!refused[@]}"; do
    [[ $file == "$folder"* ]] || continue
    for header in ${refused[$folder]}; do
      if [[ ($header == */ && $target == "$header"*) || ${target%.*} == "$header" ]]; then
        echo "$folder refuses $header"
        return
      fi
    done
  done
}

while IFS= read -r file; do
  path=${file#src/}
  from=$(module_of "$path")
  if [[ -z $from ]]; then
    echo "$file: in no module of src/layers.txt" >&2
    status=1
    continue
  fi
  while IFS= read -r target; do
    [[ -e src/$target ]] || continue # a system or library header
    to=$(module_of "$target")
    if [[ $to != "$from" && ${below_of[$from]} != *" $to "* ]]; then
      echo "$file: includes $target ($from does not stand on ${to:-an unlisted module})" >&2
      status=1
    fi
    refusal=$(refusal_of "$path" "$target")
    if [[ -n $refusal ]]; then
      echo "$file: includes $target ($refusal)" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.cpp' -o -name '*.hpp' | sort)

if ((status == 0)); then echo "layers: every include runs down the house"; fi
exit $status
