#!/bin/bash
# A private OpenSSH server for tests and the demo, kept entirely in one directory.
#
#   sshd.sh start DIR ADDR PORT [CONFIG_LINE ...]
#   sshd.sh stop DIR
#
# start writes DIR/sshd_config (extra CONFIG_LINEs such as "PubkeyAcceptedAlgorithms +ssh-rsa"
# are appended), creates an ed25519 host key in DIR unless one is there, and runs sshd in the
# foreground of a private mount namespace, so that its /run/sshd never touches the host and
# root's home is DIR/home: no ~/.bashrc of the machine slows down remote commands, and files
# put there (a router's /root/get_static_nat_traffic) are what remote commands see under
# /root. Logins use DIR/authorized_keys, which the caller writes.
# It returns once sshd listens on ADDR:PORT (its log DIR/sshd.log says so) or fails after
# SSHD_READY_TIMEOUT seconds (default 10). The PID is recorded in DIR/sshd.pid.
# Run it under "ip netns exec NS" to play a virtual router inside a network namespace.
#
# stop ends the recorded process (SIGTERM, then SIGKILL after 5 s), frozen or not.
set -euo pipefail
# shellcheck source=scripts/lib/proc.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/proc.sh"

usage() {
  echo "usage: $0 start DIR ADDR PORT [CONFIG_LINE ...] | stop DIR" >&2
  exit 2
}

start() {
  [ $# -ge 3 ] || usage
  local dir addr port
  dir=$(realpath "$1") addr=$2 port=$3
  shift 3
  mkdir -p "$dir"
  if [ -e "$dir/sshd.pid" ] && pid_alive "$(cat "$dir/sshd.pid")"; then
    echo "sshd already running in $dir" >&2
    exit 1
  fi
  [ -e "$dir/ssh_host_ed25519_key" ] ||
    ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/ssh_host_ed25519_key"
  touch "$dir/authorized_keys"
  mkdir -p "$dir/home"
  {
    echo "ListenAddress $addr"
    echo "Port $port"
    echo "HostKey $dir/ssh_host_ed25519_key"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "PidFile $dir/sshd.pid"
    echo "PermitRootLogin prohibit-password"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    echo "UsePAM no"
    echo "StrictModes no"
    echo "PrintMotd no"
    echo "UseDNS no"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$dir/sshd_config"
  rm -f "$dir/sshd.pid"
  : >"$dir/sshd.log"

  # unshare execs (no fork) and sh execs sshd, so $! is sshd's own PID.
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  unshare -m --propagation private -- sh -c '
        set -e
        mount -t tmpfs -o mode=755 tmpfs /run
        mkdir -m 755 /run/sshd
        mount --bind "$1/home" /root
        exec /usr/sbin/sshd -D -e -f "$1/sshd_config"
    ' sh "$dir" </dev/null >>"$dir/sshd.log" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/sshd.pid"

  local deadline=$((SECONDS + ${SSHD_READY_TIMEOUT:-10}))
  until grep -q "Server listening on" "$dir/sshd.log"; do
    if ! pid_alive "$pid" || [ "$SECONDS" -ge "$deadline" ]; then
      kill -KILL "$pid" 2>/dev/null || true
      echo "sshd did not start; its log:" >&2
      cat "$dir/sshd.log" >&2
      exit 1
    fi
    sleep 0.05
  done
  # sshd rewrites the PID file with the same PID once it listens.
  echo "$pid" >"$dir/sshd.pid"
}

stop() {
  [ $# -eq 1 ] || usage
  local dir=$1 pid
  [ -e "$dir/sshd.pid" ] || return 0
  pid=$(cat "$dir/sshd.pid")
  stop_pid "$pid" 5
  rm -f "$dir/sshd.pid"
}

case "${1:-}" in
  start)
    shift
    start "$@"
    ;;
  stop)
    shift
    stop "$@"
    ;;
  *) usage ;;
esac
