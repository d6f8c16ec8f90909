#!/usr/bin/env bash
# A private RabbitMQ cluster of three nodes of Debian's rabbitmq-server on this machine, for the
# cluster test and the fleet benchmark. Each node listens on an address and port of its own,
# with a distribution port of its own; the three share one Erlang cookie and one epmd, and are
# joined with `rabbitmqctl join_cluster`. Everything they write lives under one directory;
# they are stopped by the PIDs recorded at start (never by process name).
#
#   rabbitmq-cluster.sh start [--netns NS] DIR DEFINITIONS_JSON VHOST USER EPMD_PORT
#                       ADDRESS:AMQP_PORT:DIST_PORT ADDRESS:AMQP_PORT:DIST_PORT
#                       ADDRESS:AMQP_PORT:DIST_PORT
#       Starts the nodes a, b and c (in the network namespace NS when given, else here),
#       with the users, vhosts and permissions of the definitions file, joins b and c to a,
#       and adds VHOST with the default queue type quorum, all rights on it for USER. Returns
#       once the three run as one cluster, or fails (stopping what it started) within a few
#       minutes.
#   rabbitmq-cluster.sh stop DIR          Stops every node and the epmd; a no-op when nothing runs.
#   rabbitmq-cluster.sh kill DIR NODE     SIGKILLs the Erlang VM of NODE (a, b or c).
#   rabbitmq-cluster.sh restart DIR NODE  Starts NODE again after a kill, on its data; returns
#                                         once it runs in the cluster again.
#   rabbitmq-cluster.sh pid DIR NODE      Prints the PID of NODE's Erlang VM.
#   rabbitmq-cluster.sh ctl DIR NODE ARGS...   Runs rabbitmqctl ARGS against NODE.
set -euo pipefail
# shellcheck source=scripts/lib/rabbitmq.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/rabbitmq.sh"

NODES=(a b c)

die() {
  echo "rabbitmq-cluster.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '8,21p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# IN_NS: what runs a command in the cluster's network namespace, as recorded at start.
IN_NS=()
load_netns() { # DIR
  local ns
  ns=$(cat "$1/netns" 2>/dev/null || true)
  IN_NS=()
  if [[ -n $ns ]]; then IN_NS=(ip netns exec "$ns"); fi
}

# Whether something accepts on ADDRESS:PORT, seen from the cluster's namespace.
answers() { # ADDRESS PORT
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  "${IN_NS[@]}" bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$1" "$2" 2>/dev/null
}

# The environment of one node, shared by the server and rabbitmqctl.
write_env() { # DIR NODE ADDRESS AMQP_PORT DIST_PORT EPMD_PORT
  local dir=$1 node=$2 ndir=$1/$2
  mkdir -p "$ndir/mnesia" "$ndir/log"
  rabbit_env "$dir/home" "$node@localhost" "$3" "$4" "$5" "$6" "$ndir" "$dir/enabled_plugins" \
    >"$ndir/env"
  echo "$3 $4" >"$ndir/listener"
}

# Starts NODE's server in the background; its log starts afresh, so that readiness is that of
# this start.
launch() { # DIR NODE
  local ndir=$1/$2
  [[ -f $ndir/log/rabbit.log ]] && mv "$ndir/log/rabbit.log" "$ndir/log/rabbit.log.prev"
  rm -f "$ndir/rabbit.pid"
  # The server script stays as the parent of the Erlang VM, which writes its own PID to
  # RABBITMQ_PID_FILE once it runs.
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  "${IN_NS[@]}" bash -c 'source "$0/env"; exec "$1/rabbitmq-server"' "$ndir" "$RABBIT_BIN" \
    >"$ndir/log/server.out" 2>&1 </dev/null &
  echo $! >"$ndir/server.pid"
}

# Waits until NODE's server says it started and its AMQP port answers; fails when it exits or
# WAIT seconds pass.
await_node() { # DIR NODE WAIT
  local ndir=$1/$2 address port i
  read -r address port <"$ndir/listener"
  for ((i = 0; i < $3 * 10; i++)); do
    if grep -q "Server startup complete" "$ndir/log/rabbit.log" 2>/dev/null &&
      [[ -n "$(read_pid "$ndir/rabbit.pid")" ]] && answers "$address" "$port"; then
      return 0
    fi
    if ! pid_alive "$(read_pid "$ndir/server.pid")"; then
      tail -n 20 "$ndir/log/server.out" >&2 || true
      echo "rabbitmq-cluster.sh: node $2 exited during start-up (logs in $ndir/log)" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "rabbitmq-cluster.sh: node $2 was not ready within $3 s (logs in $ndir/log)" >&2
  return 1
}

ctl() { # DIR NODE ARGS...
  local ndir=$1/$2
  [[ -f $ndir/env ]] || die "no node $2 was started from $1"
  shift 2
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  "${IN_NS[@]}" bash -c 'source "$0/env"; exec "$1/rabbitmqctl" -n "$RABBITMQ_NODENAME" "${@:2}"' \
    "$ndir" "$RABBIT_BIN" "$@"
}

cmd_start() {
  local ns=""
  if [[ ${1:-} == --netns ]]; then
    ns=${2:?}
    shift 2
  fi
  (($# == 8)) || usage
  local dir=$1 definitions=$2 vhost=$3 user=$4 epmd_port=$5
  local endpoints=("$6" "$7" "$8")
  [[ -d $dir ]] || die "no such directory: $dir"
  [[ -r $definitions ]] || die "cannot read definitions file: $definitions"
  is_port "$epmd_port" || die "not a port: $epmd_port"
  dir=$(cd "$dir" && pwd)
  definitions=$(cd "$(dirname "$definitions")" && pwd)/$(basename "$definitions")
  pid_alive "$(read_pid "$dir/epmd.pid")" && die "a cluster already runs from $dir"
  echo "$ns" >"$dir/netns"
  load_netns "$dir"
  # Epmd and the distribution listen on the namespace's loopback.
  if [[ -n $ns ]]; then ip -n "$ns" link set lo up; fi

  # One cookie for every node and for rabbitmqctl, in the HOME they share.
  mkdir -p "$dir/home"
  head -c 30 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' >"$dir/home/.erlang.cookie"
  chmod 400 "$dir/home/.erlang.cookie"
  echo '[].' >"$dir/enabled_plugins"

  local i node address amqp_port dist_port
  for i in 0 1 2; do
    node=${NODES[$i]}
    IFS=: read -r address amqp_port dist_port <<<"${endpoints[$i]}"
    if ! is_port "$amqp_port" || ! is_port "$dist_port"; then
      die "not ADDRESS:AMQP_PORT:DIST_PORT: ${endpoints[$i]}"
    fi
    write_env "$dir" "$node" "$address" "$amqp_port" "$dist_port" "$epmd_port"
    {
      echo "listeners.tcp.default = $address:$amqp_port"
      # The first node brings the users and vhosts; the others take them when they join.
      [[ $node == a ]] && echo "load_definitions = $definitions"
    } >"$dir/$node/rabbitmq.conf"
  done

  # Our own epmd, in a session of its own, so that a terminal hanging up does not end it under
  # the nodes (which would then start one of their own, out of our sight).
  "${IN_NS[@]}" setsid epmd -port "$epmd_port" -address 127.0.0.1 >"$dir/epmd.out" 2>&1 &
  echo $! >"$dir/epmd.pid"
  for ((i = 0; i < 50; i++)); do
    answers 127.0.0.1 "$epmd_port" && break
    pid_alive "$(read_pid "$dir/epmd.pid")" || break
    sleep 0.1
  done
  answers 127.0.0.1 "$epmd_port" || {
    cmd_stop "$dir"
    die "epmd did not start: $(cat "$dir/epmd.out")"
  }

  for node in "${NODES[@]}"; do launch "$dir" "$node"; done
  for node in "${NODES[@]}"; do
    await_node "$dir" "$node" 180 || {
      cmd_stop "$dir"
      die "the cluster did not start"
    }
  done
  for node in b c; do
    if ! { ctl "$dir" "$node" stop_app && ctl "$dir" "$node" join_cluster a@localhost &&
      ctl "$dir" "$node" start_app; } >>"$dir/join.out" 2>&1; then
      cat "$dir/join.out" >&2
      cmd_stop "$dir"
      die "node $node could not join the cluster"
    fi
  done
  if ! { ctl "$dir" a await_online_nodes 3 --timeout 120 &&
    ctl "$dir" a add_vhost "$vhost" --default-queue-type quorum &&
    ctl "$dir" a set_permissions -p "$vhost" "$user" '.*' '.*' '.*'; } >>"$dir/join.out" 2>&1; then
    cat "$dir/join.out" >&2
    cmd_stop "$dir"
    die "the cluster did not form"
  fi
}

node_dir() { # DIR NODE
  [[ " ${NODES[*]} " == *" $2 "* ]] || die "no such node: $2 (a, b or c)"
  [[ -f $1/$2/env ]] || die "no cluster was started from $1"
  echo "$1/$2"
}

# The commands that name a started cluster run in its namespace.
if (($# >= 2)) && [[ $1 != start && -f $2/netns ]]; then load_netns "$2"; fi

# The PID of NODE's running Erlang VM; fails when it does not run.
running_vm() { # DIR NODE
  local pid
  pid=$(read_pid "$(node_dir "$@")/rabbit.pid")
  pid_alive "$pid" || die "node $2 does not run"
  echo "$pid"
}

cmd_kill() {
  (($# == 2)) || usage
  local pid
  pid=$(running_vm "$@")
  kill -KILL "$pid"
  wait_pid_gone "$pid" 10
  stop_pid "$(read_pid "$1/$2/server.pid")" 5
}

cmd_restart() {
  (($# == 2)) || usage
  local ndir
  ndir=$(node_dir "$@")
  pid_alive "$(read_pid "$ndir/rabbit.pid")" && die "node $2 runs already"
  launch "$1" "$2"
  await_node "$1" "$2" 180
  ctl "$1" "$2" await_online_nodes 3 --timeout 120 >/dev/null
}

cmd_stop() {
  (($# == 1)) || usage
  local dir=$1 node
  [[ -d $dir ]] || return 0
  for node in "${NODES[@]}"; do
    [[ -d $dir/$node ]] || continue
    stop_pid "$(read_pid "$dir/$node/rabbit.pid")" 15
    stop_pid "$(read_pid "$dir/$node/server.pid")" 3
    rm -f "$dir/$node/rabbit.pid" "$dir/$node/server.pid"
  done
  stop_pid "$(read_pid "$dir/epmd.pid")" 3
  rm -f "$dir/epmd.pid"
}

cmd_pid() {
  (($# == 2)) || usage
  running_vm "$@"
}

cmd_ctl() {
  (($# >= 3)) || usage
  local dir=$1 node=$2
  node_dir "$dir" "$node" >/dev/null
  shift 2
  ctl "$dir" "$node" "$@"
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  kill) cmd_kill "$@" ;;
  restart) cmd_restart "$@" ;;
  pid) cmd_pid "$@" ;;
  ctl) cmd_ctl "$@" ;;
  *) usage ;;
esac
