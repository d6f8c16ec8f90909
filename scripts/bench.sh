#!/usr/bin/env bash
# Measures the benchmarks, side by side with their references in one run, and writes every
# figure to build-bench/results.tsv; scripts/bench-report.sh then writes bench/RESULTS.md from it
# (this script runs it at the end):
#   1. exposition encoding: our encoder against prometheus-cpp's TextSerializer (20,000 series)
#   2. scraping 20,000 series, plain and gzip: our transport and handlers against
#      prometheus-libvirt-exporter and against encoding the page at every scrape
#   3. small-page HTTP limit: the service against nginx (HTTP/1.1 with wrk, h2c with h2load,
#      HTTPS kept alive and with a new connection per request, 4,000 half-open TLS handshakes
#      from outsiders), on all CPUs and on two of them (taskset)
#   4. collection passes over 50, 200 and 1,000 tenant VMs against their helper-call floor,
#      asking one question at a time and side by side, and passes whose routers blackhole SSH
#   5. resident set at idle and with 20,000 series against prometheus-libvirt-exporter
#   6. HTTPS: scrapes of 20,000 series with and without basic auth (measured with section 2)
# Everything runs on loopback from one temp dir and is stopped by its recorded PID at the end.
# PLUMO_BENCH_REPS (3, at least 1) sets the repetitions; the report takes medians.
#   bash scripts/bench.sh        all six, RESULTS.md written afresh
#   bash scripts/bench.sh pass   section 4 alone, put in place of the old one in RESULTS.md
#   bash scripts/bench.sh churn  the series churn alone (10,000 VMs come and go, with and without
#                                --forget_gone_after), its section at the end of RESULTS.md
#   bash scripts/bench.sh http   section 3 alone, put in place of the old one in RESULTS.md
#   bash scripts/bench.sh fleet  10 and 50 exporters on a three-node RabbitMQ cluster with
#                                publisher confirms, scraped by one Prometheus over HTTPS
#                                (scripts/bench-fleet.sh), its section of RESULTS.md
#   bash scripts/bench.sh operate  the service in operation on a real libvirtd beside Debian's
#                                prometheus-libvirt-exporter (scripts/bench-operate.sh), the
#                                headline of RESULTS.md; about 35 minutes
#
# results.tsv holds one figure a line, "KEY<TAB>VALUE"; a key measured once per repetition
# appears once per repetition. A figure that could not be read is left out (with a warning),
# and the report then stops on it; so is a load run that got any answer but a 2xx, since its
# figures would not be those of the pages.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/lib/net.sh
source "$root/scripts/lib/net.sh"
reps=${PLUMO_BENCH_REPS:-3}
build=$root/build-bench
results=$build/results.tsv
only=${1:-all}
case $only in
  all | pass | churn | http | fleet | operate) ;;
  *)
    echo "usage: $0 [pass|churn|http|fleet|operate]" >&2
    exit 2
    ;;
esac
[[ $reps =~ ^[1-9][0-9]*$ ]] || {
  echo "bench.sh: PLUMO_BENCH_REPS must be a whole number >= 1, not '$reps'" >&2
  exit 2
}

bash scripts/install-deps.sh
if [[ $only == all || $only == http ]]; then
  # Benchmark-only peers and load generators, installed the same idempotent way.
  bench_packages=(wrk nginx)
  [[ $only == http ]] || bench_packages+=(prometheus-libvirt-exporter)
  missing=()
  for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
      --no-install-recommends "${missing[@]}"
  fi
  targets=(bench_encode bench_server bench_pass plumo-exporter deploy_tree)
  [[ $only == all ]] || targets=(bench_server plumo-exporter deploy_tree)
elif [[ $only == fleet ]]; then
  # The fleet reads Prometheus's answers with jq; the service is the packaged binary.
  dpkg-query -W -f='${Status}' jq 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
      --no-install-recommends jq
  targets=(plumo-exporter deploy_tree)
elif [[ $only == operate ]]; then
  dpkg-query -W -f='${Status}' prometheus-libvirt-exporter 2>/dev/null | grep -q 'install ok installed' ||
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
      --no-install-recommends prometheus-libvirt-exporter
  targets=(plumo-exporter deploy_tree vm_helper bench_operate bench_guest)
else
  targets=(bench_pass bench_churn deploy_tree)
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLUMO_BENCH=ON -DPLUMO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null
[[ $only != fleet ]] || exec bash "$root/scripts/bench-fleet.sh" run "$build/deploy"

work=$(mktemp -d /tmp/plumo-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    stop_pid "$pid" 5 || true
    wait "$pid" 2>/dev/null || true
  done
  bash "$root/scripts/rabbitmq.sh" stop "$work/broker" >/dev/null 2>&1 || true
  # The operate section's host, whatever state it was left in.
  [[ ! -e $work/world/id ]] || bash "$root/scripts/e2e-world.sh" down "$work/world" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
log() { echo "bench: $*" >&2; }

# ---- helpers ------------------------------------------------------------------------------
# One figure to results.tsv; an empty one is reported and left out.
record() { # KEY VALUE
  if [[ -z ${2:-} ]]; then
    log "warning: no value for $1"
    return 0
  fi
  printf '%s\t%s\n' "$1" "$2" >>"$results"
}
wait_port() { # PORT SECONDS
  wait_for_port "$1" "$2" || {
    log "nothing answers on port $1"
    return 1
  }
}
hz=$(getconf CLK_TCK)
# The CPU time of the processes given, all threads, as "NANOSECONDS TICKS": the run time the
# scheduler counted for each of their threads (/proc/PID/task/TID/schedstat), and user + system
# time from /proc/PID/stat, which is the same time (threads that ended included) in clock
# ticks: too coarse for a few hundred scrapes of a tenth of a millisecond.
cpu_sample() { # PID...
  local ns=0 ticks=0 pid
  for pid in "$@"; do
    ticks=$((ticks + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
    ns=$((ns + $(cat "/proc/$pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}')))
  done
  echo "$ns $ticks"
}
# The CPU ms between two samples of the same processes: the threads' run time, or the ticks'
# (with a warning) when a thread ended in between and the two disagree by more than the ticks'
# resolution.
cpu_ms() { # BEFORE AFTER PROCESSES
  local ns0 t0 ns1 t1 ms tick_ms
  read -r ns0 t0 <<<"$1"
  read -r ns1 t1 <<<"$2"
  ms=$(calc "($ns1 - $ns0) / 1e6" 3)
  tick_ms=$(calc "($t1 - $t0) * 1000 / $hz" 3)
  if awk -v a="$ms" -v b="$tick_ms" -v slack="$(calc "2 * $3 * 1000 / $hz" 3)" \
    'BEGIN {d = a - b; if (d < 0) d = -d; exit !(d > slack + 0.05 * b)}'; then
    log "warning: threads' run time $ms ms against $tick_ms ms in ticks; the ticks count"
    ms=$tick_ms
  fi
  echo "$ms"
}
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# The resident set of PID now: all of it, its own (anonymous) part and its proportional share.
record_memory() { # KEY_PREFIX PID
  record "$1.rss_kib" "$(status_kib "$2" VmRSS)"
  record "$1.anon_kib" "$(status_kib "$2" RssAnon)"
  record "$1.pss_kib" "$(awk '$1 == "Pss:" {print $2}' "/proc/$2/smaps_rollup")"
}
# Arithmetic on figures; nothing (and the figure left out) when one of them was not read.
calc() { awk "BEGIN {printf \"%.${2:-2}f\", $1}" 2>/dev/null || true; }
to_ms() { awk -v x="$1" 'BEGIN { if (x ~ /us$/) print x / 1000; else if (x ~ /ms$/) print x + 0;
  else if (x ~ /s$/) print x * 1000; else print x }'; }
# Where the load generators run: anywhere, but on the CPUs left to the servers in section 3.
load_on=()
wrk_run() { # URL SECONDS THREADS CONNECTIONS [wrk args] -> "requests p50_ms p99_ms"
  local out
  out=$("${load_on[@]}" wrk --latency -t"$3" -c"$4" -d"$2"s "${@:5}" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    log "warning: wrk $1: $(grep 'Non-2xx' <<<"$out" | tr -s ' ')"
    echo
    return 0
  fi
  echo "$(awk '/requests in/ {print $1}' <<<"$out") $(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")") $(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}
h2load_run() { # h2load ARGS... -> "succeeded mean_ms req_per_s"
  local out
  out=$("${load_on[@]}" h2load "$@")
  if ! grep -q '^status codes: [0-9]* 2xx, 0 3xx, 0 4xx, 0 5xx' <<<"$out"; then
    log "warning: h2load ${*: -1}: $(grep '^status codes' <<<"$out")"
    echo
    return 0
  fi
  echo "$(awk '/^requests:/ {print $8}' <<<"$out") $(to_ms "$(awk '/time for request:/ {print $6}' <<<"$out")") $(awk '/^finished in/ {print $4}' <<<"$out")"
}

rm -f "$results"
mkdir -p "$build"
record mode "$only"
record reps "$reps"
record nproc "$(nproc)"
record hz "$hz"

if [[ $only == operate ]]; then
  # shellcheck source=scripts/bench-operate.sh
  source "$root/scripts/bench-operate.sh"
fi

# ---- the world ----------------------------------------------------------------------------
mkdir -p "$work/deploy/bin" "$work/deploy/logs" "$work/broker" "$work/nginx/html"
[[ $only == http ]] || cp "$build/bench/bench_pass" "$work/deploy/bin/"
[[ $only != churn ]] || cp "$build/bench/bench_churn" "$work/deploy/bin/"
if [[ $only == all || $only == http ]]; then
  cp "$build/deploy/bin/plumo-exporter" "$build/bench/bench_server" "$work/deploy/bin/"
fi
cp -r "$build/deploy/static" "$work/deploy/"
helper=$root/bench/vm_helper
# The routers' SSH and the idle service's broker (nothing listens there), and the broker.
read -r closed_port amqp_port < <(free_ports 2)
cat >"$work/definitions.json" <<'JSON'
{"users":[{"name":"bench","password":"bench","tags":"administrator"}],
 "vhosts":[{"name":"plumo"}],
 "permissions":[{"user":"bench","vhost":"plumo","configure":".*","write":".*","read":".*"}]}
JSON
if [[ $only != http ]]; then
  log "starting a private broker"
  bash scripts/rabbitmq.sh start "$work/broker" "$amqp_port" $((amqp_port + 1)) \
    $((amqp_port + 2)) "$work/definitions.json" 120 >/dev/null
fi

fixture() { "$work/deploy/bin/bench_pass" fixture "$@"; }

# HTTPS, for sections 3 and 6: a throw-away CA and one server certificate for 127.0.0.1, both
# EC P-256, which nginx and ours serve alike; TLS 1.2 and 1.3 allowed on both. The web
# configuration file of TLS alone; section 6 adds one with a basic auth user.
pki=$work/pki
make_pki() {
  mkdir -p "$pki"
  local ec_key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
  openssl req -x509 "${ec_key[@]}" -days 2 -subj /CN=plumo-bench-ca -keyout "$pki/ca.key" \
    -out "$pki/ca.pem" 2>/dev/null
  openssl req "${ec_key[@]}" -subj /CN=127.0.0.1 -keyout "$pki/server.key" \
    -out "$pki/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$pki/server.ext"
  openssl x509 -req -in "$pki/server.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" \
    -CAcreateserial -days 2 -extfile "$pki/server.ext" -out "$pki/server.pem" 2>/dev/null
  record tls.key "$(openssl pkey -in "$pki/server.key" -noout -text | awk '/^ASN1 OID:/ {print $3}')"
  cat >"$work/web-tls.yml" <<EOF
tls_server_config:
  cert_file: $pki/server.pem
  key_file: $pki/server.key
  min_version: TLS12
  max_version: TLS13
EOF
}
https_curl() { curl -s --cacert "$pki/ca.pem" "$@"; }
# The TLS version, cipher and key exchange that a client with OpenSSL's defaults (as wrk and
# h2load have them) gets from 127.0.0.1:PORT.
record_tls_session() { # KEY_PREFIX PORT
  local out
  out=$(openssl s_client -connect "127.0.0.1:$2" -CAfile "$pki/ca.pem" -brief </dev/null 2>&1)
  record "$1.protocol" "$(awk -F': ' '$1 == "Protocol version" {print $2}' <<<"$out")"
  record "$1.cipher" "$(awk -F': ' '$1 == "Ciphersuite" {print $2}' <<<"$out")"
  record "$1.group" "$(awk -F': ' '$1 == "Server Temp Key" {print $2}' <<<"$out")"
  record "$1.verified" "$(awk -F': ' '$1 == "Verification" {print $2}' <<<"$out")"
}

# ---- 3. HTTP limit against nginx (the full run, or bench.sh http alone) --------------------
# The real service (collection idle: its broker is unreachable) and nginx serve the same page
# bytes, over TLS from the same certificate, in alternating rounds: first free to use every
# CPU, then both confined to CPUs 0 and 1 (taskset; the load generators run on the others), as
# on a 2-CPU host. PLUMO_BENCH_SERVICE names another build of the service to measure with the
# same harness (the commit before a change, say).
service_binary=${PLUMO_BENCH_SERVICE:-}
limit_seconds=5
half_open_count=4000
half_open_hold=4
# The resident sets of the processes given, added up, in KiB.
rss_sum() { # PID...
  local kib=0 pid
  for pid in "$@"; do kib=$((kib + $(status_kib "$pid" VmRSS))); done
  echo "$kib"
}
# nginx serving the page on three ports: HTTP/1.1, h2c and HTTPS, with WORKERS processes.
nginx_conf() { # WORKERS H1_PORT H2_PORT TLS_PORT
  cat <<EOF
user root;
worker_processes $1;
worker_rlimit_nofile 16384;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  server_tokens off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$2;
    root $work/nginx/html;
    location = / { try_files /root.html =404; }
  }
  server {
    listen 127.0.0.1:$3 http2;
    root $work/nginx/html;
    location = / { try_files /root.html =404; }
  }
  server {
    listen 127.0.0.1:$4 ssl;
    ssl_certificate $pki/server.pem;
    ssl_certificate_key $pki/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/nginx/html;
    location = / { try_files /root.html =404; }
  }
}
EOF
}
# HALF_OPEN_COUNT connections from 127.0.0.2 (off the service's allow-list) that each send half
# a TLS hello and wait: the resident set of PROCS before, while they wait and once they are gone.
half_open_round() { # SET SIDE PORT PROCS...
  local set=$1 side=$2 port=$3 out idle held after client i
  shift 3
  out=$work/half-open-$set-$side.out
  idle=$(rss_sum "$@")
  (ulimit -n 16384 && exec "${load_on[@]}" "$work/deploy/bin/bench_server" half-open 127.0.0.2 \
    "$port" "$half_open_count" "$half_open_hold") >"$out" &
  client=$!
  for ((i = 0; i < 600; i++)); do
    grep -q '^open' "$out" && break
    sleep 0.1
  done
  sleep 1
  held=$(rss_sum "$@")
  wait "$client"
  # The service hands a burst's memory back a second after it ends (BurstRelief::SETTLE).
  sleep 3
  after=$(rss_sum "$@")
  record "limit.$set.$side.half_open.idle_kib" "$idle"
  record "limit.$set.$side.half_open.held_kib" "$held"
  record "limit.$set.$side.half_open.after_kib" "$after"
  record "limit.$set.$side.half_open.opened" "$(awk '$1 == "open" {print $2}' "$out")"
  record "limit.$set.$side.half_open.closed_by_server" "$(awk '$1 == "closed_by_server" {print $2}' "$out")"
}
http_limit_on() { # all|two
  local set=$1 on=() cpus h1 tls ngx_h1 ngx_h2 ngx_tls svc svc_tls ngx r k procs url n rps before after
  if [[ $set == two ]]; then
    on=(taskset -c "0,1")
    load_on=(taskset -c "2-$(($(nproc) - 1))")
  fi
  cpus=$("${on[@]}" nproc)
  record "limit.$set.cpus" "$cpus"
  record "limit.$set.load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
  read -r h1 tls ngx_h1 ngx_h2 ngx_tls < <(free_ports 5)
  local service=("${on[@]}" ./plumo-exporter --allow_addr 127.0.0.1 --amqp_port "$closed_port"
    --amqp_retry_max 1 --amqp_retry_interval 1)
  (cd "$work/deploy/bin" && exec "${service[@]}" --listen_addr "127.0.0.1:$h1" \
    >"$work/limit-$set.out" 2>&1) &
  svc=$!
  pids+=("$svc")
  (cd "$work/deploy/bin" && exec "${service[@]}" --listen_addr "127.0.0.1:$tls" \
    --web_config_file "$work/web-tls.yml" >"$work/limit-tls-$set.out" 2>&1) &
  svc_tls=$!
  pids+=("$svc_tls")
  nginx_conf "$cpus" "$ngx_h1" "$ngx_h2" "$ngx_tls" >"$work/nginx/nginx-$set.conf"
  "${on[@]}" nginx -c "$work/nginx/nginx-$set.conf" -p "$work/nginx" >"$work/nginx/stdout" 2>&1 &
  local ngx=$!
  pids+=("$ngx")
  for port in "$h1" "$tls" "$ngx_h1" "$ngx_h2" "$ngx_tls"; do wait_port "$port" 20; done
  sleep 0.5
  ngx_all() { echo "$ngx $(cat "/proc/$ngx/task/$ngx/children")"; }
  cmp <(curl -s "http://127.0.0.1:$h1/") <(curl -s "http://127.0.0.1:$ngx_h1/") ||
    log "warning: the two servers' bodies differ"
  cmp <(https_curl "https://127.0.0.1:$tls/") <(https_curl "https://127.0.0.1:$ngx_tls/") ||
    log "warning: the two servers' bodies differ over HTTPS"
  record_tls_session limit.tls.svc "$tls"
  record_tls_session limit.tls.ngx "$ngx_tls"
  record "limit.$set.svc.idle_rss_kib" "$(rss_sum "$svc_tls")"
  # shellcheck disable=SC2046
  record "limit.$set.ngx.idle_rss_kib" "$(rss_sum $(ngx_all))"

  # Short runs and the noisiest comparison: two more rounds than the others. "new" opens a
  # connection for every request (Connection: close): a full handshake each time, X25519 as
  # OpenSSL's clients offer it first, no session resumed (wrk keeps no sessions).
  for ((r = 0; r < reps + 2; r++)); do
    log "3/6 HTTP limit on $set CPUs ($cpus): round $((r + 1)) of $((reps + 2))"
    for k in svc_h1 ngx_h1 svc_h2 ngx_h2 svc_tls ngx_tls svc_new ngx_new; do
      case $k in
        svc_h1) procs=$svc url=http://127.0.0.1:$h1/ ;;
        svc_h2) procs=$svc url=http://127.0.0.1:$h1/ ;;
        svc_tls | svc_new) procs=$svc_tls url=https://127.0.0.1:$tls/ ;;
        ngx_h1) procs=$(ngx_all) url=http://127.0.0.1:$ngx_h1/ ;;
        ngx_h2) procs=$(ngx_all) url=http://127.0.0.1:$ngx_h2/ ;;
        ngx_tls | ngx_new) procs=$(ngx_all) url=https://127.0.0.1:$ngx_tls/ ;;
      esac
      # shellcheck disable=SC2086
      before=$(cpu_sample $procs)
      case $k in
        *_h2)
          read -r n _ rps < <(h2load_run -D "$limit_seconds" -c 32 -m 10 -t 1 "$url")
          rps=$(calc "$rps" 0)
          ;;
        *_new)
          read -r n _ _ < <(wrk_run "$url" "$limit_seconds" 2 32 -H "Connection: close")
          rps=$(calc "$n / $limit_seconds" 0)
          ;;
        *)
          read -r n _ _ < <(wrk_run "$url" "$limit_seconds" 1 32)
          rps=$(calc "$n / $limit_seconds" 0)
          ;;
      esac
      # shellcheck disable=SC2086
      after=$(cpu_sample $procs)
      record "limit.$set.$k.rps" "$rps"
      cpu=$(cpu_ms "$before" "$after" "$(wc -w <<<"$procs")")
      record "limit.$set.$k.per_cpu_s" "$(calc "$n * 1000 / $cpu" 0)"
      record "limit.$set.$k.cpu_us" "$(calc "$cpu * 1000 / $n" 1)"
    done
  done
  for ((r = 0; r < reps; r++)); do
    log "3/6 $half_open_count half-open TLS handshakes on $set CPUs: round $((r + 1)) of $reps"
    half_open_round "$set" svc "$tls" "$svc_tls"
    # shellcheck disable=SC2046
    half_open_round "$set" ngx "$ngx_tls" $(ngx_all)
  done
  record "limit.$set.load_after" "$(cut -d' ' -f1-3 /proc/loadavg)"
  kill "$svc" "$svc_tls" "$ngx"
  wait "$svc" "$svc_tls" "$ngx" 2>/dev/null || true
  load_on=()
}
http_limit() {
  local sets=(all) set
  (($(nproc) > 2)) && sets+=(two)
  mkdir -p "$work/nginx/html"
  for d in body proxy fastcgi uwsgi scgi; do mkdir -p "$work/nginx/tmp/$d"; done
  cp "$work/deploy/static/root.html" "$work/nginx/html/root.html"
  if [[ -n $service_binary ]]; then
    cp "$service_binary" "$work/deploy/bin/plumo-exporter"
    record limit.service "$service_binary"
  fi
  record limit.sets "${sets[*]}"
  record limit.seconds "$limit_seconds"
  record limit.rounds $((reps + 2))
  record limit.half_open_count "$half_open_count"
  record limit.half_open_hold "$half_open_hold"
  record limit.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
  record limit.root_bytes "$(wc -c <"$work/deploy/static/root.html")"
  record limit.nginx_version "$(nginx -v 2>&1 | sed 's/.*nginx\///')"
  for set in "${sets[@]}"; do http_limit_on "$set"; done
}

if [[ $only == http ]]; then
  make_pki
  http_limit
  record cpu_model "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  log "figures in $results"
  bash "$root/scripts/bench-report.sh" "$results"
  exit 0
fi


# ---- series churn (bench.sh churn alone) --------------------------------------------------
# bench_churn: 10,000 short-lived tenant VMs come and go beside 20 that stay, 100 a pass, once
# with the series of deleted VMs kept (the default) and once let go; each side is a process of
# its own, and the two alternate. "sample CREATED SERIES PAGE GZIP RSS HEAP" lines become
# churn.SIDE.CREATED.*, SIDE being the --forget_gone_after of the run.
if [[ $only == churn ]]; then
  churn_forget=3
  record churn.forget_after "$churn_forget"
  for ((r = 0; r < reps; r++)); do
    for side in 0 "$churn_forget"; do
      log "churn: round $((r + 1)) of $reps, --forget_gone_after $side"
      out=$work/churn-$side-$r.out
      (cd "$work/deploy/bin" && ./bench_churn "$helper" "$amqp_port" "$side") >"$out"
      while read -r _ created series page gzip rss heap; do
        record "churn.$side.$created.series" "$series"
        record "churn.$side.$created.page_bytes" "$page"
        record "churn.$side.$created.gzip_bytes" "$gzip"
        record "churn.$side.$created.rss_kib" "$rss"
        record "churn.$side.$created.heap_kib" "$heap"
      done < <(awk '$1 == "sample"' "$out")
      record "churn.$side.pass_wall_ms" "$(awk '$1 == "passes" {print $3}' "$out")"
      record "churn.$side.pass_self_ms" "$(awk '$1 == "passes" {print $4}' "$out")"
    done
  done
  record churn.setup "$(awk '$1 == "setup" {print $2, $3, $4, $5}' "$out")"
  record churn.samples "$(awk '$1 == "sample" {printf "%s%s", sep, $2; sep = " "}' "$out")"
  record churn.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
  record churn.load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
  record cpu_model "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
  log "figures in $results"
  bash "$root/scripts/bench-report.sh" "$results"
  exit 0
fi

for n in 50 200 1000; do fixture "$n" 2 5 "$work/host-$n.xml"; done
blackholed_routers=(2 4)
for n in "${blackholed_routers[@]}"; do fixture 50 2 "$n" "$work/host-blackholed-$n.xml"; done

# Sections 1, 5a, 2, 3 and 6 run in the full run only.
if [[ $only == all ]]; then
  fixture 500 5 5 "$work/host-scrape.xml" # 2,500 NICs: 8 bridge families x 2,500 = 20,000 series

  make_pki
  bcrypt_cost=10
  record tls.bcrypt_cost "$bcrypt_cost"
  auth_password=$(od -An -tx1 -N12 /dev/urandom | tr -d ' \n')
  auth_hash=$(printf '%s\n' "$auth_password" | "$work/deploy/bin/bench_server" bcrypt "$bcrypt_cost")
  { cat "$work/web-tls.yml" && printf 'basic_auth_users:\n  bench: %s\n' "$auth_hash"; } \
    >"$work/web-auth.yml"
  auth_header=(-H "Authorization: Basic $(printf 'bench:%s' "$auth_password" | base64 -w0)")

  # ---- 1. encoding --------------------------------------------------------------------------
  log "1/6 encoding"
  # Google Benchmark's JSON has one object per repetition (run_type "iteration") and, from two
  # repetitions on, aggregates: the repetitions are recorded ("KEY NAME CPU REAL" per line, times
  # to 6 digits as its CSV prints them) and the report takes their medians. (Its CSV reporter
  # cannot print these benchmarks: their counters differ.)
  "$build/bench/bench_encode" --benchmark_repetitions="$reps" --benchmark_format=json \
    2>/dev/null >"$work/encode.json"
  awk -F': ' '
    { key = $1; gsub(/[ ",]/, "", key); value = $2; gsub(/[",]/, "", value) }
    key == "name" { name = value }
    key == "run_type" { type = value }
    key == "real_time" { real = value }
    key == "cpu_time" { cpu = value }
    key == "time_unit" && type == "iteration" {
      if (value != "ms") { print "unit " name " " value; next }
      printf "run %s %g %g\n", name, cpu, real }
    (key == "bytes" || key == "series") && type == "iteration" {
      printf "count %s %s %.0f\n", name, key, value }' "$work/encode.json" >"$work/encode.runs"
  for bm in BM_PlumoEncode BM_EncodeChunked BM_GzipPage BM_PrometheusTextSerializer BM_Collect \
    BM_SetGauges; do
    rows=0
    while read -r kind name cpu real; do
      [[ $name == "$bm" ]] || continue
      if [[ $kind == count ]]; then # "count NAME bytes|series VALUE": what its page holds
        record "encode.$bm.$cpu" "$real"
        continue
      fi
      if [[ $kind == unit ]]; then
        log "warning: $bm is timed in $cpu, not ms"
        continue
      fi
      record "encode.$bm.cpu_ms" "$cpu"
      record "encode.$bm.real_ms" "$real"
      rows=$((rows + 1))
    done <"$work/encode.runs"
    ((rows == reps)) || log "warning: $rows of $reps repetitions of $bm"
  done

  # ---- 5a. idle resident sets ---------------------------------------------------------------
  log "5/6 idle memory"
  svc_port=$(free_port)
  (cd "$work/deploy/bin" && exec ./plumo-exporter --listen_addr "127.0.0.1:$svc_port" \
    --allow_addr 127.0.0.1 --amqp_port "$closed_port" --amqp_retry_max 1 \
    --amqp_retry_interval 1 >"$work/service.out" 2>&1) &
  svc_pid=$!
  pids+=("$svc_pid")
  wait_port "$svc_port" 20
  sleep 2
  record_memory memory.idle "$svc_pid"

  go_port=$(free_port)
  prometheus-libvirt-exporter --web.listen-address="127.0.0.1:$go_port" \
    --libvirt.uri "test://$work/host-scrape.xml" >"$work/go.out" 2>&1 &
  go_pid=$!
  pids+=("$go_pid")
  wait_port "$go_port" 20
  sleep 2
  record_memory memory.ref_idle "$go_pid"

  # ---- 2. scraping 20,000 series ------------------------------------------------------------
  log "2/6 scraping (and 6/6 over HTTPS): one pass over 500 VMs x 5 NICs fills the registry"
  # The same registry over HTTPS as well (section 6), without and with basic auth.
  read -r srv_port tls_port auth_port < <(free_ports 3)
  (cd "$work/deploy/bin" && PLUMO_BENCH_NICS=5 exec ./bench_server "127.0.0.1:$srv_port" \
    "test://$work/host-scrape.xml" "$helper" "$amqp_port" "$closed_port" \
    --also "127.0.0.1:$tls_port" "$work/web-tls.yml" \
    --also "127.0.0.1:$auth_port" "$work/web-auth.yml" >"$work/server.out" 2>&1) &
  srv_pid=$!
  pids+=("$srv_pid")
  wait_port "$srv_port" 300
  server_out() { awk -v k="$1" '$1 == k {print $2}' "$work/server.out"; }
  record memory.server.idle_rss_kib "$(server_out rss_idle_kib)"
  record memory.server.filled_rss_kib "$(server_out rss_filled_kib)"
  record memory.server.idle_heap_kib "$(server_out heap_idle_kib)"
  record memory.server.filled_heap_kib "$(server_out heap_filled_kib)"
  record scrape.fill_seconds "$(server_out pass_seconds)"
  ours_url="http://127.0.0.1:$srv_port/metrics"
  uncached_url="http://127.0.0.1:$srv_port/metrics-uncached"
  go_url="http://127.0.0.1:$go_port/metrics"
  gzip_header=(-H "Accept-Encoding: gzip")
  curl -s "$ours_url" >"$work/ours.txt"
  curl -s "$go_url" >"$work/go.txt"
  record scrape.ours.series "$(grep -c '^plumo_bridge_traffic_' "$work/ours.txt" || true)"
  record scrape.ours.all_series "$(grep -vc '^#' "$work/ours.txt" || true)"
  record scrape.ref.interface_series "$(grep -c '^libvirt_domain_interface_stats_' "$work/go.txt" || true)"
  record scrape.ref.series "$(grep -vc '^#' "$work/go.txt" || true)"
  record scrape.ref.domains "$(awk '$1 == "libvirt_domains_number" {print $2}' "$work/go.txt")"
  record scrape.ours.bytes "$(wc -c <"$work/ours.txt")"
  record scrape.ref.bytes "$(wc -c <"$work/go.txt")"
  record scrape.ours.gzip_bytes "$(curl -s "${gzip_header[@]}" "$ours_url" | wc -c)"
  record scrape.ref.gzip_bytes "$(curl -s "${gzip_header[@]}" "$go_url" | wc -c)"
  cmp -s <(curl -s --compressed "$ours_url" | grep -v '^process_') <(grep -v '^process_' "$work/ours.txt") ||
    log "warning: the gzip page does not decompress to the plain one"

  tls_url="https://127.0.0.1:$tls_port/metrics"
  auth_url="https://127.0.0.1:$auth_port/metrics"
  cmp -s <(https_curl "$tls_url" | grep -v '^process_') <(grep -v '^process_' "$work/ours.txt") ||
    log "warning: the HTTPS page is not the plain one"
  [[ $(https_curl -o /dev/null -w '%{http_code}' "$auth_url") == 401 ]] ||
    log "warning: the basic auth listener answers without credentials"
  # The first authenticated request pays bcrypt; the pair is remembered for the next ones.
  # Each curl is a connection of its own: the time from the end of its handshake to the first
  # byte of the answer.
  for attempt in first second; do
    answer=$(https_curl "${auth_header[@]}" -o /dev/null -w '%{http_code} %{time_appconnect} %{time_starttransfer}' "$auth_url")
    read -r code handshake first_byte <<<"$answer"
    if [[ $code == 200 ]]; then
      record "scrape.tls_auth.$attempt.ms" "$(calc "($first_byte - $handshake) * 1000" 1)"
    else
      log "warning: the $attempt authenticated request got $code"
    fi
  done

  # Sides: ours from the kept page, plain and gzip; ours encoding the page at every scrape (as
  # before the page was kept); the reference, plain and gzip; ours over HTTPS, plain and gzip,
  # without and with basic auth (h2load speaks HTTP/2 there, as ALPN chooses).
  sides=(ours ours_gz uncached go go_gz tls tls_gz tls_auth tls_auth_gz)
  scrape_wrk_seconds=5
  record scrape.wrk_seconds "$scrape_wrk_seconds"
  for ((r = 0; r < reps; r++)); do
    for side in "${sides[@]}"; do
      case $side in
        ours) pid=$srv_pid url=$ours_url h2=() extra=() ;;
        ours_gz) pid=$srv_pid url=$ours_url h2=() extra=("${gzip_header[@]}") ;;
        uncached) pid=$srv_pid url=$uncached_url h2=() extra=() ;;
        go) pid=$go_pid url=$go_url h2=(--h1) extra=() ;;
        go_gz) pid=$go_pid url=$go_url h2=(--h1) extra=("${gzip_header[@]}") ;;
        tls) pid=$srv_pid url=$tls_url h2=() extra=() ;;
        tls_gz) pid=$srv_pid url=$tls_url h2=() extra=("${gzip_header[@]}") ;;
        tls_auth) pid=$srv_pid url=$auth_url h2=() extra=("${auth_header[@]}") ;;
        tls_auth_gz) pid=$srv_pid url=$auth_url h2=() extra=("${auth_header[@]}" "${gzip_header[@]}") ;;
      esac
      before=$(cpu_sample "$pid")
      read -r n p50 p99 < <(wrk_run "$url" "$scrape_wrk_seconds" 1 1 "${extra[@]}")
      after=$(cpu_sample "$pid")
      record "scrape.$side.wrk.cpu_ms" "$(calc "$(cpu_ms "$before" "$after" 1) / $n" 3)"
      record "scrape.$side.wrk.p50_ms" "$p50"
      record "scrape.$side.wrk.p99_ms" "$p99"
      record "scrape.$side.wrk.rps" "$(calc "$n / $scrape_wrk_seconds")"
      count=$([[ $side == go* ]] && echo 10 || echo 200)
      before=$(cpu_sample "$pid")
      read -r n mean _ < <(h2load_run "${h2[@]}" "${extra[@]}" -n "$count" -c 1 "$url")
      after=$(cpu_sample "$pid")
      record "scrape.$side.h2load.cpu_ms" "$(calc "$(cpu_ms "$before" "$after" 1) / $n" 3)"
      record "scrape.$side.h2load.mean_ms" "$mean"
    done
  done
  record_memory memory.server_scraped "$srv_pid"
  record_memory memory.ref_scraped "$go_pid"
  kill "$srv_pid" "$go_pid" "$svc_pid"

  http_limit
fi # the full run's sections

# ---- 4. collection passes -----------------------------------------------------------------
log "4/6 collection passes (50, 200, 1,000 VMs, each beside its floor)"
(cd "$work/deploy/bin" && PLUMO_BENCH_NICS=2 ./bench_pass run "$helper" "$amqp_port" \
  "$closed_port" "$reps" "50=$work/host-50.xml" "200=$work/host-200.xml" \
  "1000=$work/host-1000.xml") >"$work/pass.out"
record pass.blackholed_routers "${blackholed_routers[*]}"
log "4/6 passes whose ${blackholed_routers[*]} routers blackhole SSH (each waits out its connect time-out)"
blackholed_hosts=()
for n in "${blackholed_routers[@]}"; do blackholed_hosts+=("$n=$work/host-blackholed-$n.xml"); done
(cd "$work/deploy/bin" && PLUMO_BENCH_NICS=2 ./bench_pass blackholed "$helper" "$amqp_port" \
  "$reps" "${blackholed_hosts[@]}") >"$work/blackholed.out"
# Every sample bench_pass took ("raw KIND N WALL SELF CHILDREN"), by kind and size.
while read -r _ kind n wall self children; do
  record "pass.$kind.$n.wall_ms" "$wall"
  record "pass.$kind.$n.self_ms" "$self"
  record "pass.$kind.$n.children_ms" "$children"
done < <(awk '$1 == "raw"' "$work/pass.out" "$work/blackholed.out")
record pass.concurrency "$(awk '$1 == "concurrency" {print $2}' "$work/pass.out")"
record pass.connect_timeout_ms "$(awk '$1 == "connect_timeout_ms" {print $2}' "$work/blackholed.out")"
record pass.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record pass.load_end "$(cut -d' ' -f1-3 /proc/loadavg)"

record date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record cpu_model "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
record kernel "$(uname -r)"
record os "$(. /etc/os-release && echo "$PRETTY_NAME")"
record load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
log "figures in $results"
bash "$root/scripts/bench-report.sh" "$results"
