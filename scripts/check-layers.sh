#!/usr/bin/env bash
# Fails when an #include in src/ runs against the layering of the house:
#   util <- base (logging, options, panic, allocator, host name) <- metrics <- errors
#   <- pkg/* <- collector,   and   http (the transport) <- api (routes and pages),
# with main.cpp on top. A module may include itself and the layers below it only.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer of a path under src/.
layer_of() {
  case "$1" in
    util/*) echo util ;;
    metrics/*) echo metrics ;;
    errors/*) echo errors ;;
    pkg/ssh/*) echo pkg/ssh ;;
    pkg/amqp/*) echo pkg/amqp ;;
    pkg/libvirt/*) echo pkg/libvirt ;;
    collector/*) echo collector ;;
    http/*) echo http ;;
    api/*) echo api ;;
    main.cpp) echo main ;;
    */*) echo unknown ;;
    *) echo base ;;
  esac
}

# What each layer may include besides itself.
declare -A allowed=(
  [util]=""
  [base]="util"
  [metrics]="util base"
  [errors]="util base metrics"
  ["pkg/ssh"]="util base metrics errors"
  ["pkg/amqp"]="util base metrics errors"
  ["pkg/libvirt"]="util base metrics errors pkg/ssh"
  [collector]="util base metrics errors pkg/ssh pkg/amqp pkg/libvirt"
  [http]="util base"
  [api]="util base metrics errors http"
  [main]="util base metrics errors pkg/ssh pkg/amqp pkg/libvirt collector http api"
)

status=0
while IFS= read -r file; do
  from=$(layer_of "${file#src/}")
  if [[ $from == unknown ]]; then
    echo "$file: in no known layer" >&2
    status=1
    continue
  fi
  while IFS= read -r target; do
    [[ -e src/$target ]] || continue # a system or library header
    to=$(layer_of "$target")
    if [[ $to != "$from" && " ${allowed[$from]} " != *" $to "* ]]; then
      echo "$file: includes $target ($from may not include $to)" >&2
      status=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -name '*.cpp' -o -name '*.hpp' | sort)

if ((status == 0)); then echo "layers: every include runs down the house"; fi
exit $status
