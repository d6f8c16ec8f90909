#!/usr/bin/env bash
# A fleet of hypervisor hosts publishing to a three-node RabbitMQ cluster, all on this machine,
# for the cluster test and the fleet benchmark. Nothing binds outside the network namespaces it
# creates, all named after ID:
#   - plumo-fleet-ID, the fabric: a bridge with 10.77.0.254 for the tools run there (the
#     tests' consumer and scrapes, Prometheus) and 10.77.0.1, .2 and .3 for the cluster's
#     nodes a, b and c (AMQP on port 5672 each);
#   - plumo-fleet-ID-N for host N (1 to HOSTS): eth0 at 10.77.0.(10+N) on that bridge;
#   - a private libvirtd (scripts/libvirtd.sh, in the fabric) that every host reaches as
#     qemu:///system, with GUESTS paused tenant guests of two NICs each, which the table helper
#     DIR/helper/vm_helper lists.
# Everything it starts is recorded under DIR and stopped by those PIDs.
#
#   rabbitmq-fleet.sh up DIR ID HOSTS GUESTS      the network and the libvirtd
#   rabbitmq-fleet.sh cluster DIR DEFINITIONS VHOST USER
#       the cluster (scripts/rabbitmq-cluster.sh) in the fabric, its data in DIR/cluster; VHOST
#       has the default queue type quorum
#   rabbitmq-fleet.sh exporter DIR N DEPLOY_DIR ARGS...
#       runs DEPLOY_DIR/bin/plumo-exporter ARGS in the foreground as host N: in its network
#       namespace, a UTS namespace of its own named host-N, and a mount namespace where
#       /run/libvirt is the fleet's libvirtd's and /opt/exporter/bin is DIR/helper; its
#       working directory is DIR/hosts/N/bin, its log DIR/hosts/N/logs/exporter.log
#   rabbitmq-fleet.sh run DIR COMMAND...          runs COMMAND in the fabric
#   rabbitmq-fleet.sh down DIR                    stops everything and removes the namespaces
#   rabbitmq-fleet.sh leftovers DIR               lists what is left; exit 1 if anything
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/lib/net.sh
source "$here/lib/net.sh"

SUBNET=10.77.0
LIBVIRT_PORT=16509 # the libvirtd's TCP port inside the fabric, for virsh

die() {
  echo "rabbitmq-fleet.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '14,25p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

fabric() { echo "plumo-fleet-$(cat "$1/id")"; }
host_ns() { echo "plumo-fleet-$(cat "$1/id")-$2"; }

record_pid() { # DIR PID WHAT
  local t
  t=$(pid_start_time "$2") || return 0
  echo "$2 $t $3" >>"$1/pids"
}

virsh_() { # DIR ARGS...
  local dir=$1
  shift
  ip netns exec "$(fabric "$dir")" setsid -w timeout 60 \
    virsh -q -c "qemu+tcp://root@127.0.0.1:$LIBVIRT_PORT/system" "$@"
}

# Tenant guests of two NICs each, paused (no CPU, real taps whose counters libvirt reads), and
# the helper's table of their NICs.
add_guests() { # DIR ID GUESTS
  local dir=$1 id=$2 g n name mac xml pids=() pid
  mkdir -p "$dir/guests" "$dir/helper/nics"
  for ((g = 1; g <= $3; g++)); do
    name=i-$g-VM
    xml="<domain type='qemu'><name>$name</name><memory unit='MiB'>32</memory>"
    xml+="<os><type arch='x86_64' machine='pc'>hvm</type></os><devices>"
    : >"$dir/helper/nics/$name"
    for n in 0 1; do
      mac=$(printf '02:77:%02x:%02x:%02x:%02x' $((id % 256)) $((g / 256)) $((g % 256)) "$n")
      xml+="<interface type='ethernet'><mac address='$mac'/>"
      xml+="<target dev='pf${id}g${g}n$n' managed='yes'/>"
      xml+="<model type='rtl8139'/><rom enabled='no'/></interface>"
      echo "pf${id}g${g}n$n $mac" >>"$dir/helper/nics/$name"
    done
    echo "$xml</devices></domain>" >"$dir/guests/$name.xml"
    virsh_ "$dir" define "$dir/guests/$name.xml" >/dev/null
    virsh_ "$dir" start --paused "$name" >/dev/null &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || die "a guest did not start"; done
}

write_helper() { # DIR
  mkdir -p "$1/helper/nics"
  cat >"$1/helper/vm_helper" <<'EOF'
#!/bin/bash
# The fleet's host helper: each tenant's NICs from the table beside it.
table=$(dirname "$0")/nics/$2
if [ "$1" = getNic ] && [ -f "$table" ]; then exec cat "$table"; fi
echo "no such domain: $2" >&2
exit 1
EOF
  chmod 755 "$1/helper/vm_helper"
}

cmd_up() {
  (($# == 4)) || usage
  local dir=$1 id=$2 hosts=$3 guests=$4 fab n ns
  [[ -d $dir ]] || die "no such directory: $dir"
  if ! [[ $id =~ ^[0-9]+$ ]] || ((id < 1 || id > 99999)); then die "ID must be 1-99999: $id"; fi
  if ! [[ $hosts =~ ^[0-9]+$ ]] || ((hosts < 1 || hosts > 200)); then die "HOSTS must be 1-200"; fi
  [[ $guests =~ ^[0-9]+$ ]] || die "GUESTS must be a number"
  dir=$(cd "$dir" && pwd)
  echo "$id" >"$dir/id"
  echo "$hosts" >"$dir/host_count"
  touch "$dir/pids"
  fab=$(fabric "$dir")
  ip netns list | grep -q "^$fab\b" && die "the namespace $fab exists already"
  ip netns add "$fab"
  ip -n "$fab" link set lo up
  ip -n "$fab" link add br0 type bridge
  ip -n "$fab" link set br0 up
  for n in 254 1 2 3; do ip -n "$fab" addr add "$SUBNET.$n/24" dev br0; done
  for ((n = 1; n <= hosts; n++)); do
    ns=$(host_ns "$dir" "$n")
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    ip -n "$fab" link add "h$n" type veth peer name eth0 netns "$ns"
    ip -n "$fab" link set "h$n" master br0 up
    ip -n "$ns" addr add "$SUBNET.$((10 + n))/24" dev eth0
    ip -n "$ns" link set eth0 up
    mkdir -p "$dir/hosts/$n/bin" "$dir/hosts/$n/logs"
  done
  write_helper "$dir"
  mkdir -p "$dir/libvirtd"
  ip netns exec "$fab" bash "$here/libvirtd.sh" start "$dir/libvirtd" "$LIBVIRT_PORT" ||
    die "the libvirtd did not start"
  record_pid "$dir" "$(cat "$dir/libvirtd/libvirtd.pid")" libvirtd
  add_guests "$dir" "$id" "$guests"
}

cmd_cluster() {
  (($# == 4)) || usage
  local dir
  dir=$(cd "$1" && pwd)
  [[ -f $dir/id ]] || die "no fleet is up in $dir"
  mkdir -p "$dir/cluster"
  bash "$here/rabbitmq-cluster.sh" start --netns "$(fabric "$dir")" "$dir/cluster" "$2" "$3" \
    "$4" 4369 "$SUBNET.1:5672:25672" "$SUBNET.2:5672:25673" "$SUBNET.3:5672:25674"
}

cmd_exporter() {
  (($# >= 3)) || usage
  local dir=$1 n=$2 deploy
  dir=$(cd "$dir" && pwd)
  deploy=$(cd "$3" && pwd)
  shift 3
  [[ -d $dir/hosts/$n ]] || die "no host $n in the fleet of $dir"
  [[ -x $deploy/bin/plumo-exporter ]] || die "no service in $deploy/bin"
  ln -sfn "$deploy/static" "$dir/hosts/$n/static"
  record_pid "$dir" $$ "exporter of host-$n"
  echo $$ >"$dir/hosts/$n/exporter.pid"
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  exec ip netns exec "$(host_ns "$dir" "$n")" unshare -u -m --propagation private -- bash -c '
        set -e
        dir=$1 n=$2 deploy=$3
        shift 3
        hostname "host-$n"
        mount --bind "$dir/libvirtd/run" /run/libvirt
        mount -t tmpfs -o mode=755 tmpfs /opt
        mkdir -p /opt/exporter/bin
        mount --bind "$dir/helper" /opt/exporter/bin
        cd "$dir/hosts/$n/bin"
        exec "$deploy/bin/plumo-exporter" "$@"
    ' bash "$dir" "$n" "$deploy" "$@"
}

cmd_run() {
  (($# >= 2)) || usage
  local dir=$1
  shift
  exec ip netns exec "$(fabric "$dir")" "$@"
}

cmd_down() {
  (($# == 1)) || usage
  local dir=$1 pid start what n hosts
  [[ -f $dir/id ]] || return 0
  # The exporters first, then the cluster they publish to, then the host under them.
  while read -r pid start what; do
    if [[ $what == exporter* ]] && pid_is "$pid" "$start"; then stop_pid "$pid" 5; fi
  done <"$dir/pids"
  [[ ! -d $dir/cluster ]] || bash "$here/rabbitmq-cluster.sh" stop "$dir/cluster" || true
  [[ ! -d $dir/libvirtd ]] || bash "$here/libvirtd.sh" stop "$dir/libvirtd" || true
  while read -r pid start what; do
    if pid_is "$pid" "$start"; then stop_pid "$pid" 5; fi
  done <"$dir/pids"
  hosts=$(cat "$dir/host_count" 2>/dev/null || echo 0)
  for ((n = 1; n <= hosts; n++)); do ip netns del "$(host_ns "$dir" "$n")" 2>/dev/null || true; done
  ip netns del "$(fabric "$dir")" 2>/dev/null || true
}

cmd_leftovers() {
  (($# == 1)) || usage
  local dir=$1 pid start what pid_file left=0
  [[ -f $dir/id ]] || return 0
  while read -r pid start what; do
    if pid_is "$pid" "$start"; then
      echo "process $pid ($what)"
      left=1
    fi
  done <"$dir/pids"
  for pid_file in "$dir"/cluster/epmd.pid "$dir"/cluster/*/rabbit.pid "$dir"/cluster/*/server.pid; do
    [[ -f $pid_file ]] || continue
    pid=$(tr -dc '0-9' <"$pid_file")
    if pid_alive "$pid"; then
      echo "process $pid (${pid_file#"$dir/"})"
      left=1
    fi
  done
  if ip netns list | awk -v p="plumo-fleet-$(cat "$dir/id")" '$1 == p || index($1, p "-") == 1 { found = 1; print "namespace " $1 } END { exit !found }'; then
    left=1
  fi
  return "$left"
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  up) cmd_up "$@" ;;
  cluster) cmd_cluster "$@" ;;
  exporter) cmd_exporter "$@" ;;
  run) cmd_run "$@" ;;
  down) cmd_down "$@" ;;
  leftovers) cmd_leftovers "$@" ;;
  *) usage ;;
esac
