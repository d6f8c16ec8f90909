#!/usr/bin/env bash
# The local demo: installs what is missing, builds, and runs the service in the foreground on
# a whole hypervisor host made of real parts on this machine (see scripts/e2e-world.sh): a
# private libvirtd with a running guest whose traffic grows every second, a paused guest and
# a virtual router played by an sshd in a network namespace whose static-NAT counters grow; a
# private broker; the host helper (NICs from the reference helper, contrib/vm_helper as built)
# and the SSH key at the service's fixed paths inside a private mount namespace; and a
# Prometheus server on loopback that scrapes the service every second with the packaged alert
# rules (contrib/prometheus-alerts.yml). Nothing crosses the network in clear: a throw-away CA
# signs the certificates, the service serves HTTPS with basic auth (its web configuration
# file), Prometheus scrapes it so, and the service publishes to the broker over TLS with a
# client certificate. Run it as root. However it ends (Ctrl-C, its terminal closed, SIGTERM,
# its output piped into a program that is gone), it stops everything it started and leaves
# nothing behind; a demo killed outright (SIGKILL) cannot, and the next run stops what it left.
#
# Ports can be moved with PLUMO_DEMO_LISTEN (127.0.0.1:10177), PLUMO_DEMO_AMQP_PORT (5699; the
# broker's TLS port is the next one), PLUMO_DEMO_LIBVIRT_PORT (16599) and
# PLUMO_DEMO_PROMETHEUS_PORT (9190); PLUMO_DEMO_BUILD_DIR (build) is the build directory,
# relative to the repository or absolute. PLUMO_DEMO_PREBUILT=1 takes the build directory as
# it is (its deploy/ tree and tests/plumo-guest): nothing is installed or built.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

listen=${PLUMO_DEMO_LISTEN:-127.0.0.1:10177}
amqp_port=${PLUMO_DEMO_AMQP_PORT:-5699}
libvirt_port=${PLUMO_DEMO_LIBVIRT_PORT:-16599}
prometheus_port=${PLUMO_DEMO_PROMETHEUS_PORT:-9190}
world=$root/scripts/e2e-world.sh
build=${PLUMO_DEMO_BUILD_DIR:-build}
[[ $build == /* ]] || build=$root/$build
# shellcheck source=scripts/lib/net.sh
source "$root/scripts/lib/net.sh"

[ "$(id -u)" -eq 0 ] || {
  echo "run-local.sh: run it as root (it starts libvirtd and creates namespaces)" >&2
  exit 1
}

# Each demo keeps its world in a directory /tmp/plumo-demo-*, with the PID and start time of
# its script in demo.pid. Whether the script of the demo in DIR still runs; "no" also when it
# has not written demo.pid (yet).
demo_running() { # DIR
  local pid start
  [ -f "$1/demo.pid" ] && read -r pid start <"$1/demo.pid" && pid_is "$pid" "$start"
}

# A demo whose script is gone (killed outright, with no chance to clean up) has left its
# world running, and holds the ports this one needs: stop what it started.
stop_orphaned_demos() {
  local dir left
  for dir in /tmp/plumo-demo-*; do
    if [ ! -f "$dir/demo.pid" ] || demo_running "$dir"; then continue; fi
    echo "a previous demo's script is gone; stopping what it left in $dir ..."
    bash "$world" down "$dir/host" || true
    if left=$(bash "$world" leftovers "$dir/host" 2>&1); then
      rm -rf "$dir"
    else
      echo "run-local.sh: could not stop everything the previous demo left:" >&2
      echo "$left" >&2
      exit 1
    fi
  done
}

# Says what holds a port when it is not an orphaned demo: a running demo, or the directory of
# one that this script cannot tell apart from a demo just starting (it has no demo.pid).
explain_port_in_use() { # PORT
  local dir pid
  echo "run-local.sh: port $1 is in use; see the PLUMO_DEMO_* settings at the top" >&2
  for dir in /tmp/plumo-demo-*; do
    [ -d "$dir" ] || continue
    if demo_running "$dir"; then
      read -r pid _ <"$dir/demo.pid"
      echo "  the demo of $dir runs (PID $pid): Ctrl-C in its terminal or kill $pid stops it" >&2
    else
      echo "  $dir was left by an earlier demo; to stop what it started:" >&2
      echo "    bash $world down $dir/host && rm -rf $dir" >&2
    fi
  done
}

stop_orphaned_demos
amqps_port=$((amqp_port + 2))
for port in "${listen##*:}" "$amqp_port" $((amqp_port + 1)) "$amqps_port" $((amqp_port + 20000)) \
  "$libvirt_port" "$prometheus_port"; do
  if port_answers "$port"; then
    explain_port_in_use "$port"
    exit 1
  fi
done

if [ "${PLUMO_DEMO_PREBUILT:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" --target plumo-exporter deploy_tree plumo-guest vm_helper
fi
# The host's script defines the guests and sends them frames with the tests' guest program.
export PLUMO_GUEST_TOOL=$build/tests/plumo-guest

# Percent-encodes $1 for a URL's query.
url_encode() {
  local text=$1 out="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c=${text:i:1}
    case $c in
      [A-Za-z0-9._~-]) out+=$c ;;
      *) printf -v c '%%%02X' "'$c" && out+=$c ;;
    esac
  done
  echo "$out"
}

work=$(mktemp -d /tmp/plumo-demo-XXXXXX)
demo_start=$(pid_start_time $$)
echo "$$ $demo_start" >"$work/demo.pid"

# One line of the clean-up's report. The terminal may be closed, or the pipe the output goes
# through may have lost its reader (Ctrl-C ends `| tee` too): the line is lost then, not the
# clean-up.
# shellcheck disable=SC2317 # run by the clean-up below
say() {
  printf '%s\n' "$@" 2>/dev/null || true
}

# shellcheck disable=SC2317 # run by the EXIT trap below
cleanup() {
  # Nothing cuts the clean-up short: not a second Ctrl-C, not the terminal closing, not a
  # write into a pipe that nobody reads.
  trap '' INT TERM HUP PIPE
  trap - EXIT
  set +e
  say "" "stopping the demo ..."
  # Ending the service's namespace ends the service and whatever it started. The traffic
  # loop ends after its current second. Both are reaped here, so that bash does not report
  # them as killed.
  if [ -n "${service_pid:-}" ]; then
    kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  if [ -n "${traffic_pid:-}" ]; then
    kill -TERM "$traffic_pid" 2>/dev/null
    wait "$traffic_pid" 2>/dev/null
  fi
  # The world script's output is taken here and passed on, so that nothing it writes can fail
  # for want of a reader.
  local out left
  out=$(bash "$world" down "$work/host" 2>&1 </dev/null)
  [ -z "$out" ] || say "$out" >&2
  if left=$(bash "$world" leftovers "$work/host" 2>&1 </dev/null); then
    rm -rf "$work"
    say "demo stopped; nothing left running"
  else
    say "left behind (see $work):" "$left" >&2
  fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

# The demo host: i-web01 runs (its first NIC also has static NAT behind r-vr01), i-db02 is
# paused, s-1-VM is an appliance the service leaves alone.
cat >"$work/snat.sh" <<'SH'
#!/bin/sh
# Static-NAT counters of a busy router: they grow with the time since it started.
up=$(($(date +%s) - $(cat /root/started)))
echo "02:00:4c:5e:30:01 $((up * 1500 + 4096)) $((up * 900 + 2048))"
SH
{
  echo "reference-helper $build/contrib/vm_helper"
  echo "domain i-web01 running 02:00:4c:5e:30:01/a 02:00:4c:5e:30:02/b"
  echo "domain i-db02 paused 02:00:4c:5e:30:03/c"
  echo "domain r-vr01 paused 0e:00:a9:fe:30:01/r"
  echo "router r-vr01 1 snat.sh"
  echo "domain s-1-VM defined"
} >"$work/world.conf"

echo "bringing up the demo host (libvirtd, guests, router, broker) ..."
bash "$world" up "$work/host" "$work/world.conf" "$libvirt_port" "$libvirt_port" \
  "$amqp_port" $((amqp_port + 20000)) $((amqp_port + 1)) "$amqps_port"
libvirt_uri="qemu+tcp://root@127.0.0.1:$libvirt_port/system"
amqp_uri=$(cat "$work/host/amqp.uri")
tls=$work/host/tls

# Traffic: every second a burst of frames into the running guest's first NIC.
# It ends by itself when the script is gone, even when that had no chance to stop it.
(
  while sleep 1 && pid_is $$ "$demo_start"; do
    bash "$world" frames "pe${libvirt_port}a" 02:00:4c:5e:30:01 $((RANDOM % 20 + 5)) 600 ||
      true
  done
) </dev/null >/dev/null 2>&1 &
traffic_pid=$!

log=$build/deploy/logs/exporter.log
lines_before=0
[ ! -f "$log" ] || lines_before=$(wc -l <"$log")
# The reference helper asks this libvirtd; the service itself reads no environment.
# Lean collection, as the packaged unit runs it: the helper asked only about what changed.
LIBVIRT_DEFAULT_URI=$libvirt_uri bash "$world" exporter "$work/host" "$build/deploy" \
  --listen_addr "$listen" --allow_addr 127.0.0.1 --web_config_file "$tls/web.yml" \
  --amqp_user plumo --amqp_passwd plumo-secret --amqp_port "$amqps_port" --amqp_vhost plumo \
  --amqp_tls_ca_file "$tls/ca.pem" --amqp_tls_cert_file "$tls/exporter.pem" \
  --amqp_tls_key_file "$tls/exporter.key" \
  --amqp_retry_max 10 --amqp_retry_interval 3 --libvirt_ticker 3 \
  --libvirt_driver qemu+tcp --libvirt_port "$libvirt_port" --collection lean &
service_pid=$!
for ((i = 0; i < 100; i++)); do
  tail -n +"$((lines_before + 1))" "$log" 2>/dev/null | grep -q "Listening on https://" && break
  pid_alive "$service_pid" || break
  sleep 0.1
done

# Prometheus scrapes the service and evaluates the packaged alert rules; its data stays in the
# demo's directory and it is stopped with the rest.
bash "$world" prometheus "$work/host" "$prometheus_port" "$listen" \
  "$root/contrib/prometheus-alerts.yml"
# Debian's Prometheus serves its web UI under /classic.
prometheus_url="http://127.0.0.1:$prometheus_port/classic"
graph="$prometheus_url/graph?"
n=0
for expr in 'plumo_bridge_traffic_transmit_bytes_total' \
  'timestamp(plumo_collection_last_pass_timestamp_seconds) - plumo_collection_last_pass_timestamp_seconds' \
  'plumo_collection_last_pass_duration_seconds'; do
  graph+="g$n.expr=$(url_encode "$expr")&g$n.tab=0&g$n.range_input=15m&"
  n=$((n + 1))
done

cat <<MSG

plumo-exporter is running (log: $log)
  metrics:    curl -s --cacert $tls/ca.pem -u prometheus:$(cat "$tls/scrape.password") https://$listen/metrics | grep plumo_
  over HTTP/2 the same with --http2; without -u the answer is 401, over http:// a 400
  a document: amqp-get -u $amqp_uri -q exporter
  the host:   virsh -c $libvirt_uri list --all
The service serves HTTPS with basic auth ($tls/web.yml, a throw-away CA in $tls) and
publishes to the broker over TLS (port $amqps_port) with a client certificate; the first pass
runs 3 s after the broker connection is up, then one every 3 s.

Prometheus scrapes it every second:
  graph of the tenant traffic, the age of the last pass and its duration:
    ${graph%&}
  its target, scraped over HTTPS with basic auth (up = 1):
    $prometheus_url/targets
  alerts (the packaged rules):
    $prometheus_url/alerts
Freeze the host's libvirtd and PlumoCollectionStale goes pending within about 30 s (firing a
minute later) while the age of the last pass grows; thaw it and passes resume:
  bash $world libvirtd freeze $work/host
  bash $world libvirtd thaw $work/host

Press Ctrl-C to stop; everything started here is stopped with it (also when this terminal
is closed).

MSG
status=0
wait "$service_pid" || status=$?
echo "plumo-exporter ended with status $status"
exit "$status"
