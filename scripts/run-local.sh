#!/usr/bin/env bash
# Installs what is missing, builds, and runs the service in the foreground on a
# self-contained local setup: a private RabbitMQ broker on loopback and the service on
# 127.0.0.1:9100 with this machine allowed. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target plumo-exporter deploy_tree

work=$(mktemp -d /tmp/plumo-demo-XXXXXX)
amqp_port=${PLUMO_DEMO_AMQP_PORT:-5699}
listen=${PLUMO_DEMO_LISTEN:-127.0.0.1:9100}

cleanup() {
  trap - EXIT INT TERM
  [[ -n ${service_pid:-} ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  bash "$root/scripts/rabbitmq.sh" stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
  echo "demo stopped; nothing left running"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/broker"
cat >"$work/definitions.json" <<'JSON'
{"users":[{"name":"demo","password":"demo-password","tags":"administrator"}],
 "vhosts":[{"name":"plumo"}],
 "permissions":[{"user":"demo","vhost":"plumo","configure":".*","write":".*","read":".*"}]}
JSON
echo "starting a private broker on 127.0.0.1:$amqp_port ..."
bash scripts/rabbitmq.sh start "$work/broker" "$amqp_port" $((amqp_port + 20000)) \
  $((amqp_port + 1)) "$work/definitions.json"

cat <<MSG

plumo-exporter is starting (log: $root/build/deploy/logs/exporter.log)
  metrics:   curl http://$listen/metrics
  h2c:       curl --http2-prior-knowledge http://$listen/metrics
  documents: amqp-get -u amqp://demo:demo-password@127.0.0.1:$amqp_port/plumo -q exporter
Press Ctrl-C to stop.

MSG
cd build/deploy/bin
./plumo-exporter --listen_addr "$listen" --allow_addr 127.0.0.1 \
  --amqp_user demo --amqp_passwd demo-password --amqp_port "$amqp_port" --amqp_vhost plumo \
  --amqp_retry_max 10 --amqp_retry_interval 3 --libvirt_ticker 3 &
service_pid=$!
wait "$service_pid"
