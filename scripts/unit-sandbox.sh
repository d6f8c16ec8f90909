#!/bin/bash
# Runs a command confined as the packaged systemd unit confines the service, on this machine
# and without systemd, for the tests. Two layers:
#   1. the host: directories of the test bound at the host's fixed paths (/opt, /root,
#      /run/libvirt ...) in private mount and PID namespaces, as e2e-world.sh does for the
#      service, and a /proc mounted again with the options the unit asks for;
#   2. the unit: bwrap with the arguments the caller derived from the unit's directives.
#
#   unit-sandbox.sh [--host SRC DEST]... [--proc DIR OPTIONS] [--umask MASK] -- BWRAP_ARGS...
#
#   --host SRC DEST     the host's DEST is the directory SRC (DEST is made as an empty mount
#                       point when missing, as libvirtd.sh makes its own)
#   --proc DIR OPTIONS  a procfs with OPTIONS (e.g. hidepid=invisible; "" for none) at DIR,
#                       for BWRAP_ARGS to bind at /proc. It belongs to the new PID namespace,
#                       so it shows the command's processes only.
#   --umask MASK        the file mode creation mask the command starts with
#
# Ending this process with SIGKILL ends everything it started: its PID namespace goes with it.
set -euo pipefail

usage() {
  sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

if [ "${1:-}" != --inside ]; then
  exec unshare -m -p --fork --kill-child --propagation private -- bash "$0" --inside "$@"
fi
shift

while (($# > 0)); do
  case $1 in
    --host)
      (($# >= 3)) || usage
      [ -d "$3" ] || mkdir -p "$3"
      mount --bind "$2" "$3"
      shift 3
      ;;
    --proc)
      (($# >= 3)) || usage
      if [ -n "$3" ]; then
        mount -t proc -o "$3" proc "$2"
      else
        mount -t proc proc "$2"
      fi
      shift 3
      ;;
    --umask)
      (($# >= 2)) || usage
      umask "$2"
      shift 2
      ;;
    --)
      shift
      break
      ;;
    *) usage ;;
  esac
done
exec bwrap "$@"
