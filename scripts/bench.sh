#!/usr/bin/env bash
# The benchmarks, side by side with their references in one run, written to bench/RESULTS.md:
#   1. exposition encoding: our encoder against prometheus-cpp's TextSerializer (20,000 series)
#   2. scraping 20,000 series, plain and gzip: our transport and handlers against
#      prometheus-libvirt-exporter and against encoding the page at every scrape
#   3. small-page HTTP limit: the service against nginx (HTTP/1.1 with wrk, h2c with h2load)
#   4. collection passes over 50, 200 and 1,000 tenant VMs against their helper-call floor,
#      asking one question at a time and side by side, and passes whose routers blackhole SSH
#   5. resident set at idle and with 20,000 series against prometheus-libvirt-exporter
# Everything runs on loopback from one temp dir and is stopped by its recorded PID at the end.
# PLUMO_BENCH_REPS (3) sets the repetitions; medians are reported.
#   bash scripts/bench.sh        all five, RESULTS.md written afresh
#   bash scripts/bench.sh pass   section 4 alone, put in place of the old one in RESULTS.md
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
reps=${PLUMO_BENCH_REPS:-3}
build=$root/build-bench
results=$root/bench/RESULTS.md
only=${1:-all}
case $only in
  all | pass) ;;
  *)
    echo "usage: $0 [pass]" >&2
    exit 2
    ;;
esac

bash scripts/install-deps.sh
if [[ $only == all ]]; then
  # Benchmark-only peers and load generators, installed the same idempotent way.
  bench_packages=(wrk nginx prometheus-libvirt-exporter)
  missing=()
  for p in "${bench_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
      --no-install-recommends "${missing[@]}"
  fi
  targets=(bench_encode bench_server bench_pass plumo-exporter deploy_tree)
else
  targets=(bench_pass deploy_tree)
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DPLUMO_BENCH=ON -DPLUMO_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

work=$(mktemp -d /tmp/plumo-bench-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  bash "$root/scripts/rabbitmq.sh" stop "$work/broker" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM
log() { echo "bench: $*" >&2; }

# ---- helpers ------------------------------------------------------------------------------
free_port() { # a loopback port below 32768 that nothing answers on
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || {
      echo "$p"
      return
    }
  done
}
wait_port() { # PORT SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  log "nothing answers on port $1"
  return 1
}
hz=$(getconf CLK_TCK)
cpu_ticks() { # user+system clock ticks of the processes given, all threads
  local t=0 pid
  for pid in "$@"; do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$pid/stat")))
  done
  echo "$t"
}
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
pss_kib() { awk '$1 == "Pss:" {print $2}' "/proc/$1/smaps_rollup"; }
median() { tr ' ' '\n' | grep . | sort -g | awk '{a[NR] = $1} END {
  if (NR == 0) print "n/a"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
calc() { awk "BEGIN {printf \"%.${2:-2}f\", $1}"; }
to_ms() { awk -v x="$1" 'BEGIN { if (x ~ /us$/) print x / 1000; else if (x ~ /ms$/) print x + 0;
  else if (x ~ /s$/) print x * 1000; else print x }'; }
wrk_run() { # URL SECONDS THREADS CONNECTIONS [wrk args] -> "requests p50_ms p99_ms"
  local out
  out=$(wrk --latency -t"$3" -c"$4" -d"$2"s "${@:5}" "$1")
  echo "$(awk '/requests in/ {print $1}' <<<"$out") $(to_ms "$(awk '$1 == "50%" {print $2}' <<<"$out")") $(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")"
}
h2load_run() { # h2load ARGS... -> "succeeded mean_ms req_per_s"
  local out
  out=$(h2load "$@")
  echo "$(awk '/^requests:/ {print $8}' <<<"$out") $(to_ms "$(awk '/time for request:/ {print $6}' <<<"$out")") $(awk '/^finished in/ {print $4}' <<<"$out")"
}

# ---- the world ----------------------------------------------------------------------------
mkdir -p "$work/deploy/bin" "$work/deploy/logs" "$work/broker" "$work/nginx/html"
cp "$build/bench/bench_pass" "$work/deploy/bin/"
if [[ $only == all ]]; then
  cp "$build/deploy/bin/plumo-exporter" "$build/bench/bench_server" "$work/deploy/bin/"
fi
cp -r "$build/deploy/static" "$work/deploy/"
helper=$root/bench/vm_helper
closed_port=$(free_port) # routers' SSH and the idle service's broker: nothing listens there

amqp_port=$(free_port)
cat >"$work/definitions.json" <<'JSON'
{"users":[{"name":"bench","password":"bench","tags":"administrator"}],
 "vhosts":[{"name":"plumo"}],
 "permissions":[{"user":"bench","vhost":"plumo","configure":".*","write":".*","read":".*"}]}
JSON
log "starting a private broker"
bash scripts/rabbitmq.sh start "$work/broker" "$amqp_port" $((amqp_port + 1)) \
  $((amqp_port + 2)) "$work/definitions.json" 120 >/dev/null
amqp_uri="amqp://bench:bench@127.0.0.1:$amqp_port/plumo"

fixture() { "$work/deploy/bin/bench_pass" fixture "$@"; }
for n in 50 200 1000; do fixture "$n" 2 5 "$work/host-$n.xml"; done
blackholed_routers=(2 4)
for n in "${blackholed_routers[@]}"; do fixture 50 2 "$n" "$work/host-blackholed-$n.xml"; done

# Sections 1, 5a, 2 and 3 run in the full run only.
if [[ $only == all ]]; then
fixture 500 5 5 "$work/host-scrape.xml" # 2,500 NICs: 8 bridge families x 2,500 = 20,000 series

# ---- 1. encoding --------------------------------------------------------------------------
log "1/5 encoding"
"$build/bench/bench_encode" --benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true \
  --benchmark_format=csv 2>/dev/null >"$work/encode.csv"
enc_cpu() { awk -F, -v n="\"$1_median\"" '$1 == n {print $4}' "$work/encode.csv"; }
enc_real() { awk -F, -v n="\"$1_median\"" '$1 == n {print $3}' "$work/encode.csv"; }
enc_ours=$(enc_cpu BM_PlumoEncode)
enc_chunked=$(enc_cpu BM_EncodeChunked)
enc_gzip=$(enc_cpu BM_GzipPage)
enc_ref=$(enc_cpu BM_PrometheusTextSerializer)
enc_collect=$(enc_cpu BM_Collect)

# ---- 5a. idle resident sets ---------------------------------------------------------------
log "5/5 idle memory"
svc_port=$(free_port)
(cd "$work/deploy/bin" && exec ./plumo-exporter --listen_addr "127.0.0.1:$svc_port" \
  --allow_addr 127.0.0.1 --amqp_port "$closed_port" --amqp_retry_max 1 \
  --amqp_retry_interval 1 >"$work/service.out" 2>&1) &
svc_pid=$!
pids+=("$svc_pid")
wait_port "$svc_port" 20
sleep 2
idle_rss=$(status_kib "$svc_pid" VmRSS)
idle_anon=$(status_kib "$svc_pid" RssAnon)
idle_pss=$(pss_kib "$svc_pid")

go_port=$(free_port)
prometheus-libvirt-exporter --web.listen-address="127.0.0.1:$go_port" \
  --libvirt.uri "test://$work/host-scrape.xml" >"$work/go.out" 2>&1 &
go_pid=$!
pids+=("$go_pid")
wait_port "$go_port" 20
sleep 2
go_idle_rss=$(status_kib "$go_pid" VmRSS)
go_idle_anon=$(status_kib "$go_pid" RssAnon)
go_idle_pss=$(pss_kib "$go_pid")

# ---- 2. scraping 20,000 series ------------------------------------------------------------
log "2/5 scraping: one pass over 500 VMs x 5 NICs fills the registry"
srv_port=$(free_port)
(cd "$work/deploy/bin" && PLUMO_BENCH_NICS=5 exec ./bench_server "127.0.0.1:$srv_port" \
  "test://$work/host-scrape.xml" "$helper" "$amqp_uri" "$closed_port" >"$work/server.out" 2>&1) &
srv_pid=$!
pids+=("$srv_pid")
wait_port "$srv_port" 300
srv_idle_rss=$(awk '$1 == "rss_idle_kib" {print $2}' "$work/server.out")
srv_filled_rss=$(awk '$1 == "rss_filled_kib" {print $2}' "$work/server.out")
srv_idle_heap=$(awk '$1 == "heap_idle_kib" {print $2}' "$work/server.out")
srv_filled_heap=$(awk '$1 == "heap_filled_kib" {print $2}' "$work/server.out")
fill_seconds=$(awk '$1 == "pass_seconds" {print $2}' "$work/server.out")
ours_url="http://127.0.0.1:$srv_port/metrics"
uncached_url="http://127.0.0.1:$srv_port/metrics-uncached"
go_url="http://127.0.0.1:$go_port/metrics"
gzip_header=(-H "Accept-Encoding: gzip")
curl -s "$ours_url" >"$work/ours.txt"
curl -s "$go_url" >"$work/go.txt"
ours_series=$(grep -c '^plumo_bridge_traffic_' "$work/ours.txt" || true)
go_if_series=$(grep -c '^libvirt_domain_interface_stats_' "$work/go.txt" || true)
go_all_series=$(grep -vc '^#' "$work/go.txt" || true)
go_domains=$(awk '$1 == "libvirt_domains_number" {print $2}' "$work/go.txt")
ours_bytes=$(wc -c <"$work/ours.txt")
go_bytes=$(wc -c <"$work/go.txt")
ours_gz_bytes=$(curl -s "${gzip_header[@]}" "$ours_url" | wc -c)
go_gz_bytes=$(curl -s "${gzip_header[@]}" "$go_url" | wc -c)
cmp -s <(curl -s --compressed "$ours_url" | grep -v '^process_') <(grep -v '^process_' "$work/ours.txt") ||
  log "warning: the gzip page does not decompress to the plain one"

# Sides: ours from the kept page, plain and gzip; ours encoding the page at every scrape (as
# before the page was kept); the reference, plain and gzip.
sides=(ours ours_gz uncached go go_gz)
declare -A s_cpu s_p50 s_p99 s_rps h_cpu h_mean
for side in "${sides[@]}"; do s_cpu[$side]=""; s_p50[$side]=""; s_p99[$side]=""; s_rps[$side]=""; h_cpu[$side]=""; h_mean[$side]=""; done
scrape_wrk_seconds=5
for ((r = 0; r < reps; r++)); do
  for side in "${sides[@]}"; do
    case $side in
      ours) pid=$srv_pid url=$ours_url h2=() extra=() ;;
      ours_gz) pid=$srv_pid url=$ours_url h2=() extra=("${gzip_header[@]}") ;;
      uncached) pid=$srv_pid url=$uncached_url h2=() extra=() ;;
      go) pid=$go_pid url=$go_url h2=(--h1) extra=() ;;
      go_gz) pid=$go_pid url=$go_url h2=(--h1) extra=("${gzip_header[@]}") ;;
    esac
    before=$(cpu_ticks "$pid")
    read -r n p50 p99 < <(wrk_run "$url" "$scrape_wrk_seconds" 1 1 "${extra[@]}")
    after=$(cpu_ticks "$pid")
    s_cpu[$side]+=" $(calc "($after - $before) * 1000 / $hz / $n" 3)"
    s_p50[$side]+=" $p50"
    s_p99[$side]+=" $p99"
    s_rps[$side]+=" $(calc "$n / $scrape_wrk_seconds")"
    count=$([[ $side == go* ]] && echo 10 || echo 200)
    before=$(cpu_ticks "$pid")
    read -r n mean _ < <(h2load_run "${h2[@]}" "${extra[@]}" -n "$count" -c 1 "$url")
    after=$(cpu_ticks "$pid")
    h_cpu[$side]+=" $(calc "($after - $before) * 1000 / $hz / $n" 3)"
    h_mean[$side]+=" $mean"
  done
done
for side in "${sides[@]}"; do
  declare "scrape_cpu_$side=$(median <<<"${s_cpu[$side]}")"
  declare "scrape_p50_$side=$(median <<<"${s_p50[$side]}")"
  declare "scrape_p99_$side=$(median <<<"${s_p99[$side]}")"
  declare "scrape_rps_$side=$(median <<<"${s_rps[$side]}")"
  declare "h2_cpu_$side=$(median <<<"${h_cpu[$side]}")"
  declare "h2_mean_$side=$(median <<<"${h_mean[$side]}")"
done
srv_scraped_rss=$(status_kib "$srv_pid" VmRSS)
srv_scraped_anon=$(status_kib "$srv_pid" RssAnon)
srv_scraped_pss=$(pss_kib "$srv_pid")
go_scraped_rss=$(status_kib "$go_pid" VmRSS)
go_scraped_anon=$(status_kib "$go_pid" RssAnon)
go_scraped_pss=$(pss_kib "$go_pid")
kill "$srv_pid" "$go_pid"

# ---- 3. HTTP limit against nginx ----------------------------------------------------------
log "3/5 HTTP limit"
cp "$work/deploy/static/root.html" "$work/nginx/html/root.html"
ngx_h1=$(free_port)
ngx_h2=$(free_port)
for d in body proxy fastcgi uwsgi scgi; do mkdir -p "$work/nginx/tmp/$d"; done
cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes $(nproc);
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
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
    listen 127.0.0.1:$ngx_h1;
    root $work/nginx/html;
    location = / { try_files /root.html =404; }
  }
  server {
    listen 127.0.0.1:$ngx_h2 http2;
    root $work/nginx/html;
    location = / { try_files /root.html =404; }
  }
}
EOF
nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" >"$work/nginx/stdout" 2>&1 &
ngx_pid=$!
pids+=("$ngx_pid")
wait_port "$ngx_h1" 20
wait_port "$ngx_h2" 20
sleep 0.5
ngx_all() { echo "$ngx_pid $(cat "/proc/$ngx_pid/task/$ngx_pid/children")"; }
cmp <(curl -s "http://127.0.0.1:$svc_port/") <(curl -s "http://127.0.0.1:$ngx_h1/") ||
  log "warning: the two servers' bodies differ"

declare -A l_rps l_cps
for k in svc_h1 ngx_h1 svc_h2 ngx_h2; do l_rps[$k]=""; l_cps[$k]=""; done
limit_seconds=5
# Short runs and the noisiest comparison: two more rounds than the others.
for ((r = 0; r < reps + 2; r++)); do
  for k in svc_h1 ngx_h1 svc_h2 ngx_h2; do
    case $k in
      svc_*) procs=$svc_pid port=$svc_port ;;
      ngx_h1) procs=$(ngx_all) port=$ngx_h1 ;;
      ngx_h2) procs=$(ngx_all) port=$ngx_h2 ;;
    esac
    # shellcheck disable=SC2086
    before=$(cpu_ticks $procs)
    if [[ $k == *_h1 ]]; then
      read -r n _ _ < <(wrk_run "http://127.0.0.1:$port/" "$limit_seconds" 1 32)
      rps=$(calc "$n / $limit_seconds" 0)
    else
      read -r n _ rps < <(h2load_run -D "$limit_seconds" -c 32 -m 10 -t 1 "http://127.0.0.1:$port/")
      rps=$(calc "$rps" 0)
    fi
    # shellcheck disable=SC2086
    after=$(cpu_ticks $procs)
    l_rps[$k]+=" $rps"
    l_cps[$k]+=" $(calc "$n * $hz / ($after - $before)" 0)"
  done
done
for k in svc_h1 ngx_h1 svc_h2 ngx_h2; do
  declare "rps_$k=$(median <<<"${l_rps[$k]}")"
  declare "cps_$k=$(median <<<"${l_cps[$k]}")"
done
kill "$ngx_pid" "$svc_pid"
fi # the full run's sections

# ---- 4. collection passes -----------------------------------------------------------------
log "4/5 collection passes (50, 200, 1,000 VMs, each beside its floor)"
(cd "$work/deploy/bin" && PLUMO_BENCH_NICS=2 ./bench_pass run "$helper" "$amqp_uri" \
  "$closed_port" "$reps" "50=$work/host-50.xml" "200=$work/host-200.xml" \
  "1000=$work/host-1000.xml") >"$work/pass.out"
log "4/5 passes whose ${blackholed_routers[*]} routers blackhole SSH (each waits out its connect time-out)"
blackholed_hosts=()
for n in "${blackholed_routers[@]}"; do blackholed_hosts+=("$n=$work/host-blackholed-$n.xml"); done
(cd "$work/deploy/bin" && PLUMO_BENCH_NICS=2 ./bench_pass blackholed "$helper" "$amqp_uri" \
  "$reps" "${blackholed_hosts[@]}") >"$work/blackholed.out"
pass_field() { awk -v k="$1" -v n="$2" -v f="$3" '$1 == "median" && $2 == k && $3 == n {print $f}' "$work/pass.out"; }
blackholed_wall() { awk -v k="$1" -v n="$2" '$1 == "median" && $2 == k && $3 == n {print $4}' "$work/blackholed.out"; }
concurrency=$(awk '$1 == "concurrency" {print $2}' "$work/pass.out")
connect_timeout_ms=$(awk '$1 == "connect_timeout_ms" {print $2}' "$work/blackholed.out")

# ---- RESULTS.md ---------------------------------------------------------------------------
mib() { calc "$1 / 1024" 1; }
ok() { awk "BEGIN {print ($1) ? \"met\" : \"**missed**\"}"; }

# Section 4, from this run's figures.
pass_section() {
  local n pw ps pc fw fs fc rs ls ow os oc seq ovl big_w big_c big_own big_rest
  cat <<EOF
## 4. Collection pass against the floor of its helper calls

Measured on $(date -u '+%Y-%m-%d %H:%M UTC') (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)).

\`build-bench/bench/bench_pass run\`: each pass is the real \`spawn()\` over a libvirt
test-driver host of N tenant VMs x 2 NICs + 5 routers, with the stand-in helper
\`bench/vm_helper\` (a bash script, as the host's helper is), routers refused on a loopback
port where nothing listens, gauges set, and the document published to the private broker
(timed until the sender has handed it over). The pass runs twice a round: asking the helper
and reading the routers one question at a time ("pass" below: a bound of 1, one call at a
time on one worker thread while the pass's own thread reads the counters of the answers
already in), and side by side with the service's default bound (one per CPU, 2 to 8:
$concurrency here; "overlapped" below). Beside them, in turn:

- floor: the same N + 5 calls of \`bash -c "<helper> <verb> '<name>'"\` with the same output,
  one after another, read through a pipe and reaped, and nothing else;
- floor side by side: the same calls spread over as many threads as the overlapped pass's
  bound, each thread taking the next call as it comes free: what overlapping the calls gives
  on this machine with nothing of the pass around them;
- runner: the same calls through the service's command runner (\`run_command\`);
- libvirt: the pass's hypervisor work alone (open, inventory, every NIC's counters). The test
  driver does this inside our process (it parses the host's XML at every open, with libxml2);
  against qemu:///system it is a few RPCs and libvirtd does the work. Sampled three times a
  round, since the open's cost varies most.

Medians in ms. "self" is this process's CPU (all threads), "helpers" the CPU of the reaped
children. The last column subtracts three noisy medians from each other: on this machine it
moves by about 0.2 ms per VM between runs (see the analysis below for a perf measurement).

| tenant VMs | pass wall | floor wall | wall ratio | pass CPU (self + helpers) | floor CPU | CPU ratio | pass self | runner self | libvirt self | pass self - runner, per VM | same without libvirt, per VM |
|---|---|---|---|---|---|---|---|---|---|---|---|
EOF
  for n in 50 200 1000; do
    pw=$(pass_field pass "$n" 4) ps=$(pass_field pass "$n" 5) pc=$(pass_field pass "$n" 6)
    fw=$(pass_field floor "$n" 4) fs=$(pass_field floor "$n" 5) fc=$(pass_field floor "$n" 6)
    rs=$(pass_field runner "$n" 5) ls=$(pass_field libvirt "$n" 5)
    echo "| $n | $pw | $fw | $(calc "$pw / $fw")x | $(calc "$ps + $pc" 0) | $(calc "$fs + $fc" 0) | $(calc "($ps + $pc) / ($fs + $fc)")x | $ps | $rs | $ls | $(calc "($ps - $rs) / $n" 3) | $(calc "($ps - $rs - $ls) / $n" 3) |"
  done
  big_w=$(calc "$(pass_field pass 1000 4) / $(pass_field floor 1000 4)")
  big_c=$(calc "($(pass_field pass 1000 5) + $(pass_field pass 1000 6)) / ($(pass_field floor 1000 5) + $(pass_field floor 1000 6))")
  big_own=$(calc "($(pass_field pass 1000 5) - $(pass_field runner 1000 5)) / 1000" 3)
  big_rest=$(calc "($(pass_field pass 1000 5) - $(pass_field runner 1000 5) - $(pass_field libvirt 1000 5)) / 1000" 3)
  cat <<EOF

Targets at 1,000 VMs: pass <= 1.3x the floor (wall ${big_w}x: $(ok "$big_w <= 1.3"); CPU ${big_c}x:
$(ok "$big_c <= 1.3")). Everything but the helper calls <= 0.2 ms CPU per VM: ${big_own} ms
with the test driver's in-process work ($(ok "$big_own <= 0.2")), ${big_rest} ms without it
($(ok "$big_rest <= 0.2")).

The overlapped pass of the same rounds against the same floor, whose calls run one after
another (the sequential floor), and beside the floor side by side:

| tenant VMs | overlapped wall | floor wall | wall ratio | overlapped CPU (self + helpers) | floor CPU | CPU ratio | floor side by side: wall | its CPU | overlapped self | pass wall (bound 1) |
|---|---|---|---|---|---|---|---|---|---|---|
EOF
  for n in 50 200 1000; do
    ow=$(pass_field overlapped "$n" 4) os=$(pass_field overlapped "$n" 5) oc=$(pass_field overlapped "$n" 6)
    fw=$(pass_field floor "$n" 4) fs=$(pass_field floor "$n" 5) fc=$(pass_field floor "$n" 6)
    pw=$(pass_field pass "$n" 4)
    echo "| $n | $ow | $fw | $(calc "$ow / $fw")x | $(calc "$os + $oc" 0) | $(calc "$fs + $fc" 0) | $(calc "($os + $oc) / ($fs + $fc)")x | $(pass_field floor-overlapped "$n" 4) | $(calc "$(pass_field floor-overlapped "$n" 5) + $(pass_field floor-overlapped "$n" 6)" 0) | $os | $pw |"
  done
  echo
  echo "Targets at 200 and 1,000 VMs on this $(nproc)-CPU machine: wall <= 0.6x the floor, CPU <= 1.05x it."
  for n in 200 1000; do
    ow=$(calc "$(pass_field overlapped "$n" 4) / $(pass_field floor "$n" 4)")
    oc=$(calc "($(pass_field overlapped "$n" 5) + $(pass_field overlapped "$n" 6)) / ($(pass_field floor "$n" 5) + $(pass_field floor "$n" 6))")
    echo "- $n VMs: wall ${ow}x ($(ok "$ow <= 0.6")), CPU ${oc}x ($(ok "$oc <= 1.05"))."
  done
  cat <<EOF

Routers that blackhole their SSH port (\`bench_pass blackholed\`): hosts of 50 tenant VMs and
k routers whose SSH packets are dropped (a loopback listener whose accept queue is kept full),
so that each SSH connect waits out the service's time-out of $((connect_timeout_ms / 1000)) s. Pass wall time in
ms, one question at a time and overlapped (bound $concurrency): the routers are read $concurrency
at a time, so k of them cost ceil(k / $concurrency) time-outs instead of k.

| blackholed routers | pass wall (bound 1) | overlapped wall | overlapped, in connect time-outs |
|---|---|---|---|
EOF
  for n in "${blackholed_routers[@]}"; do
    seq=$(blackholed_wall blackholed-pass "$n") ovl=$(blackholed_wall blackholed-overlapped "$n")
    echo "| $n | $seq | $ovl | $(calc "$ovl / $connect_timeout_ms") |"
  done
  echo
  echo "Target: about one connect time-out (<= 1.2), not one per router."
  for n in "${blackholed_routers[@]}"; do
    ovl=$(blackholed_wall blackholed-overlapped "$n")
    echo "- $n routers: $(ok "$ovl / $connect_timeout_ms <= 1.2")."
  done
  echo
}

# What follows the measured sections in every RESULTS.md.
appendices() {
  if [[ -f $root/bench/ANALYSIS.md ]]; then cat "$root/bench/ANALYSIS.md"; fi
  if [[ -f $root/bench/SOAK.md ]]; then echo; cat "$root/bench/SOAK.md"; fi
}

if [[ $only == pass ]]; then
  # Section 4 takes the old one's place and the appendices are brought up to date; the other
  # sections stay as they were.
  log "writing section 4 of $results"
  pass_section >"$work/section-4.md"
  awk -v section="$work/section-4.md" -v appendix="$(head -1 "$root/bench/ANALYSIS.md")" '
    $0 == appendix { exit }
    /^## 4\. / { while ((getline line < section) > 0) print line; skipping = 1; next }
    /^## 5\. / { skipping = 0 }
    !skipping' "$results" >"$work/results.md"
  appendices >>"$work/results.md"
  cp "$work/results.md" "$results"
  log "done: $results"
  exit 0
fi

log "writing $results"
{
  cat <<EOF
# Benchmark results

Written by \`scripts/bench.sh\` (PLUMO_BENCH_REPS=$reps) on $(date -u '+%Y-%m-%d %H:%M UTC').

| machine | |
|---|---|
| CPU | $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(nproc) CPUs |
| kernel | $(uname -r) |
| OS | $(. /etc/os-release && echo "$PRETTY_NAME") |
| load average at the end | $(cut -d' ' -f1-3 /proc/loadavg) |

The machine is shared with other engineers' builds and tests, so wall-clock figures are noisy:
every figure is the median of $reps runs, both sides of a comparison run alternately in the same
run, and CPU time (which the load disturbs far less than wall time) is the headline wherever
there is a choice. CPU time of a server is read from /proc/PID/stat (utime + stime, all threads,
${hz} ticks/s) before and after each load run.

## 1. Exposition encoding, 20,000 series in 10 families

Google Benchmark (\`build-bench/bench/bench_encode\`), the same series and values in both
registries, same process: 8 bridge families x 2,250 series and 2 static-NAT families x 1,000
series, labels HOST, VM, DEVICE, MAC with realistic values (32-byte host name, "i-2-1000-VM",
"tap-1000-0", MACs). Ours writes the page straight from its registry; prometheus-cpp's
serializer needs the families gathered first (\`Registry::Collect\`, a copy of every series).

| | CPU ms per exposition (median) | wall ms |
|---|---|---|
| ours, \`plumo::metrics::encode\` (registry to page) | $enc_ours | $(enc_real BM_PlumoEncode) |
| prometheus-cpp \`TextSerializer::Serialize\` (gathered families to page) | $enc_ref | $(enc_real BM_PrometheusTextSerializer) |
| (prometheus-cpp \`Registry::Collect\`, which the reference needs before it) | $enc_collect | $(enc_real BM_Collect) |
| (ours: updating the 20,000 gauges as a pass does, \`BM_SetGauges\`) | $(enc_cpu BM_SetGauges) | $(enc_real BM_SetGauges) |
| ours as the service encodes, once per pass: into chunks (\`BM_EncodeChunked\`) | $enc_chunked | $(enc_real BM_EncodeChunked) |
| and compressed for gzip scrapers, once per pass (\`BM_GzipPage\`, zlib level 2) | $enc_gzip | $(enc_real BM_GzipPage) |

Ratio: ours is **$(calc "$enc_ref / $enc_ours" 1)x** faster than the serializer alone (target >= 3x: $(ok "$enc_ref / $enc_ours >= 3")),
$(calc "($enc_ref + $enc_collect) / $enc_ours" 1)x faster than gathering and serializing.
Both write the same number of bytes; ours also sorts families, labels and series; the reference writes them in the registry's order.

## 2. Scraping "/metrics" with 20,000 series

- Ours: \`build-bench/bench/bench_server\`, the service's own transport (\`plumo::http::serve\`
  on one worker thread per CPU) and handlers, after one real collection pass (\`spawn\` with
  the stand-in helper \`bench/vm_helper\`, libvirt test driver, publishing to a private broker;
  the pass took ${fill_seconds} s). It serves $ours_series bridge series ($ours_bytes bytes plain,
  $ours_gz_bytes bytes gzip: **$(calc "100 * $ours_gz_bytes / $ours_bytes" 1)%**). The page is encoded
  once per registry change and kept; the load below scrapes one generation over and over.
- Beside it, in the same process: \`/metrics-uncached\` answers as the service did before the page
  was kept, encoding the whole page into a buffer of its own at every scrape. That is also
  about what a scrape costs when a pass has changed the registry since the last one (the usual
  case with a 15 s scrape interval and a 3 s ticker), which section 1 breaks down: the chunked
  encoding, plus the compression when the scraper asks for gzip.
- Reference: Debian's \`prometheus-libvirt-exporter\` on the same fixture
  (\`--libvirt.uri test:///.../host-scrape.xml\`), which collects at scrape time.
  It serves $go_if_series interface series and $go_all_series series in all ($go_bytes bytes plain,
  $go_gz_bytes gzip).
- Fixture: 500 tenant VMs x 5 NICs + 5 routers (505 domains, 2,500 NICs). The reference lists
  at most 512 domains (it reported $go_domains), so 1,250 VMs x 2 NICs cannot be compared:
  the same 20,000 interface series come from 500 x 5.
- Load: \`wrk --latency -t1 -c1 -d${scrape_wrk_seconds}s\` (HTTP/1.1) and \`h2load -c1 -n 200\`
  (h2c; the reference speaks no h2c, so \`h2load --h1 -n 10\`), one scraper at a time; gzip with
  \`-H "Accept-Encoding: gzip"\`.

| | ours, kept page | ours, gzip | ours, encoding every scrape | reference | reference, gzip |
|---|---|---|---|---|---|
| CPU ms per scrape, wrk (HTTP/1.1) | **$scrape_cpu_ours** | **$scrape_cpu_ours_gz** | $scrape_cpu_uncached | $scrape_cpu_go | $scrape_cpu_go_gz |
| CPU ms per scrape, h2load (ours h2c, reference HTTP/1.1) | $h2_cpu_ours | $h2_cpu_ours_gz | $h2_cpu_uncached | $h2_cpu_go | $h2_cpu_go_gz |
| latency p50 / p99 ms, wrk | $scrape_p50_ours / $scrape_p99_ours | $scrape_p50_ours_gz / $scrape_p99_ours_gz | $scrape_p50_uncached / $scrape_p99_uncached | $scrape_p50_go / $scrape_p99_go | $scrape_p50_go_gz / $scrape_p99_go_gz |
| mean latency ms, h2load | $h2_mean_ours | $h2_mean_ours_gz | $h2_mean_uncached | $h2_mean_go | $h2_mean_go_gz |
| scrapes per second, one client | $scrape_rps_ours | $scrape_rps_ours_gz | $scrape_rps_uncached | $scrape_rps_go | $scrape_rps_go_gz |

Ratios, CPU per scrape over HTTP/1.1: the reference spends **$(calc "$scrape_cpu_go / $scrape_cpu_ours" 0)x** ours plain
($(calc "$scrape_cpu_go_gz / $scrape_cpu_ours_gz" 0)x with gzip on both sides); encoding at every scrape spends $(calc "$scrape_cpu_uncached / $scrape_cpu_ours" 1)x the kept page.

| resident set after the scrapes | ours | reference | ratio |
|---|---|---|---|
| VmRSS | $(mib "$srv_scraped_rss") MiB | $(mib "$go_scraped_rss") MiB | **$(calc "$go_scraped_rss / $srv_scraped_rss" 1)x** smaller |
| of which anonymous (RssAnon) | $(mib "$srv_scraped_anon") MiB | $(mib "$go_scraped_anon") MiB | $(calc "$go_scraped_anon / $srv_scraped_anon" 1)x |
| proportional set (Pss) | $(mib "$srv_scraped_pss") MiB | $(mib "$go_scraped_pss") MiB | $(calc "$go_scraped_pss / $srv_scraped_pss" 1)x |

Targets: CPU per plain scrape <= 2 ms: $(ok "$scrape_cpu_ours <= 2"); >= 100x less than the reference:
$(ok "$scrape_cpu_go / $scrape_cpu_ours >= 100"); gzip page <= 15% of the plain one: $(ok "$ours_gz_bytes <= 0.15 * $ours_bytes");
resident set >= 5x smaller: $(ok "$go_scraped_rss / $srv_scraped_rss >= 5").

## 3. HTTP limit: the root page against nginx

The real \`plumo-exporter\` (collection idle: its broker is unreachable) serving GET "/"
(static/root.html, $(wc -c <"$work/deploy/static/root.html") bytes) and nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')
serving the same bytes from a private config (\`worker_processes $(nproc)\`, access log off;
one port for HTTP/1.1, another for h2c, \`keepalive_requests\` unbounded like ours). The load
generator runs on one thread so that it leaves the server the other CPU; medians of $((reps + 2))
rounds, since a 5-second run on this shared machine varies by a factor of up to 1.6.

| | ours req/s | nginx req/s | ratio | ours req per CPU-s | nginx req per CPU-s | ratio |
|---|---|---|---|---|---|---|
| HTTP/1.1, \`wrk -t1 -c32 -d${limit_seconds}s\` | $rps_svc_h1 | $rps_ngx_h1 | **$(calc "$rps_svc_h1 / $rps_ngx_h1")x** | $cps_svc_h1 | $cps_ngx_h1 | $(calc "$cps_svc_h1 / $cps_ngx_h1")x |
| h2c, \`h2load -t1 -c32 -m10 -D${limit_seconds}\` | $rps_svc_h2 | $rps_ngx_h2 | $(calc "$rps_svc_h2 / $rps_ngx_h2")x | $cps_svc_h2 | $cps_ngx_h2 | $(calc "$cps_svc_h2 / $cps_ngx_h2")x |

Targets on HTTP/1.1, >= 0.9x nginx: in requests per second $(ok "$rps_svc_h1 / $rps_ngx_h1 >= 0.9"), in requests per
CPU-second $(ok "$cps_svc_h1 / $cps_ngx_h1 >= 0.9").

EOF
  pass_section
  cat <<EOF
## 5. Memory

| | ours | reference |
|---|---|---|
| idle VmRSS (just started, nothing collected) | $(mib "$idle_rss") MiB (\`plumo-exporter\`) | $(mib "$go_idle_rss") MiB |
| idle RssAnon (the process's own memory) | $(mib "$idle_anon") MiB | $(mib "$go_idle_anon") MiB |
| idle Pss | $(mib "$idle_pss") MiB | $(mib "$go_idle_pss") MiB |
| bench_server before its pass / after (20,000 series) / after the scrapes | $(mib "$srv_idle_rss") / $(mib "$srv_filled_rss") / $(mib "$srv_scraped_rss") MiB | $(mib "$go_idle_rss") idle / $(mib "$go_scraped_rss") MiB after the scrapes |
| bench_server: bytes the allocator has handed out, before / after its pass | $(mib "$srv_idle_heap") / $(mib "$srv_filled_heap") MiB | |

Growth with 20,000 series, after the pass: $(calc "($srv_filled_rss - $srv_idle_rss) / 20000" 2) KiB per series
(target <= 2 KiB: $(ok "($srv_filled_rss - $srv_idle_rss) / 20000 <= 2")); after the scrapes as well:
$(calc "($srv_scraped_rss - $srv_idle_rss) / 20000" 2) KiB per series. Idle VmRSS target <= 8 MiB: $(ok "$idle_rss <= 8192").

## Reproduce

    bash scripts/bench.sh            # as root; PLUMO_BENCH_REPS=5 for more repetitions

EOF
  appendices
} >"$results"
log "done: $results"
