#!/bin/bash
# The host helper of the end-to-end tests and the local demo, installed as
# /opt/exporter/bin/vm_helper. It answers from tables beside it that e2e-world.sh writes:
#   getNic NAME            -> nics/NAME (one "device mac" line per NIC)
#   getLinkLocalAddr NAME  -> lla/NAME
# fail/NAME makes every call for NAME fail with that text on standard error; hang/NAME makes
# it hang (for ten minutes at most). Every call is appended to calls.log.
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
[ -e "$dir/hang/$name" ] && exec sleep 600
if [ -e "$dir/fail/$name" ]; then
    cat "$dir/fail/$name" >&2
    exit 1
fi
if [ ! -e "$dir/$table/$name" ]; then
    echo "no such VM: $name" >&2
    exit 1
fi
cat "$dir/$table/$name"
