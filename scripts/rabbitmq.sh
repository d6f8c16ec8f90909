#!/usr/bin/env bash
# A private RabbitMQ broker for tests and the local demo: everything it writes lives under one
# directory, it listens on 127.0.0.1 only, and it is stopped by the PIDs recorded at start
# (never by process name), together with its own epmd.
#
#   rabbitmq.sh start DIR AMQP_PORT DIST_PORT EPMD_PORT DEFINITIONS_JSON [WAIT_SECONDS
#                     [TLS_PORT CA_PEM CERT_PEM KEY_PEM]]
#       Starts the broker with the users, vhosts, permissions (and queues) of the definitions
#       file and returns once it accepts AMQP connections, or fails after WAIT_SECONDS (60).
#       With TLS_PORT it also takes AMQP over TLS there, shows CERT_PEM (with KEY_PEM) and
#       admits only clients whose certificate chains to CA_PEM.
#   rabbitmq.sh stop DIR         Stops the broker and its epmd; a no-op when nothing runs.
#   rabbitmq.sh pid DIR          Prints the broker's PID (to freeze it with SIGSTOP, say).
#   rabbitmq.sh ctl DIR ARGS...  Runs rabbitmqctl ARGS against the private broker.
set -euo pipefail
# shellcheck source=scripts/lib/rabbitmq.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/rabbitmq.sh"

die() {
  echo "rabbitmq.sh: $*" >&2
  exit 1
}

usage() {
  sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# The environment shared by the server and rabbitmqctl; written at start, read by the others.
write_env() {
  local dir=$1 amqp_port=$2 dist_port=$3 epmd_port=$4
  rabbit_env "$dir/home" "plumo$amqp_port@localhost" 127.0.0.1 "$amqp_port" "$dist_port" \
    "$epmd_port" "$dir" "$dir/enabled_plugins" >"$dir/env"
}

cmd_start() {
  (($# == 5 || $# == 6 || $# == 10)) || usage
  local dir=$1 amqp_port=$2 dist_port=$3 epmd_port=$4 definitions=$5 wait=${6:-60}
  local tls_port=${7:-} tls_files=("${@:8}")
  [[ -d "$dir" ]] || die "no such directory: $dir"
  [[ -r "$definitions" ]] || die "cannot read definitions file: $definitions"
  for p in "$amqp_port" "$dist_port" "$epmd_port" ${tls_port:+"$tls_port"}; do
    is_port "$p" || die "not a port: $p"
  done
  local f tls_paths=()
  for f in "${tls_files[@]}"; do
    [[ -r "$f" ]] || die "cannot read TLS file: $f"
    tls_paths+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
  done
  [[ "$wait" =~ ^[0-9]+$ ]] || die "not a number of seconds: $wait"
  dir=$(cd "$dir" && pwd)
  definitions=$(cd "$(dirname "$definitions")" && pwd)/$(basename "$definitions")
  pid_alive "$(read_pid "$dir/broker.pid")" && die "a broker already runs from $dir"

  mkdir -p "$dir/home" "$dir/mnesia" "$dir/log"
  write_env "$dir" "$amqp_port" "$dist_port" "$epmd_port"
  echo '[].' >"$dir/enabled_plugins"
  cat >"$dir/rabbitmq.conf" <<EOF
load_definitions = $definitions
listeners.tcp.default = 127.0.0.1:$amqp_port
EOF
  if [[ -n $tls_port ]]; then
    cat >>"$dir/rabbitmq.conf" <<EOF
listeners.ssl.default = 127.0.0.1:$tls_port
ssl_options.cacertfile = ${tls_paths[0]}
ssl_options.certfile = ${tls_paths[1]}
ssl_options.keyfile = ${tls_paths[2]}
ssl_options.verify = verify_peer
ssl_options.fail_if_no_peer_cert = true
EOF
  fi
  # shellcheck source=/dev/null
  source "$dir/env"

  # Our own epmd, started in the foreground of a background job so its PID is known, in a
  # session of its own: a terminal that hangs up must not end it under a running broker, which
  # would then start another epmd (`epmd -daemon`) on its own, out of our sight.
  setsid epmd -port "$epmd_port" -address 127.0.0.1 >"$dir/log/epmd.out" 2>&1 &
  echo $! >"$dir/epmd.pid"
  wait_for_port "$epmd_port" 5 "$(read_pid "$dir/epmd.pid")" ||
    die "epmd did not start: $(cat "$dir/log/epmd.out")"

  # The server script stays as the parent of the Erlang VM; the VM writes its own PID to
  # RABBITMQ_PID_FILE once it runs.
  "$RABBIT_BIN/rabbitmq-server" >"$dir/log/server.out" 2>&1 </dev/null &
  echo $! >"$dir/broker.pid"
  local pid
  pid=$(read_pid "$dir/broker.pid")
  for ((i = 0; i < wait * 10; i++)); do
    if port_answers "$amqp_port" && { [[ -z $tls_port ]] || port_answers "$tls_port"; } &&
      grep -q "Server startup complete" "$dir/log/rabbit.log" 2>/dev/null &&
      [[ -n "$(read_pid "$dir/rabbit.pid")" ]]; then
      return 0
    fi
    if ! pid_alive "$pid"; then
      tail -n 20 "$dir/log/server.out" >&2 || true
      cmd_stop "$dir"
      die "the broker exited during start-up (logs in $dir/log)"
    fi
    sleep 0.1
  done
  cmd_stop "$dir"
  die "the broker was not ready within $wait s (logs in $dir/log)"
}

# The Erlang VM: from its PID file, or while it has not written one yet, the child of the
# recorded server script.
vm_pid() {
  local pid
  pid=$(read_pid "$1/rabbit.pid")
  if [[ -z "$pid" ]]; then
    local parent
    parent=$(read_pid "$1/broker.pid")
    [[ -n "$parent" ]] && pid=$(ps -o pid= --ppid "$parent" | tr -dc '0-9\n' | head -n 1)
  fi
  echo "$pid"
}

# The broker's epmd port, as the last start wrote it down.
epmd_port_of() { # DIR
  sed -n 's/^export ERL_EPMD_PORT=//p' "$1/env" 2>/dev/null || true
}

cmd_stop() {
  (($# == 1)) || usage
  local dir=$1
  [[ -d "$dir" ]] || return 0
  stop_pid "$(vm_pid "$dir")" 15
  stop_pid "$(read_pid "$dir/broker.pid")" 3
  stop_pid "$(read_pid "$dir/epmd.pid")" 3
  # An epmd the broker started itself, when ours went away before it, holds our port still.
  local port pid
  port=$(epmd_port_of "$dir")
  for pid in ${port:+$(listener_pids "$port")}; do
    if [[ $(cat "/proc/$pid/comm" 2>/dev/null) == epmd ]]; then stop_pid "$pid" 3; fi
  done
  rm -f "$dir/broker.pid" "$dir/epmd.pid" "$dir/rabbit.pid"
}

cmd_pid() {
  (($# == 1)) || usage
  local pid
  pid=$(vm_pid "$1")
  pid_alive "$pid" || die "no broker runs from $1"
  echo "$pid"
}

cmd_ctl() {
  (($# >= 2)) || usage
  local dir=$1
  shift
  [[ -f "$dir/env" ]] || die "no broker was started from $dir"
  # shellcheck source=/dev/null
  source "$dir/env"
  exec "$RABBIT_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"
}

(($# >= 1)) || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  pid) cmd_pid "$@" ;;
  ctl) cmd_ctl "$@" ;;
  *) usage ;;
esac
