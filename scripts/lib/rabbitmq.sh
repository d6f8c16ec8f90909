# The pieces of a private RabbitMQ node that the single broker and the cluster share. Sourced,
# not run.
# shellcheck shell=bash
# shellcheck source=scripts/lib/net.sh
source "$(dirname "${BASH_SOURCE[0]}")/net.sh"

# The server and rabbitmqctl without Debian's wrappers in /usr/sbin, which switch to the
# rabbitmq user and its HOME (another cookie, and logs it cannot write).
# shellcheck disable=SC2034 # for the scripts that source this
RABBIT_BIN=/usr/lib/rabbitmq/bin

is_port() {
  [[ "$1" =~ ^[0-9]+$ ]] && (("$1" > 0 && "$1" < 65536))
}

read_pid() {
  if [[ -f $1 ]]; then tr -dc '0-9' <"$1" || true; fi
}

# The environment of one node, shared by its server and rabbitmqctl: HOME holds the Erlang
# cookie; the node's data, log, PID file and configuration live under NODE_DIR.
rabbit_env() { # HOME NODENAME ADDRESS AMQP_PORT DIST_PORT EPMD_PORT NODE_DIR PLUGINS_FILE
  cat <<ENV
export HOME='$1'
export RABBITMQ_NODENAME='$2'
export RABBITMQ_NODE_IP_ADDRESS='$3'
export RABBITMQ_NODE_PORT=$4
export RABBITMQ_DIST_PORT=$5
export ERL_EPMD_ADDRESS=127.0.0.1
export ERL_EPMD_PORT=$6
export RABBITMQ_MNESIA_BASE='$7/mnesia'
export RABBITMQ_LOG_BASE='$7/log'
export RABBITMQ_LOGS='$7/log/rabbit.log'
export RABBITMQ_PID_FILE='$7/rabbit.pid'
export RABBITMQ_CONFIG_FILE='$7/rabbitmq.conf'
export RABBITMQ_ENABLED_PLUGINS_FILE='$8'
export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS='-kernel inet_dist_use_interface {127,0,0,1}'
ENV
}
