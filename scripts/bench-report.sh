#!/usr/bin/env bash
# Writes bench/RESULTS.md from the figures scripts/bench.sh measured (build-bench/results.tsv,
# or the file given): the median of each figure's repetitions, the ratios and targets, then
# bench/ANALYSIS.md and bench/SOAK.md. The figures of a `bench.sh pass` run replace section 4
# alone. When a figure the tables need is missing, it names them and stops, and RESULTS.md
# stays as it was.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
figures=${1:-$root/build-bench/results.tsv}
results=$root/bench/RESULTS.md

die() {
  echo "bench-report.sh: $*" >&2
  exit 1
}
[[ -r $figures ]] || die "no figures at $figures: run scripts/bench.sh first"
work=$(mktemp -d /tmp/plumo-bench-report-XXXXXX)
trap 'rm -rf "$work"' EXIT
missing=$work/missing
: >"$missing"

# The values recorded for KEY, one a line.
values() { awk -F'\t' -v k="$1" '$1 == k {print $2}' "$figures"; }
# The median of the values of KEY; "MISSING" (and KEY noted) when there are none. Of an odd
# number of values it is one of them, exactly as recorded.
fig() { # KEY
  local v
  v=$(values "$1" | sort -g | awk '{a[NR] = $1} END {
    if (NR == 0) exit 1; if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }') || {
    echo "$1" >>"$missing"
    v=MISSING
  }
  echo "$v"
}
# A text recorded once for KEY (the last one), or "MISSING".
fact() { # KEY
  local v
  v=$(values "$1" | tail -n 1)
  if [[ -z $v ]]; then
    echo "$1" >>"$missing"
    v=MISSING
  fi
  echo "$v"
}
# Arithmetic on figures; anything with a missing figure is missing.
calc() { # EXPR [DIGITS]
  if [[ $1 == *MISSING* ]]; then echo MISSING; else awk "BEGIN {printf \"%.${2:-2}f\", $1}"; fi
}
ok() { # CONDITION
  if [[ $1 == *MISSING* ]]; then echo MISSING; else awk "BEGIN {print ($1) ? \"met\" : \"**missed**\"}"; fi
}
mib() { calc "$1 / 1024" 1; }
# How two page sizes compare, in words.
byte_difference() { # OURS THEIRS
  if [[ "$1 $2" == *MISSING* ]]; then
    echo MISSING
  elif [[ $1 == "$2" ]]; then
    echo "the same number of bytes"
  else
    awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; printf "ours %d bytes %s", d < 0 ? -d : d, d < 0 ? "shorter" : "longer" }'
  fi
}
# One figure of the collection passes, as bench_pass printed it: KIND N 4 (wall), 5 (self CPU)
# or 6 (the helpers' CPU), in ms.
pass_field() { # KIND N FIELD
  local names=([4]=wall_ms [5]=self_ms [6]=children_ms) v
  v=$(fig "pass.$1.$2.${names[$3]}")
  if [[ $v == MISSING ]]; then echo MISSING; else printf '%.2f' "$v"; fi
}
blackholed_wall() { pass_field "$1" "$2" 4; }
# The document in $work/results.md replaces RESULTS.md, unless a figure is missing.
finish() { # WHAT
  if [[ -s $missing ]]; then
    echo "bench-report.sh: $results not written; $figures lacks these figures:" >&2
    sort -u "$missing" | sed 's/^/  /' >&2
    exit 1
  fi
  cp "$work/results.md" "$results"
  echo "bench-report.sh: wrote $1" >&2
}

mode=$(fact mode)
reps=$(fact reps)
blackholed_routers=()
routers=$(fact pass.blackholed_routers)
[[ $routers == MISSING ]] || read -ra blackholed_routers <<<"$routers"
[[ $mode == all || $mode == pass || $mode == churn || $mode == http || $mode == operate ]] ||
  die "$figures: unknown mode '$mode'"
# shellcheck source=scripts/bench-report-operate.sh
source "$root/scripts/bench-report-operate.sh"

# Section 4, from this run's figures.
pass_section() {
  local n pw ps pc fw fs fc rs ls ow os oc seq ovl big_w big_c big_own big_rest
  cat <<EOF
## 4. Collection pass against the floor of its helper calls

Measured on $(fact pass.date) (load average at the end: $(fact pass.load_end)).

\`build-bench/bench/bench_pass run\`: each pass is the real \`spawn()\` over a libvirt
test-driver host of N tenant VMs x 2 NICs + 5 routers, with the stand-in helper
\`bench/vm_helper\` (a bash script, as the host's helper is), routers refused on a loopback
port where nothing listens, gauges set, and the document published to the private broker
(timed until the sender has handed it over). The pass runs twice a round: asking the helper
and reading the routers one question at a time ("pass" below: a bound of 1, one call at a
time on one worker thread while the pass's own thread reads the counters of the answers
already in), and side by side with the service's default bound (one per CPU, 2 to 8:
$(fact pass.concurrency) here; "overlapped" below). Beside them, in turn:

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
  echo "Targets at 200 and 1,000 VMs on this $(fact nproc)-CPU machine: wall <= 0.6x the floor, CPU <= 1.05x it."
  for n in 200 1000; do
    ow=$(calc "$(pass_field overlapped "$n" 4) / $(pass_field floor "$n" 4)")
    oc=$(calc "($(pass_field overlapped "$n" 5) + $(pass_field overlapped "$n" 6)) / ($(pass_field floor "$n" 5) + $(pass_field floor "$n" 6))")
    echo "- $n VMs: wall ${ow}x ($(ok "$ow <= 0.6")), CPU ${oc}x ($(ok "$oc <= 1.05"))."
  done
  cat <<EOF

Routers that blackhole their SSH port (\`bench_pass blackholed\`): hosts of 50 tenant VMs and
k routers whose SSH packets are dropped (a loopback listener whose accept queue is kept full),
so that each SSH connect waits out the service's time-out of $(calc "$(fact pass.connect_timeout_ms) / 1000" 0) s. Pass wall time in
ms, one question at a time and overlapped (bound $(fact pass.concurrency)): the routers are read $(fact pass.concurrency)
at a time, so k of them cost ceil(k / $(fact pass.concurrency)) time-outs instead of k.

| blackholed routers | pass wall (bound 1) | overlapped wall | overlapped, in connect time-outs |
|---|---|---|---|
EOF
  for n in "${blackholed_routers[@]}"; do
    seq=$(blackholed_wall blackholed-pass "$n") ovl=$(blackholed_wall blackholed-overlapped "$n")
    echo "| $n | $seq | $ovl | $(calc "$ovl / $(fact pass.connect_timeout_ms)") |"
  done
  echo
  echo "Target: about one connect time-out (<= 1.2), not one per router."
  for n in "${blackholed_routers[@]}"; do
    ovl=$(blackholed_wall blackholed-overlapped "$n")
    echo "- $n routers: $(ok "$ovl / $(fact pass.connect_timeout_ms) <= 1.2")."
  done
  echo
}

# Section 3: the service against nginx on each CPU set, from this run's figures.
# The lowest and highest of the per-round ratios of two figures (each round measures both).
ratio_range() { # KEY_OURS KEY_THEIRS
  local r
  r=$(paste <(values "$1") <(values "$2") | awk -F'\t' '$1 != "" && $2 > 0 {
    r = $1 / $2; if (n++ == 0 || r < lo) lo = r; if (n == 1 || r > hi) hi = r }
    END { if (n) printf "%.2f-%.2f", lo, hi }')
  if [[ -z $r ]]; then
    echo "$1" >>"$missing"
    r=MISSING
  fi
  echo "$r"
}
# One row of the load table: ours and nginx per second and per CPU-second, the ratio and its range.
limit_row() { # SET KIND LABEL
  local o="limit.$1.svc_$2" t="limit.$1.ngx_$2"
  echo "| $3 | $(fig "$o.rps") | $(fig "$t.rps") | $(fig "$o.per_cpu_s") | $(fig "$t.per_cpu_s") | **$(calc "$(fig "$o.per_cpu_s") / $(fig "$t.per_cpu_s")")x** | $(ratio_range "$o.per_cpu_s" "$t.per_cpu_s") |"
}
half_open_mib() { mib "$(fig "limit.$1.$2.half_open.$3_kib")"; }
limit_set() { # SET
  local set=$1 cpus h1 tls hs grown back
  cpus=$(fact "limit.$set.cpus")
  if [[ $set == all ]]; then
    echo "### All $cpus CPUs"
  else
    echo "### CPUs 0 and 1 (\`taskset -c 0,1\`; the load generators on the other CPUs)"
  fi
  h1=$(calc "$(fig "limit.$set.svc_h1.per_cpu_s") / $(fig "limit.$set.ngx_h1.per_cpu_s")")
  tls=$(calc "$(fig "limit.$set.svc_tls.per_cpu_s") / $(fig "limit.$set.ngx_tls.per_cpu_s")")
  hs=$(calc "$(fig "limit.$set.svc_new.cpu_us") / $(fig "limit.$set.ngx_new.cpu_us")")
  grown=$(calc "$(fig "limit.$set.svc.half_open.held_kib") - $(fig "limit.$set.svc.half_open.idle_kib")" 0)
  back=$(calc "$(fig "limit.$set.svc.half_open.after_kib") - $(fig "limit.$set.svc.half_open.idle_kib")" 0)
  cat <<EOF

Load average before and after: $(fact "limit.$set.load_before") / $(fact "limit.$set.load_after"). Ours runs
$(calc "$cpus < 4 ? $cpus : 4" 0) event loops here, nginx $cpus worker processes.

| | ours req/s | nginx req/s | ours req per CPU-s | nginx req per CPU-s | ratio per CPU-s | range over the rounds |
|---|---|---|---|---|---|---|
$(limit_row "$set" h1 "HTTP/1.1, \`wrk -t1 -c32\`")
$(limit_row "$set" h2 "h2c, \`h2load -t1 -c32 -m10\`")
$(limit_row "$set" tls "HTTPS kept alive, \`wrk -t1 -c32\`")
$(limit_row "$set" new "HTTPS, a new connection per request, \`wrk -t2 -c32 -H 'Connection: close'\`")

CPU per new HTTPS connection (TCP accept, full TLS 1.3 handshake, one request, close): ours
$(fig "limit.$set.svc_new.cpu_us") us, nginx $(fig "limit.$set.ngx_new.cpu_us") us: **${hs}x** (range $(ratio_range "limit.$set.svc_new.cpu_us" "limit.$set.ngx_new.cpu_us")).

$(fact limit.half_open_count) connections from 127.0.0.2 (off the service's allow-list) that each send half a ClientHello
(100 bytes of a 512-byte record) and wait $(fact limit.half_open_hold) s, then leave; resident set in MiB (nginx: all its
processes), medians of $reps rounds:

| | ours | nginx |
|---|---|---|
| before | $(half_open_mib "$set" svc idle) | $(half_open_mib "$set" ngx idle) |
| while the clients wait | $(half_open_mib "$set" svc held) | $(half_open_mib "$set" ngx held) |
| 3 s after they left | $(half_open_mib "$set" svc after) | $(half_open_mib "$set" ngx after) |
| connections the server ended while they waited | $(fig "limit.$set.svc.half_open.closed_by_server") of $(fig "limit.$set.svc.half_open.opened") | $(fig "limit.$set.ngx.half_open.closed_by_server") of $(fig "limit.$set.ngx.half_open.opened") |

Targets: requests per CPU-second >= 0.9x nginx on HTTP/1.1 (${h1}x: $(ok "$h1 >= 0.9")) and over HTTPS
(${tls}x: $(ok "$tls >= 0.9")); CPU per full handshake <= 1.2x nginx's (${hs}x: $(ok "$hs <= 1.2")); the half-open
handshakes at most 64 MiB above the resident set before them ($(calc "$grown / 1024" 1) MiB: $(ok "$grown <= 65536")) and back
within 8 MiB of it when they end ($(calc "$back / 1024" 1) MiB: $(ok "$back <= 8192")).

EOF
}
limit_section() {
  local set
  cat <<EOF
## 3. HTTP limit: the root page against nginx

Measured on $(fact limit.date)$([[ -z $(values limit.service) ]] || echo ", service binary $(fact limit.service)").

The real \`plumo-exporter\` (collection idle: its broker is unreachable) serving GET "/"
(static/root.html, $(fact limit.root_bytes) bytes), once in clear text (HTTP/1.1 and h2c on one port) and
once with \`--web_config_file\` (TLS, no basic auth; section 6 has the TLS session both
negotiate), and nginx $(fact limit.nginx_version) serving the same bytes from a private config (as many worker
processes as CPUs, access log off, one port each for HTTP/1.1, h2c and HTTPS with the same
certificate and key, \`keepalive_requests\` unbounded like ours). Each round runs every load
for $(fact limit.seconds) s against both, one after the other; CPU is the servers' (all threads, all nginx
processes), from /proc as above. Medians of $(fact limit.rounds) rounds, with the lowest and highest
per-round ratio: a 5-second run on this shared machine varies by a factor of up to 1.6, the
ratio within a round far less.

EOF
  read -ra sets <<<"$(fact limit.sets)"
  for set in "${sets[@]}"; do limit_set "$set"; done
}

# Section 6, measured beside sections 2 and 3.
https_section() {
  local tls tls_gz auth auth_gz
  tls=$(fig scrape.tls.wrk.cpu_ms) tls_gz=$(fig scrape.tls_gz.wrk.cpu_ms)
  auth=$(fig scrape.tls_auth.wrk.cpu_ms) auth_gz=$(fig scrape.tls_auth_gz.wrk.cpu_ms)
  cat <<EOF
## 6. HTTPS

Measured in the same run as their clear-text counterparts: the scrapes repetition by
repetition with section 2, in the same process.

- Certificate: a throw-away CA and one server certificate for the IP address 127.0.0.1, made
  with the \`openssl\` command in the benchmark's temp dir, both EC keys on
  $(fact tls.key) (P-256). nginx and ours serve the same certificate and key.
- Versions: TLS 1.2 and 1.3 allowed on both (\`min_version: TLS12\`, \`max_version: TLS13\`;
  nginx \`ssl_protocols TLSv1.2 TLSv1.3\`), every other TLS setting at its default. What a client
  with OpenSSL's defaults (wrk and h2load use them) negotiates, from \`openssl s_client -brief\`:

| | ours | nginx |
|---|---|---|
| protocol | $(fact limit.tls.svc.protocol) | $(fact limit.tls.ngx.protocol) |
| cipher suite | $(fact limit.tls.svc.cipher) | $(fact limit.tls.ngx.cipher) |
| key exchange | $(fact limit.tls.svc.group) | $(fact limit.tls.ngx.group) |
| certificate checked against the CA | $(fact limit.tls.svc.verified) | $(fact limit.tls.ngx.verified) |

The small page over HTTPS against nginx, kept alive and with a full handshake per request, is
in section 3.

### Scrapes of 20,000 series with and without basic auth

Section 2's \`bench_server\`, after its pass, serves the same registry on two more listeners,
each built from a web configuration file through \`api::Endpoint\` as the service builds its
own: TLS alone, and TLS with one basic auth user whose bcrypt hash (cost $(fact tls.bcrypt_cost)) the system's
crypt library made (\`bench_server bcrypt\`). Load as in section 2, one scraper at a time:
\`wrk --latency -t1 -c1 -d$(fact scrape.wrk_seconds)s\` (one connection kept alive, HTTP/1.1, as Prometheus scrapes), with
\`-H "Accept-Encoding: gzip"\` for gzip and the right \`Authorization: Basic\` header on the
authenticated listener; \`h2load -c1 -n 200\` (HTTP/2, as ALPN chooses). CPU of the whole
process, as in section 2.

| | HTTPS | HTTPS, basic auth | ratio | HTTPS gzip | HTTPS gzip, basic auth | ratio | clear text (section 2) | clear text gzip |
|---|---|---|---|---|---|---|---|---|
| CPU ms per scrape, wrk | $tls | $auth | **$(calc "$auth / $tls")x** | $tls_gz | $auth_gz | **$(calc "$auth_gz / $tls_gz")x** | $(fig scrape.ours.wrk.cpu_ms) | $(fig scrape.ours_gz.wrk.cpu_ms) |
| CPU ms per scrape, h2load | $(fig scrape.tls.h2load.cpu_ms) | $(fig scrape.tls_auth.h2load.cpu_ms) | $(calc "$(fig scrape.tls_auth.h2load.cpu_ms) / $(fig scrape.tls.h2load.cpu_ms)")x | $(fig scrape.tls_gz.h2load.cpu_ms) | $(fig scrape.tls_auth_gz.h2load.cpu_ms) | $(calc "$(fig scrape.tls_auth_gz.h2load.cpu_ms) / $(fig scrape.tls_gz.h2load.cpu_ms)")x | $(fig scrape.ours.h2load.cpu_ms) | $(fig scrape.ours_gz.h2load.cpu_ms) |
| latency p50 / p99 ms, wrk | $(fig scrape.tls.wrk.p50_ms) / $(fig scrape.tls.wrk.p99_ms) | $(fig scrape.tls_auth.wrk.p50_ms) / $(fig scrape.tls_auth.wrk.p99_ms) | | $(fig scrape.tls_gz.wrk.p50_ms) / $(fig scrape.tls_gz.wrk.p99_ms) | $(fig scrape.tls_auth_gz.wrk.p50_ms) / $(fig scrape.tls_auth_gz.wrk.p99_ms) | | $(fig scrape.ours.wrk.p50_ms) / $(fig scrape.ours.wrk.p99_ms) | $(fig scrape.ours_gz.wrk.p50_ms) / $(fig scrape.ours_gz.wrk.p99_ms) |
| scrapes per second, wrk | $(fig scrape.tls.wrk.rps) | $(fig scrape.tls_auth.wrk.rps) | | $(fig scrape.tls_gz.wrk.rps) | $(fig scrape.tls_auth_gz.wrk.rps) | | $(fig scrape.ours.wrk.rps) | $(fig scrape.ours_gz.wrk.rps) |

TLS costs $(calc "$tls / $(fig scrape.ours.wrk.cpu_ms)" 1)x the CPU of a clear-text scrape of the plain page and $(calc "$tls_gz / $(fig scrape.ours_gz.wrk.cpu_ms)" 1)x with gzip: the
2.5 MB page is encrypted at every scrape, the kept page only spares its encoding. The first
authenticated request pays bcrypt: on a connection of its own, from the end of its handshake
to the first byte of the answer, it took $(fig scrape.tls_auth.first.ms) ms, and the next one, whose user and
password are remembered, $(fig scrape.tls_auth.second.ms) ms (both before the load above).

Targets: CPU per authenticated scrape <= 1.3x the unauthenticated one: plain $(ok "$auth / $tls <= 1.3"), gzip
$(ok "$auth_gz / $tls_gz <= 1.3").

EOF
}

# What follows the measured sections in every RESULTS.md.
appendices() {
  if [[ -f $root/bench/ANALYSIS.md ]]; then cat "$root/bench/ANALYSIS.md"; fi
  if [[ -f $root/bench/SOAK.md ]]; then
    echo
    cat "$root/bench/SOAK.md"
  fi
  # The fleet section, which `bench.sh fleet` writes (scripts/bench-fleet.sh), stays as it is.
  if [[ -f $results ]] && grep -q '^## Fleet' "$results"; then
    echo
    awk '/^## Fleet/ { keep = 1; print; next } /^## / { keep = 0 } keep' "$results"
  fi
  if [[ -f $results ]] && grep -qxF "$CHURN_HEADING" "$results"; then
    echo
    churn_kept
  fi
}

# The series churn section: a `bench.sh churn` run writes it at the end of RESULTS.md, and the
# other runs keep it there.
# shellcheck disable=SC2016 # the backquotes are Markdown's
CHURN_HEADING='## Series churn: deleted VMs, with and without `--forget_gone_after`'
churn_kept() { awk -v heading="$CHURN_HEADING" '$0 == heading { keep = 1 } keep' "$results"; }

# How much a churn figure grew on one side between two samples.
churn_growth() { # SIDE WHAT FIRST LAST
  calc "$(fig "churn.$1.$4.$2") - $(fig "churn.$1.$3.$2")" 0
}

churn_section() {
  local samples setup forget first last n what row kept gone nics
  read -ra samples <<<"$(fact churn.samples)"
  read -ra setup <<<"$(fact churn.setup)"
  forget=$(fact churn.forget_after)
  first=${samples[1]:-MISSING} last=${samples[-1]}
  cat <<EOF
$CHURN_HEADING

Measured on $(fact churn.date) (load average at the end: $(fact churn.load_end)), $(fact cpu_model),
$(fact nproc) CPUs, PLUMO_BENCH_REPS=$reps.

\`build-bench/bench/bench_churn\`: the service's own passes (\`spawn()\` as in section 4: the
stand-in helper \`bench/vm_helper\`, every NIC's counters, the gauges, the document published to
the private broker) over a libvirt test-driver host whose file is written anew before each
pass. ${setup[0]:-MISSING} tenant VMs stay for the whole run; beside them each pass finds ${setup[1]:-MISSING} new tenant
VMs, which are gone by the next pass, until ${setup[2]:-MISSING} have come and gone. Every VM has ${setup[3]:-MISSING} NICs;
the host has no router. After the first pass, every tenth pass and after the last, the page is
fetched as a scrape fetches it (the kept page, plain and gzip) and the process measured:
VmRSS, and the bytes the allocator has handed out. One process keeps the series of deleted VMs
(\`--forget_gone_after\` 0, the default: "kept"), another lets them go after $forget passes
("let go"); both tune the allocator as the service does, and they run one after the other.

| VMs come and gone | series: kept / let go | page KiB: kept / let go | gzip KiB: kept / let go | VmRSS MiB: kept / let go | heap in use MiB: kept / let go |
|---|---|---|---|---|---|
EOF
  for n in "${samples[@]}"; do
    row="| $n"
    for what in series page_bytes gzip_bytes rss_kib heap_kib; do
      kept=$(fig "churn.0.$n.$what") gone=$(fig "churn.$forget.$n.$what")
      case $what in
        *_bytes) kept=$(calc "$kept / 1024" 0) gone=$(calc "$gone / 1024" 0) ;;
        *_kib) kept=$(mib "$kept") gone=$(mib "$gone") ;;
      esac
      row+=" | $kept / $gone"
    done
    echo "$row |"
  done
  nics=$(calc "($last - $first) * ${setup[3]:-MISSING}" 0)
  local page_kept rss_kept series_gone page_gone rss_gone
  page_kept=$(churn_growth 0 page_bytes "$first" "$last")
  rss_kept=$(churn_growth 0 rss_kib "$first" "$last")
  series_gone=$(churn_growth "$forget" series "$first" "$last")
  page_gone=$(churn_growth "$forget" page_bytes "$first" "$last")
  rss_gone=$(churn_growth "$forget" rss_kib "$first" "$last")
  cat <<EOF

From $first VMs come and gone to $last, that is $nics NICs of deleted VMs more:

- kept: $(churn_growth 0 series "$first" "$last") series more, a page $(calc "$page_kept / 1048576" 1) MiB longer ($(calc "$page_kept / $nics" 0) bytes per NIC,
  $(calc "$(churn_growth 0 gzip_bytes "$first" "$last") / $nics" 0) with gzip) and a VmRSS $(calc "$rss_kept / 1024" 1) MiB higher ($(calc "$rss_kept * 1024 / $nics" 0) bytes per NIC; the
  allocator's bytes in use $(calc "$(churn_growth 0 heap_kib "$first" "$last") / 1024" 1) MiB more);
- let go: $series_gone series more, a page $(calc "$page_gone / 1024" 1) KiB longer (the newer tenants' names are a
  digit longer) and a VmRSS $(calc "$rss_gone / 1024" 1) MiB higher (bytes in use $(calc "$(churn_growth "$forget" heap_kib "$first" "$last") / 1024" 1) MiB more). What
  stays are the series of the VMs that stay, of the pass's new VMs and of those that fewer
  than $forget passes have missed.

Targets when they are let go: no series more ($(ok "$series_gone == 0")), the page within 2% ($(ok "$page_gone <= 0.02 * $(fig "churn.$forget.$first.page_bytes")")), VmRSS
within 1 MiB ($(ok "$rss_gone <= 1024")). Median pass, wall / this process's CPU: kept
$(fig churn.0.pass_wall_ms) / $(fig churn.0.pass_self_ms) ms, let go $(fig "churn.$forget.pass_wall_ms") / $(fig "churn.$forget.pass_self_ms") ms: the helper calls are most of the wall time, which the
machine's load moves from one run to the next; letting series go costs no CPU that shows.
EOF
}

if [[ $mode == churn ]]; then
  # The churn section takes the old one's place at the end; everything before it stays.
  [[ -f $results ]] || die "$results must exist for a churn run to go into it"
  : >"$missing" # the figures of the other sections are not this run's
  awk -v heading="$CHURN_HEADING" '
    $0 == heading { exit }
    /^$/ { blank++; next }
    { while (blank > 0) { print ""; blank-- } print }' "$results" >"$work/results.md"
  {
    echo
    churn_section
  } >>"$work/results.md"
  finish "the series churn section of $results"
  exit 0
fi

if [[ $mode == http ]]; then
  # Section 3 takes the old one's place; section 6 points to it for the small page over HTTPS
  # (which it held before section 3 had it), and the appendices are brought up to date.
  [[ -f $results ]] || die "$results must exist for a section-3 run to go into it"
  : >"$missing" # the figures of the other sections are not this run's
  limit_section >"$work/section-3.md"
  awk -v section="$work/section-3.md" -v appendix="$(head -1 "$root/bench/ANALYSIS.md")" '
    $0 == appendix { exit }
    /^## 3\. / { while ((getline line < section) > 0) print line; skipping = 1; next }
    /^## 4\. / { skipping = 0 }
    /^### Small page against nginx/ { print "The small page over HTTPS against nginx, kept alive and with a full handshake per request, is"; print "in section 3."; print ""; skipping = 1; next }
    /^### Scrapes of 20,000 series/ { skipping = 0 }
    !skipping' "$results" >"$work/results.md"
  appendices >>"$work/results.md"
  finish "section 3 of $results"
  exit 0
fi

if [[ $mode == operate ]]; then
  # The operate section is the headline: it takes the old one's place, or goes before section
  # 1; everything else stays.
  [[ -f $results ]] || die "$results must exist for an operate run to go into it"
  : >"$missing" # the figures of the other sections are not this run's
  operate_section >"$work/operate.md"
  awk -v section="$work/operate.md" -v heading="$OPERATE_HEADING" '
    function put() { while ((getline line < section) > 0) print line; done = 1 }
    $0 == heading { put(); skipping = 1; next }
    skipping && /^## / { skipping = 0 }
    !done && /^## 1\. / { put(); print "" }
    !skipping' "$results" >"$work/results.md"
  finish "the operate section of $results"
  exit 0
fi

if [[ $mode == pass ]]; then
  # Section 4 takes the old one's place and the appendices are brought up to date; the other
  # sections stay as they were.
  [[ -f $results ]] || die "$results must exist for a section-4 run to go into it"
  pass_section >"$work/section-4.md"
  awk -v section="$work/section-4.md" -v appendix="$(head -1 "$root/bench/ANALYSIS.md")" '
    $0 == appendix { exit }
    /^## 4\. / { while ((getline line < section) > 0) print line; skipping = 1; next }
    /^## 5\. / { skipping = 0 }
    !skipping' "$results" >"$work/results.md"
  appendices >>"$work/results.md"
  finish "section 4 of $results"
  exit 0
fi

# The first scrape after a pass: the kept page's scrape, and the encoding (and compression)
# that scrape does for the families the pass changed, from section 1.
first_plain=$(calc "$(fig scrape.ours.wrk.cpu_ms) + $(fig encode.BM_EncodeChunked.cpu_ms)" 2)
first_gz=$(calc "$(fig scrape.ours_gz.wrk.cpu_ms) + $(fig encode.BM_EncodeChunked.cpu_ms) + $(fig encode.BM_GzipPage.cpu_ms)" 2)
{
  cat <<EOF
# Benchmark results

Measured by \`scripts/bench.sh\` (PLUMO_BENCH_REPS=$reps) on $(fact date), written by
\`scripts/bench-report.sh\`.

| machine | |
|---|---|
| CPU | $(fact cpu_model), $(fact nproc) CPUs |
| kernel | $(fact kernel) |
| OS | $(fact os) |
| load average at the end | $(fact load_end) |

The machine is shared with other engineers' builds and tests, so wall-clock figures are noisy:
every figure is the median of $reps runs, both sides of a comparison run alternately in the same
run, and CPU time (which the load disturbs far less than wall time) is the headline wherever
there is a choice. CPU time of a server is read from /proc before and after each load run: the
run time of each of its threads (/proc/PID/task/TID/schedstat, in ns), checked against user +
system time in /proc/PID/stat, which counts the same time (threads that ended included) in
ticks of $(calc "1000 / $(fact hz)" 0) ms, too coarse for a few hundred scrapes of a tenth of a millisecond.

EOF
  # The headline, measured by its own run (bench.sh operate), stays as it was.
  if [[ -n $(operate_kept) ]]; then
    operate_kept
    echo
  fi
  cat <<EOF
## 1. Exposition encoding, 20,000 series in 10 families

Google Benchmark (\`build-bench/bench/bench_encode\`), the same series and values in both
registries, same process: 8 bridge families x 2,250 series and 2 static-NAT families x 1,000
series, labels HOST, VM, DEVICE, MAC with realistic values (32-byte host name, "i-2-1000-VM",
"tap-1000-0", MACs). Ours writes the page straight from its registry; prometheus-cpp's
serializer needs the families gathered first (\`Registry::Collect\`, a copy of every series).

| | CPU ms per exposition (median) | wall ms |
|---|---|---|
| ours, \`plumo::metrics::encode\` (registry to page) | $(fig encode.BM_PlumoEncode.cpu_ms) | $(fig encode.BM_PlumoEncode.real_ms) |
| prometheus-cpp \`TextSerializer::Serialize\` (gathered families to page) | $(fig encode.BM_PrometheusTextSerializer.cpu_ms) | $(fig encode.BM_PrometheusTextSerializer.real_ms) |
| (prometheus-cpp \`Registry::Collect\`, which the reference needs before it) | $(fig encode.BM_Collect.cpu_ms) | $(fig encode.BM_Collect.real_ms) |
| (ours: updating the 20,000 gauges as a pass does, \`BM_SetGauges\`) | $(fig encode.BM_SetGauges.cpu_ms) | $(fig encode.BM_SetGauges.real_ms) |
| ours as the service encodes, once per pass: into chunks (\`BM_EncodeChunked\`) | $(fig encode.BM_EncodeChunked.cpu_ms) | $(fig encode.BM_EncodeChunked.real_ms) |
| and compressed for gzip scrapers, once per pass (\`BM_GzipPage\`, zlib level 2) | $(fig encode.BM_GzipPage.cpu_ms) | $(fig encode.BM_GzipPage.real_ms) |

Ratio: ours is **$(calc "$(fig encode.BM_PrometheusTextSerializer.cpu_ms) / $(fig encode.BM_PlumoEncode.cpu_ms)" 1)x** faster than the serializer alone (target >= 3x: $(ok "$(fig encode.BM_PrometheusTextSerializer.cpu_ms) / $(fig encode.BM_PlumoEncode.cpu_ms) >= 3")),
$(calc "($(fig encode.BM_PrometheusTextSerializer.cpu_ms) + $(fig encode.BM_Collect.cpu_ms)) / $(fig encode.BM_PlumoEncode.cpu_ms)" 1)x faster than gathering and serializing.
Pages, counted on each page by the benchmark: ours $(fig encode.BM_PlumoEncode.bytes) bytes and $(fig encode.BM_PlumoEncode.series) series, the
reference's $(fig encode.BM_PrometheusTextSerializer.bytes) bytes and $(fig encode.BM_PrometheusTextSerializer.series) series ($(byte_difference "$(fig encode.BM_PlumoEncode.bytes)" "$(fig encode.BM_PrometheusTextSerializer.bytes)")). Ours also
sorts families, labels and series; the reference writes them in the registry's order.

## 2. Scraping a page that nothing changed since the last scrape: "/metrics" with 20,000 series

This section scrapes one generation of the page over and over: no pass runs between the
scrapes, so each sends what the first one encoded. In operation every scrape follows a pass
(a pass every 3 s, a scrape every 15 s), and that first scrape after a pass encodes again the
families the pass changed, and compresses them for a gzip scraper (as Prometheus always is):
from section 1, measured in the same run, that scrape costs the kept page's scrape plus the
chunked encoding ($(fig encode.BM_EncodeChunked.cpu_ms) ms), plus the compression ($(fig encode.BM_GzipPage.cpu_ms) ms) for gzip. The targets below are judged
on that first scrape after a pass; the operate section above measures the whole of it where it
happens.

- Ours: \`build-bench/bench/bench_server\`, the service's own transport (\`plumo::http::serve\`
  on one worker thread per CPU) and handlers, after one real collection pass (\`spawn\` with
  the stand-in helper \`bench/vm_helper\`, libvirt test driver, publishing to a private broker;
  the pass took $(fact scrape.fill_seconds) s). It serves $(fig scrape.ours.series) bridge series ($(fig scrape.ours.bytes) bytes plain,
  $(fig scrape.ours.gzip_bytes) bytes gzip: **$(calc "100 * $(fig scrape.ours.gzip_bytes) / $(fig scrape.ours.bytes)" 1)%**). The page is encoded
  once per registry change and kept; the load below scrapes one generation over and over.
- Beside it, in the same process: \`/metrics-uncached\` answers as the service did before the page
  was kept, encoding the whole page into a buffer of its own at every scrape.
- Reference: Debian's \`prometheus-libvirt-exporter\` on the same fixture
  (\`--libvirt.uri test:///.../host-scrape.xml\`), which collects at scrape time.
  It serves $(fig scrape.ref.interface_series) interface series and $(fig scrape.ref.series) series in all ($(fig scrape.ref.bytes) bytes plain,
  $(fig scrape.ref.gzip_bytes) gzip).
- Fixture: 500 tenant VMs x 5 NICs + 5 routers (505 domains, 2,500 NICs). The reference lists
  at most 512 domains (it reported $(fig scrape.ref.domains)), so 1,250 VMs x 2 NICs cannot be compared:
  the same 20,000 interface series come from 500 x 5.
- Load: \`wrk --latency -t1 -c1 -d$(fact scrape.wrk_seconds)s\` (HTTP/1.1) and \`h2load -c1 -n 200\`
  (h2c; the reference speaks no h2c, so \`h2load --h1 -n 10\`), one scraper at a time; gzip with
  \`-H "Accept-Encoding: gzip"\`.

| | ours, kept page | ours, gzip | ours, encoding every scrape | reference | reference, gzip |
|---|---|---|---|---|---|
| CPU ms per scrape, wrk (HTTP/1.1) | **$(fig scrape.ours.wrk.cpu_ms)** | **$(fig scrape.ours_gz.wrk.cpu_ms)** | $(fig scrape.uncached.wrk.cpu_ms) | $(fig scrape.go.wrk.cpu_ms) | $(fig scrape.go_gz.wrk.cpu_ms) |
| CPU ms per scrape, h2load (ours h2c, reference HTTP/1.1) | $(fig scrape.ours.h2load.cpu_ms) | $(fig scrape.ours_gz.h2load.cpu_ms) | $(fig scrape.uncached.h2load.cpu_ms) | $(fig scrape.go.h2load.cpu_ms) | $(fig scrape.go_gz.h2load.cpu_ms) |
| latency p50 / p99 ms, wrk | $(fig scrape.ours.wrk.p50_ms) / $(fig scrape.ours.wrk.p99_ms) | $(fig scrape.ours_gz.wrk.p50_ms) / $(fig scrape.ours_gz.wrk.p99_ms) | $(fig scrape.uncached.wrk.p50_ms) / $(fig scrape.uncached.wrk.p99_ms) | $(fig scrape.go.wrk.p50_ms) / $(fig scrape.go.wrk.p99_ms) | $(fig scrape.go_gz.wrk.p50_ms) / $(fig scrape.go_gz.wrk.p99_ms) |
| mean latency ms, h2load | $(fig scrape.ours.h2load.mean_ms) | $(fig scrape.ours_gz.h2load.mean_ms) | $(fig scrape.uncached.h2load.mean_ms) | $(fig scrape.go.h2load.mean_ms) | $(fig scrape.go_gz.h2load.mean_ms) |
| scrapes per second, one client | $(fig scrape.ours.wrk.rps) | $(fig scrape.ours_gz.wrk.rps) | $(fig scrape.uncached.wrk.rps) | $(fig scrape.go.wrk.rps) | $(fig scrape.go_gz.wrk.rps) |

What each side does at a scrape, and the pages they serve:

- ours, kept page: sends the page that the first scrape after the last pass encoded (and, to
  gzip scrapers, the compressed copy the first of them made); the scrape reads and encodes
  nothing. In operation that first scrape is every scrape (see above).
- ours, encoding every scrape: encodes the whole page from the registry at the scrape (plain
  only); it reads nothing from libvirt either, since collection is the pass's job.
- reference: reads every domain's statistics from libvirt, builds its families, encodes and,
  for gzip scrapers, compresses, all at the scrape.

| page | ours | reference |
|---|---|---|
| bytes, plain | $(fig scrape.ours.bytes) | $(fig scrape.ref.bytes) |
| bytes, gzip | $(fig scrape.ours.gzip_bytes) | $(fig scrape.ref.gzip_bytes) |
| interface traffic series | $(fig scrape.ours.series) | $(fig scrape.ref.interface_series) |
| series in all | $(fig scrape.ours.all_series) | $(fig scrape.ref.series) |

Ratios, CPU per scrape over HTTP/1.1:

- What an operator pays per scrape, each side as it runs, on the first scrape after a pass: the
  reference spends **$(calc "$(fig scrape.go_gz.wrk.cpu_ms) / $first_gz" 0)x** ours with gzip on both sides (ours $first_gz ms), $(calc "$(fig scrape.go.wrk.cpu_ms) / $first_plain" 0)x plain (ours
  $first_plain ms). On the kept page, with no pass since the last scrape: $(calc "$(fig scrape.go.wrk.cpu_ms) / $(fig scrape.ours.wrk.cpu_ms)" 0)x plain, $(calc "$(fig scrape.go_gz.wrk.cpu_ms) / $(fig scrape.ours_gz.wrk.cpu_ms)" 0)x gzip. This compares
  different work: ours collects in its passes, the reference at the scrape.
- Encoding at the scrape on both sides: the reference spends **$(calc "$(fig scrape.go.wrk.cpu_ms) / $(fig scrape.uncached.wrk.cpu_ms)" 1)x** our side that encodes every
  scrape, $(calc "($(fig scrape.go.wrk.cpu_ms) / $(fig scrape.ref.series)) / ($(fig scrape.uncached.wrk.cpu_ms) / $(fig scrape.ours.all_series))" 1)x per series of each page. The reference still does more: it also collects.
- Ours: encoding at every scrape spends $(calc "$(fig scrape.uncached.wrk.cpu_ms) / $(fig scrape.ours.wrk.cpu_ms)" 1)x the kept page.

| resident set after the scrapes | ours | reference | ratio |
|---|---|---|---|
| VmRSS | $(mib "$(fig memory.server_scraped.rss_kib)") MiB | $(mib "$(fig memory.ref_scraped.rss_kib)") MiB | **$(calc "$(fig memory.ref_scraped.rss_kib) / $(fig memory.server_scraped.rss_kib)" 1)x** smaller |
| of which anonymous (RssAnon) | $(mib "$(fig memory.server_scraped.anon_kib)") MiB | $(mib "$(fig memory.ref_scraped.anon_kib)") MiB | $(calc "$(fig memory.ref_scraped.anon_kib) / $(fig memory.server_scraped.anon_kib)" 1)x |
| proportional set (Pss) | $(mib "$(fig memory.server_scraped.pss_kib)") MiB | $(mib "$(fig memory.ref_scraped.pss_kib)") MiB | $(calc "$(fig memory.ref_scraped.pss_kib) / $(fig memory.server_scraped.pss_kib)" 1)x |

Targets, on the first scrape after a pass: CPU per scrape <= 2 ms: plain $(ok "$first_plain <= 2"), gzip $(ok "$first_gz <= 2")
(on the kept page: $(ok "$(fig scrape.ours.wrk.cpu_ms) <= 2")); per scrape as operated >= 100x less than the reference, with gzip as
Prometheus scrapes: $(ok "$(fig scrape.go_gz.wrk.cpu_ms) / $first_gz >= 100"); encoding at the scrape >= 3x less than the reference (the encoder's
own target, section 1): $(ok "$(fig scrape.go.wrk.cpu_ms) / $(fig scrape.uncached.wrk.cpu_ms) >= 3"); gzip page <= 15% of the plain one: $(ok "$(fig scrape.ours.gzip_bytes) <= 0.15 * $(fig scrape.ours.bytes)");
resident set >= 5x smaller: $(ok "$(fig memory.ref_scraped.rss_kib) / $(fig memory.server_scraped.rss_kib) >= 5").

EOF
  limit_section
  pass_section
  cat <<EOF
## 5. Memory

| | ours | reference |
|---|---|---|
| idle VmRSS (just started, nothing collected) | $(mib "$(fig memory.idle.rss_kib)") MiB (\`plumo-exporter\`) | $(mib "$(fig memory.ref_idle.rss_kib)") MiB |
| idle RssAnon (the process's own memory) | $(mib "$(fig memory.idle.anon_kib)") MiB | $(mib "$(fig memory.ref_idle.anon_kib)") MiB |
| idle Pss | $(mib "$(fig memory.idle.pss_kib)") MiB | $(mib "$(fig memory.ref_idle.pss_kib)") MiB |
| bench_server before its pass / after (20,000 series) / after the scrapes | $(mib "$(fig memory.server.idle_rss_kib)") / $(mib "$(fig memory.server.filled_rss_kib)") / $(mib "$(fig memory.server_scraped.rss_kib)") MiB | $(mib "$(fig memory.ref_idle.rss_kib)") idle / $(mib "$(fig memory.ref_scraped.rss_kib)") MiB after the scrapes |
| bench_server: bytes the allocator has handed out, before / after its pass | $(mib "$(fig memory.server.idle_heap_kib)") / $(mib "$(fig memory.server.filled_heap_kib)") MiB | |

Growth with 20,000 series, after the pass: $(calc "($(fig memory.server.filled_rss_kib) - $(fig memory.server.idle_rss_kib)) / 20000" 2) KiB per series
(target <= 2 KiB: $(ok "($(fig memory.server.filled_rss_kib) - $(fig memory.server.idle_rss_kib)) / 20000 <= 2")); after the scrapes as well:
$(calc "($(fig memory.server_scraped.rss_kib) - $(fig memory.server.idle_rss_kib)) / 20000" 2) KiB per series. Idle VmRSS target <= 8 MiB: $(ok "$(fig memory.idle.rss_kib) <= 8192").

EOF
  https_section
  cat <<EOF
## Reproduce

    bash scripts/bench.sh            # as root; PLUMO_BENCH_REPS=5 for more repetitions
    bash scripts/bench-report.sh     # this file again from build-bench/results.tsv

EOF
  appendices
} >"$work/results.md"
finish "$results"
