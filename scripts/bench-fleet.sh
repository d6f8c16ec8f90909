#!/usr/bin/env bash
# The fleet benchmark, run by `bash scripts/bench.sh fleet` once the service is built:
# K = 10 and 50 exporters, each a host of its own (network and UTS namespaces, its own host
# name, two paused tenant guests of two NICs on the fleet's libvirtd), publishing with
# --amqp_confirm to a three-node RabbitMQ cluster (scripts/rabbitmq-fleet.sh) and scraped over
# HTTPS with basic auth by one Prometheus that finds them through file-based discovery. For
# each K and repetition it measures, over a window of steady state:
#   - documents per second at the broker: the documents it acknowledged;
#   - the confirm round trip as the exporters see it (their last-confirm gauge, every sample
#     Prometheus took of every exporter);
#   - the broker's CPU per document, the three nodes together and the queue's leader alone,
#     less what the cluster uses idle;
#   - Prometheus's scrape durations, the series and bytes of a scrape, the document's size and
#     the exporters' own CPU.
# Figures go to build-bench/fleet.tsv ("KEY<TAB>VALUE", one a line); the report then writes
# the fleet section of bench/RESULTS.md from them, in place of the old one.
#
#   bench-fleet.sh run DEPLOY_DIR   measure, then write the section
#   bench-fleet.sh report           write the section again from build-bench/fleet.tsv
#
# PLUMO_BENCH_REPS (3) sets the repetitions, PLUMO_FLEET_WINDOW (40) the seconds of a window.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/lib/net.sh
source "$root/scripts/lib/net.sh"
figures=$root/build-bench/fleet.tsv
results=$root/bench/RESULTS.md
reps=${PLUMO_BENCH_REPS:-3}
window=${PLUMO_FLEET_WINDOW:-40}
sizes=(10 50)
guests=2  # tenant guests of each host, two NICs each
ticker=1  # seconds between passes: a document per host and second
scrape_interval=2
hz=$(getconf CLK_TCK)
FLEET_HEADING='## Fleet: exporters on a three-node RabbitMQ cluster, with publisher confirms'

# What the run started, for the traps.
work=""
prometheus_pid=""
fleet=(bash "$root/scripts/rabbitmq-fleet.sh")

log() { echo "bench-fleet: $*" >&2; }
die() {
  log "$*"
  exit 1
}
record() { # KEY VALUE
  if [[ -z ${2:-} ]]; then
    log "warning: no value for $1"
    return 0
  fi
  printf '%s\t%s\n' "$1" "$2" >>"$figures"
}
calc() { awk "BEGIN {printf \"%.${2:-2}f\", $1}" 2>/dev/null || true; }
# User + system CPU ticks of the processes given (their own, not their children's).
ticks() { # PID...
  local pid sum=0
  for pid in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$pid/stat"))); done
  echo "$sum"
}
# The quantiles of the numbers on standard input, one a line, as "P50 P90 P99 MAX".
quantiles() {
  sort -g | awk '{v[NR] = $1} END {
    if (NR == 0) exit 1
    q(0.5); q(0.9); q(0.99); printf "%s\n", v[NR] }
    function q(p,  i) { i = int(p * NR + 0.999999); if (i < 1) i = 1; printf "%s ", v[i] }'
}

run() {
  local deploy
  deploy=$(cd "${1:?the deploy tree}" && pwd)
  [[ -x $deploy/bin/plumo-exporter ]] || die "no service in $deploy/bin"
  local hosts=${sizes[-1]}
  work=$(mktemp -d /tmp/plumo-fleet-XXXXXX)
  chmod 755 "$work"
  # shellcheck disable=SC2317 # runs from the traps
  cleanup() {
    trap - EXIT INT TERM
    [[ -z $prometheus_pid ]] || stop_pid "$prometheus_pid" 5 || true
    "${fleet[@]}" down "$work/fleet" >/dev/null 2>&1 || true
    rm -rf "$work"
  }
  trap cleanup EXIT INT TERM
  mkdir -p "$work/fleet"
  rm -f "$figures"
  mkdir -p "$(dirname "$figures")"
  record reps "$reps"
  record window_s "$window"
  record ticker_s "$ticker"
  record scrape_interval_s "$scrape_interval"
  record guests "$guests"
  record nproc "$(nproc)"
  record cpu_model "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  record date "$(date -u '+%Y-%m-%d %H:%M UTC')"
  record uptime_start "$(uptime | sed 's/^ *//')"

  log "a fleet of $hosts hosts and a three-node cluster"
  "${fleet[@]}" up "$work/fleet" "$(($$ % 90000 + 1))" "$hosts" "$guests" >/dev/null
  cat >"$work/definitions.json" <<'JSON'
{"users":[{"name":"plumo","password":"plumo-secret","tags":"administrator"}],"vhosts":[{"name":"/"}]}
JSON
  "${fleet[@]}" cluster "$work/fleet" "$work/definitions.json" plumo plumo >/dev/null
  in_fabric() { "${fleet[@]}" run "$work/fleet" "$@"; }
  ctl() { bash "$root/scripts/rabbitmq-cluster.sh" ctl "$work/fleet/cluster" a "$@"; }
  local nodes=() node
  for node in a b c; do
    nodes+=("$(bash "$root/scripts/rabbitmq-cluster.sh" pid "$work/fleet/cluster" "$node")")
  done

  # HTTPS with basic auth on every exporter: one certificate naming every host's address.
  local tls=$work/tls sans="" n
  mkdir -p "$tls"
  for ((n = 1; n <= hosts; n++)); do sans+="${sans:+,}IP:10.77.0.$((10 + n))"; done
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj /CN=plumo-fleet-ca -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=host \
    -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
  printf 'extendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$sans" >"$tls/server.ext"
  openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem" 2>/dev/null
  head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$tls/scrape.password"
  cat >"$tls/web.yml" <<YAML
tls_server_config:
  cert_file: server.pem
  key_file: server.key
basic_auth_users:
  prometheus: $(mkpasswd -m bcrypt -R 10 --stdin <"$tls/scrape.password")
YAML

  # One Prometheus in the fabric, finding its targets in a file.
  mkdir -p "$work/prometheus/data"
  echo '[]' >"$work/prometheus/targets.json"
  cat >"$work/prometheus/prometheus.yml" <<YAML
global:
  scrape_interval: ${scrape_interval}s
  scrape_timeout: ${scrape_interval}s
scrape_configs:
  - job_name: plumo
    scheme: https
    tls_config: {ca_file: '$tls/ca.pem'}
    basic_auth: {username: prometheus, password_file: '$tls/scrape.password'}
    file_sd_configs:
      - files: ['$work/prometheus/targets.json']
YAML
  "${fleet[@]}" run "$work/fleet" prometheus --config.file="$work/prometheus/prometheus.yml" \
    --storage.tsdb.path="$work/prometheus/data" --web.listen-address=127.0.0.1:9090 \
    --enable-feature=extra-scrape-metrics </dev/null >"$work/prometheus/prometheus.log" 2>&1 &
  prometheus_pid=$!
  local i
  for ((i = 0; i < 300; i++)); do
    in_fabric curl -sf http://127.0.0.1:9090/-/ready >/dev/null 2>&1 && break
    sleep 0.1
  done
  query() { # PROMQL TIME -> every sample value of the result, one a line
    in_fabric curl -sf --get http://127.0.0.1:9090/api/v1/query --data-urlencode "query=$1" \
      --data-urlencode "time=$2" | jq -r '.data.result[] | (.values // [.value])[] | .[1]'
  }

  # What the cluster costs with nothing to do.
  log "the idle cluster, $window s"
  local before=() after=() t0 t1
  for i in 0 1 2; do before[i]=$(ticks "${nodes[i]}"); done
  t0=$EPOCHREALTIME
  sleep "$window"
  t1=$EPOCHREALTIME
  for i in 0 1 2; do after[i]=$(ticks "${nodes[i]}"); done
  local idle=()
  for i in 0 1 2; do idle[i]=$(calc "(${after[i]} - ${before[i]}) * 1000 / $hz / ($t1 - $t0)" 2); done
  record idle_broker_ms_per_s "$(calc "${idle[0]} + ${idle[1]} + ${idle[2]}" 1)"

  local k r exporters=() targets
  for k in "${sizes[@]}"; do
    log "$k exporters"
    record "k$k.uptime_start" "$(uptime | sed 's/^ *//')"
    exporters=()
    targets=""
    for ((n = 1; n <= k; n++)); do
      local list="" j
      # Host n starts with node n mod 3: the hosts spread over the nodes as operators spread them.
      for j in 0 1 2; do list+="${list:+,}10.77.0.$(((n + j) % 3 + 1))"; done
      "${fleet[@]}" exporter "$work/fleet" "$n" "$deploy" --listen_addr "10.77.0.$((10 + n)):9100" \
        --allow_addr 10.77.0.254 --web_config_file "$tls/web.yml" --amqp_user plumo \
        --amqp_passwd plumo-secret --amqp_vhost plumo --amqp_host "$list" --amqp_confirm \
        --amqp_connection_name "host-$n" --amqp_retry_max 1000 --amqp_retry_interval 5 \
        --libvirt_ticker "$ticker" >"$work/exporter-$n.out" 2>&1 &
      exporters+=($!)
      targets+="${targets:+,}\"10.77.0.$((10 + n)):9100\""
    done
    echo "[{\"targets\": [$targets]}]" >"$work/prometheus/targets.json.new"
    mv "$work/prometheus/targets.json.new" "$work/prometheus/targets.json"
    # Warm: every exporter connected and publishing, every target scraped.
    for ((i = 0; i < 600; i++)); do
      [[ $(query 'count(plumo_amqp_published_total > 0)' "$EPOCHREALTIME") == "$k" ]] && break
      sleep 0.5
    done
    [[ $(query 'count(plumo_amqp_published_total > 0)' "$EPOCHREALTIME") == "$k" ]] ||
      die "not every exporter publishes (see $work)"
    sleep $((2 * scrape_interval))

    for ((r = 0; r < reps; r++)); do
      local acked0 acked1 exp0 exp1 leader leader_at
      ctl purge_queue -p plumo exporter >/dev/null
      leader=$(ctl list_queues -q -p plumo name leader | awk '$1 == "exporter" {print $2}')
      leader_at=$(awk -v l="${leader%%@*}" 'BEGIN {print index("abc", l) - 1}')
      local cluster0 cluster1 lead0 lead1 docs seconds
      cluster0=$(ticks "${nodes[@]}") exp0=$(ticks "${exporters[@]}")
      lead0=$(ticks "${nodes[$leader_at]}")
      t0=$EPOCHREALTIME
      sleep "$window"
      t1=$EPOCHREALTIME
      cluster1=$(ticks "${nodes[@]}") exp1=$(ticks "${exporters[@]}")
      lead1=$(ticks "${nodes[$leader_at]}")
      seconds=$(calc "$t1 - $t0" 3)
      # What the broker acknowledged in the window, as the exporters counted it at Prometheus's
      # last scrapes before its start and its end. (The queue's own count moves in steps of its
      # statistics interval, 5 s.)
      acked0=$(query 'sum(plumo_amqp_published_total)' "$t0")
      acked1=$(query 'sum(plumo_amqp_published_total)' "$t1")
      docs=$(calc "$acked1 - $acked0" 0)
      record "k$k.docs_per_s" "$(calc "$docs / $seconds" 1)"
      # Each less what it used idle.
      record "k$k.broker_ms_per_doc" "$(calc "(($cluster1 - $cluster0) * 1000 / $hz - \
        (${idle[0]} + ${idle[1]} + ${idle[2]}) * $seconds) / $docs" 3)"
      record "k$k.leader_ms_per_doc" \
        "$(calc "(($lead1 - $lead0) * 1000 / $hz - ${idle[leader_at]} * $seconds) / $docs" 3)"
      record "k$k.exporter_ms_per_s" "$(calc "($exp1 - $exp0) * 1000 / $hz / $seconds / $k" 2)"
      read -r p50 p90 p99 max < <(query "plumo_amqp_last_confirm_duration_seconds[${window}s]" \
        "$t1" | awk '{print $1 * 1000}' | quantiles)
      record "k$k.confirm_p50_ms" "$p50"
      record "k$k.confirm_p90_ms" "$p90"
      record "k$k.confirm_p99_ms" "$p99"
      record "k$k.confirm_max_ms" "$max"
      read -r p50 p90 p99 max < <(query "scrape_duration_seconds{job=\"plumo\"}[${window}s]" \
        "$t1" | awk '{print $1 * 1000}' | quantiles)
      record "k$k.scrape_p50_ms" "$p50"
      record "k$k.scrape_p99_ms" "$p99"
      record "k$k.scrape_max_ms" "$max"
      record "k$k.publish_failures" "$(query 'sum(plumo_publish_amqp_failed_total) or vector(0)' "$t1")"
    done
    record "k$k.series_per_host" "$(query 'max(scrape_samples_scraped{job="plumo"})' "$EPOCHREALTIME")"
    record "k$k.scrape_bytes" "$(query 'max(scrape_body_size_bytes{job="plumo"})' "$EPOCHREALTIME")"
    record "k$k.scrape_gzip_bytes" "$(in_fabric curl -sf --compressed -o /dev/null \
      -w '%{size_download}' --cacert "$tls/ca.pem" -u "prometheus:$(cat "$tls/scrape.password")" \
      https://10.77.0.11:9100/metrics)"
    record "k$k.document_bytes" "$(in_fabric amqp-get -u amqp://plumo:plumo-secret@10.77.0.1/plumo \
      -q exporter | wc -c)"
    record "k$k.uptime_end" "$(uptime | sed 's/^ *//')"
    for n in "${exporters[@]}"; do stop_pid "$n" 5 || true; done
    echo '[]' >"$work/prometheus/targets.json"
  done
  record uptime_end "$(uptime | sed 's/^ *//')"
  log "figures in $figures"
  report
}

# The value recorded last for KEY in the figures.
fig_value() { awk -F'\t' -v k="$1" '$1 == k {v = $2} END {print v}' "$figures"; }
# The median of every value recorded for KEY, or MISSING.
median() {
  awk -F'\t' -v k="$1" '$1 == k {print $2}' "$figures" | sort -g |
    awk '{a[NR] = $1} END {if (NR == 0) print "MISSING"; else if (NR % 2) print a[(NR + 1) / 2];
      else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}

# The median of KEY with DIGITS decimals, or MISSING.
rounded() { # KEY DIGITS
  local v
  v=$(median "$1")
  if [[ $v == MISSING ]]; then echo MISSING; else calc "$v" "$2"; fi
}
# Several keys' medians, "a / b / c".
several() { # DIGITS KEY...
  local digits=$1 out="" key
  shift
  for key in "$@"; do out+="${out:+ / }$(rounded "$key" "$digits")"; done
  echo "$out"
}

section() {
  local k rows="" fleet_rows="" hosts
  for k in "${sizes[@]}"; do
    rows+="| $k | $(rounded "k$k.docs_per_s" 1) | $(several 1 "k$k.confirm_p50_ms" "k$k.confirm_p90_ms" "k$k.confirm_p99_ms" "k$k.confirm_max_ms") | $(rounded "k$k.broker_ms_per_doc" 2) | $(rounded "k$k.leader_ms_per_doc" 2) | $(several 1 "k$k.scrape_p50_ms" "k$k.scrape_p99_ms" "k$k.scrape_max_ms") | $(rounded "k$k.exporter_ms_per_s" 1) | $(median "k$k.publish_failures") |"$'\n'
  done
  local k_big=${sizes[-1]}
  local series bytes gzip doc broker leader
  series=$(median "k$k_big.series_per_host") bytes=$(median "k$k_big.scrape_bytes")
  gzip=$(median "k$k_big.scrape_gzip_bytes") doc=$(median "k$k_big.document_bytes")
  broker=$(rounded "k$k_big.broker_ms_per_doc" 2) leader=$(rounded "k$k_big.leader_ms_per_doc" 2)
  for hosts in 100 500 1000 5000; do
    fleet_rows+="| $hosts | $(calc "$hosts / 3" 0) | $(calc "$hosts / 3 * $doc / 1024" 0) | $(calc "$hosts / 3 * $broker / 1000" 2) | $(calc "$hosts * $series" 0) | $(calc "$hosts / 15 * $gzip / 1024" 0) |"$'\n'
  done
  cat <<EOF
$FLEET_HEADING

Measured on $(fig_value date), $(fig_value cpu_model), $(fig_value nproc) CPUs, by \`bash scripts/bench.sh fleet\`
(\`scripts/bench-fleet.sh\`). Other builds and benchmarks ran on the machine meanwhile, so the
figures are rough; \`uptime\` said at the start \`$(fig_value uptime_start)\`, at the end
\`$(fig_value uptime_end)\`.

K exporters (the real binary), each a host of its own (network and UTS namespaces, host name
host-N), publish with \`--amqp_confirm\` to a three-node cluster of Debian's RabbitMQ 3.10
(\`scripts/rabbitmq-fleet.sh\`: all on one bridge in a namespace of its own; the vhost's
default queue type quorum, so \`exporter\` is a quorum queue on the three nodes). Each host is
small: $(fig_value guests) paused tenant guests of two NICs on the fleet's libvirtd, which every host
reads (one libvirtd for all; each host has its own host name, helper and log), a pass every
$(fig_value ticker_s) s. Host N lists the nodes starting with node N mod 3. One Prometheus 2.42 scrapes
them every $(fig_value scrape_interval_s) s over HTTPS with basic auth, finding them through a file (\`file_sd_configs\`).
Medians of $(fig_value reps) windows of $(fig_value window_s) s each; the queue is emptied before each, and
nobody consumes it.

- documents/s: the documents the broker acknowledged in the window (the exporters' counts);
- confirm round trip: from the publish to the broker's acknowledgement, as the exporters see it
  (\`plumo_amqp_last_confirm_duration_seconds\`, every sample Prometheus took of every exporter
  in the window): p50 / p90 / p99 / max;
- broker CPU per document: the three nodes' user + system time over the window, less what the
  idle cluster used ($(fig_value idle_broker_ms_per_s) ms per second), per document; the quorum queue's
  leader node alone beside it, less its own idle share;
- scrape: Prometheus's \`scrape_duration_seconds\` of every target, p50 / p99 / max;
- exporter CPU: each exporter's own user + system time per second (passes, publishing with
  confirms, HTTPS scrapes).

| K | documents/s | confirm ms p50 / p90 / p99 / max | broker CPU ms per document | leader node ms per document | scrape ms p50 / p99 / max | exporter CPU ms/s | failed publishes |
|---|---|---|---|---|---|---|---|
${rows}
Per host ($k_big hosts): $series series a scrape, $bytes bytes a scrape ($gzip with gzip, as
Prometheus asks), $doc bytes a document.

What a fleet costs at the defaults (a pass every 3 s, Prometheus every 15 s), from the figures
of $k_big hosts: documents arrive at hosts / 3 a second; the cluster spends the broker CPU per
document on each; Prometheus keeps hosts x series; the scrapes bring hosts / 15 gzip pages a
second.

| hosts | documents/s | KiB/s into the queue | broker CPU (cores) | series in Prometheus | scrape KiB/s (gzip) |
|---|---|---|---|---|---|
${fleet_rows}
Where one queue stops being enough: a quorum queue is one Erlang process on its leader node,
and the leader's CPU per document ($leader ms, all of that node's work, its share of the hosts'
connections included) bounds it at about $(calc "1000 / $leader" 0) documents a second for one core, that is
$(calc "3000 / $leader" 0) hosts at a pass every 3 s. That is an extrapolation from $k_big hosts, not a measured
saturation: the leader's disk writes (every document is on disk before its acknowledgement)
may bind first, and the confirm round trip grows as the leader nears it. Beyond some thousands
of hosts, give groups of hosts queues of their own (a vhost each, whose leaders the cluster
spreads over its nodes).

EOF
}

# Puts the section in place of the old one, before the series churn section if there is one,
# else at the end; everything else in the file stays.
report() {
  [[ -r $figures ]] || die "no figures at $figures: run bash scripts/bench.sh fleet first"
  [[ -f $results ]] || die "$results must exist for the fleet section to go into it"
  local new
  new=$(mktemp)
  section >"$new.section"
  if grep -q MISSING "$new.section"; then
    rm -f "$new" "$new.section"
    die "figures are missing in $figures; $results stays as it was"
  fi
  awk -v heading="$FLEET_HEADING" -v section="$new.section" '
    function put() { if (!done) { while ((getline line < section) > 0) print line; done = 1 } }
    $0 == heading { put(); skip = 1; next }
    skip && /^## / { skip = 0 }
    !skip && /^## Series churn/ { put() }
    !skip { print }
    END { put() }' "$results" >"$new"
  mv "$new" "$results"
  rm -f "$new.section"
  log "wrote the fleet section of $results"
}

case ${1:-} in
  run) run "${2:-}" ;;
  report) report ;;
  *)
    sed -n '18,21p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
    ;;
esac
