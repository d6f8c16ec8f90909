#!/bin/bash
# A private libvirtd (QEMU driver) for tests and the local demo, reachable only as
#   qemu+tcp://root@127.0.0.1:PORT/system
# It runs in a mount namespace of its own, with every libvirt directory bound from DIR, so it
# neither sees nor touches the host's libvirt state. Guests run as root without security
# drivers or cgroups. Everything it starts is stopped by the PIDs recorded under DIR.
#
#   libvirtd.sh start DIR PORT   start (or restart on the same DIR) and wait for the port
#   libvirtd.sh kill DIR         SIGKILL the daemon only; its guests keep running
#   libvirtd.sh freeze DIR       SIGSTOP the daemon: its sockets still accept, nothing answers
#   libvirtd.sh thaw DIR         SIGCONT the daemon
#   libvirtd.sh stop DIR         stop the daemon (frozen or not), then the guests it started
set -euo pipefail
# shellcheck source=scripts/lib/net.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/net.sh"

usage() {
  echo "usage: $0 start DIR PORT | kill DIR | freeze DIR | thaw DIR | stop DIR" >&2
  exit 2
}

# The QEMU driver refuses to start without these accounts; the copies carry them.
ensure_account() { # FILE LINE
  local name=${2%%:*}
  grep -q "^${name}:" "$1" || echo "$2" >>"$1"
}

write_config() {
  local dir=$1 port=$2
  mkdir -p "$dir"/{etc,lib,log,cache,run}
  cp /etc/libvirt/libvirt.conf /etc/libvirt/libvirt-admin.conf "$dir/etc/" 2>/dev/null || true
  cat >"$dir/etc/libvirtd.conf" <<CONF
listen_tcp = 1
listen_tls = 0
listen_addr = "127.0.0.1"
tcp_port = "$port"
auth_tcp = "none"
auth_unix_rw = "none"
log_outputs = "3:file:/var/log/libvirt/libvirtd.log"
CONF
  cat >"$dir/etc/qemu.conf" <<CONF
user = "root"
group = "root"
dynamic_ownership = 0
remember_owner = 0
security_driver = "none"
stdio_handler = "file"
cgroup_controllers = [ ]
namespaces = [ ]
CONF
  cp /etc/passwd "$dir/passwd"
  cp /etc/group "$dir/group"
  ensure_account "$dir/passwd" "libvirt-qemu:x:64055:64055:Libvirt Qemu:/var/lib/libvirt:/usr/sbin/nologin"
  ensure_account "$dir/group" "libvirt-qemu:x:64055:"
  ensure_account "$dir/group" "kvm:x:64056:"
  ensure_account "$dir/group" "libvirt:x:64057:"
}

daemon_pid() {
  cat "$1/libvirtd.pid" 2>/dev/null || true
}

start() {
  local dir port pid
  dir=$(realpath -m "$1")
  port=$2
  if pid_alive "$(daemon_pid "$dir")"; then
    echo "libvirtd already running for $dir" >&2
    exit 1
  fi
  write_config "$dir" "$port"
  # Mount points for the bind mounts; empty directories where the packages would put theirs.
  mkdir -p /var/lib/libvirt /var/log/libvirt /var/cache/libvirt /run/libvirt
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  unshare -m --propagation private sh -c '
        d=$1
        mount --bind "$d/etc" /etc/libvirt
        mount --bind "$d/lib" /var/lib/libvirt
        mount --bind "$d/log" /var/log/libvirt
        mount --bind "$d/cache" /var/cache/libvirt
        mount --bind "$d/run" /run/libvirt
        mount --bind "$d/passwd" /etc/passwd
        mount --bind "$d/group" /etc/group
        exec libvirtd --listen --pid-file "$d/run/libvirtd-self.pid"
    ' sh "$dir" </dev/null >>"$dir/libvirtd.out" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/libvirtd.pid"
  if ! wait_for_port "$port" 60 "$pid"; then
    echo "libvirtd did not come up on port $port; its output:" >&2
    tail -n 20 "$dir/libvirtd.out" >&2 || true
    kill -KILL "$pid" 2>/dev/null || true
    exit 1
  fi
}

kill_daemon() { # DIR KILL|TERM
  local pid
  pid=$(daemon_pid "$1")
  if [ "$2" = KILL ]; then
    pid_alive "$pid" || return 0
    kill -KILL "$pid" 2>/dev/null || true
    wait_pid_gone "$pid" 10
  else
    stop_pid "$pid" 10
  fi
}

# The guests, by the PID files the daemon wrote for them; a PID that now belongs to another
# program is left alone.
stop_guests() {
  local f pid
  for f in "$1"/run/qemu/*.pid; do
    [ -e "$f" ] || continue
    pid=$(cat "$f" 2>/dev/null || true)
    if pid_alive "$pid" && grep -q qemu "/proc/$pid/cmdline" 2>/dev/null; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done
}

[ $# -ge 2 ] || usage
case $1 in
  start)
    [ $# -eq 3 ] || usage
    start "$2" "$3"
    ;;
  kill)
    kill_daemon "$(realpath -m "$2")" KILL
    ;;
  freeze | thaw)
    pid=$(daemon_pid "$(realpath -m "$2")")
    pid_alive "$pid" || {
      echo "no libvirtd running for $2" >&2
      exit 1
    }
    if [ "$1" = freeze ]; then kill -STOP "$pid"; else kill -CONT "$pid"; fi
    ;;
  stop)
    dir=$(realpath -m "$2")
    kill_daemon "$dir" TERM
    stop_guests "$dir"
    ;;
  *) usage ;;
esac
