#!/bin/bash
# The host helper of the end-to-end tests and the local demo, installed as
# /opt/exporter/bin/vm_helper. It answers from tables beside it that e2e-world.sh writes:
#   getNic NAME            -> nics/NAME (one "device mac" line per NIC)
#   getLinkLocalAddr NAME  -> lla/NAME
# fail/NAME makes every call for NAME fail with that text on standard error; hang/NAME makes
# it hang (for ten minutes at most; its PIDs go to hang/NAME.pids). Every call is appended to
# calls.log. With an executable "reference" beside it, getNic is passed on to that.
set -u
dir=$(dirname "$0")
verb=${1:-} name=${2:-}
echo "$verb $name" >>"$dir/calls.log"
case $name in
  "" | *[!A-Za-z0-9._-]*)
    echo "not a VM name: $name" >&2
    exit 2
    ;;
esac
case $verb in
  getNic) table=nics ;;
  getLinkLocalAddr) table=lla ;;
  *)
    echo "unknown verb: $verb" >&2
    exit 2
    ;;
esac
if [ -e "$dir/hang/$name" ]; then
  # The PID as the machine sees it (this procfs is the host's), so a test can tell whether
  # the caller ended the hung helper.
  read -r pid _ </proc/self/stat
  echo "$pid" >>"$dir/hang/$name.pids"
  exec sleep 600
fi
if [ -e "$dir/fail/$name" ]; then
  cat "$dir/fail/$name" >&2
  exit 1
fi
# A reference helper beside it, when there is one, lists the NICs as a real host would.
[ "$verb" = getNic ] && [ -x "$dir/reference" ] && exec "$dir/reference" "$verb" "$name"
if [ ! -e "$dir/$table/$name" ]; then
  echo "no such VM: $name" >&2
  exit 1
fi
cat "$dir/$table/$name"
