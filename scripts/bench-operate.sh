# The operate section of scripts/bench.sh (`bash scripts/bench.sh operate`), sourced by it after
# its set-up: the service collecting as an operator runs it, beside Debian's
# prometheus-libvirt-exporter on the same daemon, in one run.
#
# The host: the project's real libvirtd (QEMU driver) with N paused tenant guests of 2 NICs
# each (real taps) and one virtual router (sshd in a network namespace, its static-NAT script
# reporting every tenant NIC), the broker, all built by scripts/e2e-world.sh; the service and
# the reference helper as the package installs them (cmake --install, stripped), run in a
# private mount namespace where /opt/exporter/bin/vm_helper is the packaged helper and
# qemu:///system is this libvirtd; Debian's Prometheus scraping every 15 s (with gzip, as it
# always asks). For each N, libvirtd's idle CPU first, then one row at a time, each given its
# warm-up and then PLUMO_OPERATE_SECONDS of steady state:
#   fresh  the service by default (--collection fresh) with the reference helper
#   virsh  the same with the former virsh-based helper (bench/virsh_vm_helper), at the sizes of
#          PLUMO_OPERATE_VIRSH_AT
#   lean   --collection lean, when the binary's --help offers it (else recorded as not measured)
#   peer   prometheus-libvirt-exporter on the same libvirtd, scraped by the same Prometheus
# CPU from /proc/PID/stat fields 14-17 (the process's own and its reaped children's) and
# libvirtd's beyond its idle rate; passes from the service's own counter, pass wall time from
# its gauge as Prometheus sampled it. Beside the rows: single helper calls through the
# service's runner, the floor of reading every tenant NIC's counters, and where the CPU goes
# (perf, at the largest N).
# shellcheck shell=bash
# shellcheck disable=SC2154 # work, root, build, hz, results, pids: scripts/bench.sh sets them

operate_seconds=${PLUMO_OPERATE_SECONDS:-180}
operate_idle=${PLUMO_OPERATE_IDLE_SECONDS:-60}
operate_warmup=20
read -ra operate_sizes <<<"${PLUMO_OPERATE_SIZES:-25 100 200}"
read -ra operate_virsh_at <<<"${PLUMO_OPERATE_VIRSH_AT:-25}"
world=$work/world
pkg=$work/pkg
world_sh=$root/scripts/e2e-world.sh
record operate.seconds "$operate_seconds"
record operate.idle_seconds "$operate_idle"
record operate.sizes "${operate_sizes[*]}"
record operate.virsh_at "${operate_virsh_at[*]}"

# The package's files, as dpkg would lay them out (the same install rules, stripped).
cmake --install "$build" --prefix "$pkg" --strip >/dev/null
helper=$pkg/opt/exporter/bin/vm_helper
virsh_helper=$root/bench/virsh_vm_helper
service=$pkg/opt/plumo-exporter
if "$service/bin/plumo-exporter" --help | grep -q -- '--collection'; then
  lean_supported=1
else
  lean_supported=0
  log "operate: this binary has no --collection: the lean rows are not measured"
fi
record operate.lean_supported "$lean_supported"

# ---- the host -----------------------------------------------------------------------------
read -r libvirt_port amqp_port dist_port epmd_port amqps_port svc_port peer_port prom_port \
  < <(free_ports 8)
world_id=$((libvirt_port % 90000 + 10))
tenant() { echo "i-2-$1-VM"; }
# Tenant K: NICs on taps pe<ID>t<K>a and ...b, MACs 02:00:00:<K as two bytes>:0a / :0b.
tenant_items() { # FROM TO
  local k
  for ((k = $1; k <= $2; k++)); do
    printf 'domain %s paused 02:00:00:%02x:%02x:0a/t%da 02:00:00:%02x:%02x:0b/t%db\n' \
      "$(tenant "$k")" $((k >> 8)) $((k & 255)) "$k" $((k >> 8)) $((k & 255)) "$k"
  done
}
# The router reports static NAT for the first NIC of every tenant there will be.
max_n=0
for n in "${operate_sizes[@]}"; do ((n > max_n)) && max_n=$n; done
{
  echo '#!/bin/sh'
  for ((k = 1; k <= max_n; k++)); do
    printf 'echo "02:00:00:%02x:%02x:0a %d %d"\n' $((k >> 8)) $((k & 255)) $((k * 1000)) $((k * 2000))
  done
} >"$work/snat.sh"
{
  echo "helper $helper"
  echo "domain r-1-VM paused 0e:00:a9:fe:00:01/r"
  echo "router r-1-VM 1 snat.sh"
  tenant_items 1 "${operate_sizes[0]}"
} >"$work/world.conf"
log "operate: building the host (libvirtd, ${operate_sizes[0]} tenants, a router, the broker)"
export PLUMO_GUEST_TOOL=$build/bench/bench_guest
bash "$world_sh" up "$world" "$work/world.conf" "$world_id" "$libvirt_port" "$amqp_port" \
  "$dist_port" "$epmd_port" "$amqps_port" >"$work/world.out" 2>&1 || {
  tail -n 30 "$work/world.out" >&2
  exit 1
}
libvirtd_pid=$(cat "$world/libvirt/libvirtd.pid")
tenants_up=${operate_sizes[0]}

# Prometheus: both sides' endpoints every 15 s; the one not under measurement refuses the
# connection, which costs nothing that is counted here.
mkdir -p "$work/prometheus/data"
cat >"$work/prometheus/prometheus.yml" <<YAML
global:
  scrape_interval: 15s
  scrape_timeout: 10s
scrape_configs:
  - job_name: plumo
    static_configs: [{targets: ['127.0.0.1:$svc_port']}]
  - job_name: peer
    static_configs: [{targets: ['127.0.0.1:$peer_port']}]
YAML
prometheus --config.file="$work/prometheus/prometheus.yml" \
  --storage.tsdb.path="$work/prometheus/data" --web.listen-address="127.0.0.1:$prom_port" \
  </dev/null >"$work/prometheus/log" 2>&1 &
pids+=($!)
wait_port "$prom_port" 30
record operate.prometheus_version "$(prometheus --version 2>&1 | awk 'NR == 1 {print $3}')"
record operate.peer_version "$(dpkg-query -W -f='${Version}' prometheus-libvirt-exporter)"
record operate.libvirt_version "$(dpkg-query -W -f='${Version}' libvirt-daemon)"

# ---- measuring ----------------------------------------------------------------------------
# A process's CPU as "OWN CHILDREN" clock ticks: /proc/PID/stat fields 14+15 and 16+17.
proc_cpu() { # PID
  local tail f
  tail=$(_proc_stat_tail "$1") || return 1
  read -ra f <<<"$tail"
  echo "$((f[11] + f[12])) $((f[13] + f[14]))"
}
ticks_total() { # PID
  local own children
  read -r own children < <(proc_cpu "$1")
  echo $((own + children))
}
# One value of an instant Prometheus query (the first series), or nothing.
prom_query() { # EXPR
  curl -s "http://127.0.0.1:$prom_port/api/v1/query" --data-urlencode "query=$1" |
    sed -n 's/.*"value":\[[^,]*,"\([^"]*\)"\].*/\1/p'
}
passes_now() {
  curl -s "http://127.0.0.1:$svc_port/metrics" |
    awk '$1 ~ /^plumo_collection_passes_total/ {print $NF; exit}'
}
# The service's process: the child of its namespace's first process.
service_pid() {
  local init
  init=$(cat "$world/exporter.init" 2>/dev/null) || return 1
  awk '{print $1}' "/proc/$init/task/$init/children" 2>/dev/null
}
start_service() { # EXTRA_ARGS... (the service in the background; its PID in exporter.pid)
  rm -f "$world/exporter.init"
  bash "$world_sh" exporter "$world" "$service" --listen_addr "127.0.0.1:$svc_port" \
    --allow_addr 127.0.0.1 --amqp_port "$amqp_port" --amqp_user plumo \
    --amqp_passwd plumo-secret --amqp_vhost plumo --amqp_retry_max 3 \
    --amqp_retry_interval 2 --libvirt_ticker 3 "$@" </dev/null >>"$work/service.out" 2>&1 &
  service_job=$!
  pids+=("$service_job")
}
stop_service() {
  kill -KILL "$service_job" 2>/dev/null || true
  wait "$service_job" 2>/dev/null || true
}
# Waits until the service has run a pass and the warm-up is over; false if it never passes.
service_warm() {
  local i p
  for ((i = 0; i < 600; i++)); do
    p=$(passes_now || true)
    [[ -n $p && $p != 0 ]] && break
    sleep 0.1
  done
  [[ -n ${p:-} && $p != 0 ]] || return 1
  sleep "$operate_warmup"
}

# libvirtd's idle CPU rate at this size, in ticks per second (fractional).
measure_idle() { # N
  local l0 l1
  log "operate: N=$1, libvirtd idle for $operate_idle s"
  l0=$(ticks_total "$libvirtd_pid")
  sleep "$operate_idle"
  l1=$(ticks_total "$libvirtd_pid")
  idle_rate=$(calc "($l1 - $l0) / $operate_idle" 4)
  record "operate.$1.idle_libvirtd_s_per_min" "$(calc "$idle_rate * 60 / $hz" 3)"
}

# Records a row's CPU per minute: the process's own and its children's, libvirtd's extra.
record_row() { # KEY PROC_BEFORE PROC_AFTER LIBVIRTD_BEFORE LIBVIRTD_AFTER SECONDS
  local o0 c0 o1 c1 per_min
  read -r o0 c0 <<<"$2"
  read -r o1 c1 <<<"$3"
  per_min=$(calc "60 / $6 / $hz" 8)
  record "$1.own_s" "$(calc "($o1 - $o0) * $per_min" 3)"
  record "$1.children_s" "$(calc "($c1 - $c0) * $per_min" 3)"
  record "$1.libvirtd_extra_s" "$(calc "(($5 - $4) - $idle_rate * $6) * $per_min" 3)"
}

measure_service_row() { # N ROW EXTRA_ARGS...
  local n=$1 row=$2 key="operate.$1.$2" pid p0 p1 s0 s1 l0 l1 t0 t1
  shift 2
  log "operate: N=$n, $row: warm-up, then $operate_seconds s"
  start_service "$@"
  if ! service_warm || ! pid=$(service_pid) || [[ -z $pid ]]; then
    log "warning: the service did not run a pass ($row at N=$n); see $work/service.out"
    stop_service
    return 0
  fi
  p0=$(passes_now) s0=$(proc_cpu "$pid") l0=$(ticks_total "$libvirtd_pid") t0=$(date +%s.%N)
  sleep "$operate_seconds"
  p1=$(passes_now) s1=$(proc_cpu "$pid") l1=$(ticks_total "$libvirtd_pid") t1=$(date +%s.%N)
  local took
  took=$(calc "$t1 - $t0" 3)
  record_row "$key" "$s0" "$s1" "$l0" "$l1" "$took"
  record "$key.passes_per_min" "$(calc "($p1 - $p0) * 60 / $took" 2)"
  record "$key.pass_wall_avg_s" "$(prom_query "avg_over_time(plumo_collection_last_pass_duration_seconds[${operate_seconds}s])")"
  record "$key.pass_wall_max_s" "$(prom_query "max_over_time(plumo_collection_last_pass_duration_seconds[${operate_seconds}s])")"
  record "$key.scrapes" "$(prom_query "count_over_time(up{job=\"plumo\"}[${operate_seconds}s])")"
  record "$key.failures" "$(curl -s "http://127.0.0.1:$svc_port/metrics" |
    awk '/^plumo_[a-z_]*_failed_total/ {s += $NF} END {print s + 0}')"
  stop_service
}

measure_peer_row() { # N
  local n=$1 key="operate.$1.peer" p0 p1 l0 l1 t0 t1 took peer_job
  log "operate: N=$n, peer: warm-up, then $operate_seconds s"
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  unshare -m --propagation private bash -c 'mount --bind "$1" /run/libvirt &&
    exec prometheus-libvirt-exporter --libvirt.uri qemu:///system --web.listen-address "$2"' \
    bash "$world/libvirt/run" "127.0.0.1:$peer_port" </dev/null >"$work/peer.out" 2>&1 &
  peer_job=$!
  pids+=("$peer_job")
  wait_port "$peer_port" 30
  sleep "$operate_warmup"
  p0=$(proc_cpu "$peer_job") l0=$(ticks_total "$libvirtd_pid") t0=$(date +%s.%N)
  sleep "$operate_seconds"
  p1=$(proc_cpu "$peer_job") l1=$(ticks_total "$libvirtd_pid") t1=$(date +%s.%N)
  took=$(calc "$t1 - $t0" 3)
  record_row "$key" "$p0" "$p1" "$l0" "$l1" "$took"
  record "$key.scrapes" "$(prom_query "count_over_time(up{job=\"peer\"}[${operate_seconds}s])")"
  record "$key.interface_series" "$(curl -s "http://127.0.0.1:$peer_port/metrics" |
    grep -c '^libvirt_domain_interface_stats_receive_bytes_total' || true)"
  kill "$peer_job" 2>/dev/null || true
  wait "$peer_job" 2>/dev/null || true
}

# Runs a command as the service's namespace has it: qemu:///system is the world's libvirtd.
in_host_view() { # COMMAND...
  # shellcheck disable=SC2016 # the inner shell expands its own arguments
  unshare -m --propagation private bash -c 'mount --bind "$1/libvirt/run" /run/libvirt &&
    mount --bind "$1/libvirt/etc" /etc/libvirt && shift && exec "$@"' bash "$world" "$@"
}

measure_calls() {
  log "operate: single helper calls through the service's runner"
  local router=r-1-VM tenant1
  tenant1=$(tenant 1)
  in_host_view "$build/bench/bench_operate" calls "$libvirtd_pid" 200 \
    "floor=/bin/true getNic '$tenant1'" \
    "helper.getNic=$helper getNic '$tenant1'" \
    "helper.getLinkLocalAddr=$helper getLinkLocalAddr '$router'" \
    "virsh.getNic=$virsh_helper getNic '$tenant1'" \
    "virsh.getLinkLocalAddr=$virsh_helper getLinkLocalAddr '$router'" >"$work/calls.out" ||
    log "warning: the helper calls could not be measured; see $work/calls.out"
  # What the virsh helper's neighbour source says of the router on this machine.
  record operate.virsh_arp "$(in_host_view setsid -w virsh -q -c qemu:///system domifaddr \
    "$router" --source arp 2>&1 | tr -s '\n' ' ')"
  record_lines call operate.call children_ms libvirtd_ms wall_ms failed <"$work/calls.out"
}

# bench_operate's "TAG KEY VALUE..." lines of one TAG, each value as PREFIX.KEY.NAME.
record_lines() { # TAG PREFIX NAME...
  local tag=$1 prefix=$2 first key values_line i
  local -a names=("${@:3}") values
  while read -r first key values_line; do
    [[ $first == "$tag" ]] || continue
    read -ra values <<<"$values_line"
    for i in "${!names[@]}"; do record "$prefix.$key.${names[i]}" "${values[i]:-}"; done
  done
}

measure_floor() { # N
  log "operate: N=$1, the floor of reading every tenant NIC's counters"
  in_host_view "$build/bench/bench_operate" stats qemu:///system "$libvirtd_pid" 5 \
    >"$work/stats-$1.out" || log "warning: the floor at N=$1 could not be measured"
  record_lines stats "operate.$1.floor" nics self_ms libvirtd_ms wall_ms <"$work/stats-$1.out"
}

# Where a fresh pass's CPU goes at this size: the service and everything it starts, under
# perf from the service's start (perf follows children only from the process it starts), and
# libvirtd beside it. cpu-clock: this machine offers no hardware counters.
measure_perf() { # N
  local n=$1 perf_job lv_job
  command -v perf >/dev/null || {
    log "operate: no perf here; where the CPU goes is not measured"
    return 0
  }
  log "operate: N=$n, perf of a fresh service for 40 s"
  rm -f "$world/exporter.init"
  perf record -q -e cpu-clock -F 499 -o "$work/perf-service.data" -- \
    bash "$world_sh" exporter "$world" "$service" --listen_addr "127.0.0.1:$svc_port" \
    --allow_addr 127.0.0.1 --amqp_port "$amqp_port" --amqp_user plumo \
    --amqp_passwd plumo-secret --amqp_vhost plumo --amqp_retry_max 3 \
    --amqp_retry_interval 2 --libvirt_ticker 3 </dev/null >>"$work/service.out" 2>&1 &
  perf_job=$!
  pids+=("$perf_job")
  perf record -q -e cpu-clock -F 499 -p "$libvirtd_pid" -o "$work/perf-libvirtd.data" \
    -- sleep 40 >/dev/null 2>&1 &
  lv_job=$!
  sleep 40
  kill -KILL "$(cat "$world/exporter.pid")" 2>/dev/null || true
  wait "$perf_job" 2>/dev/null || true
  wait "$lv_job" 2>/dev/null || true
  local i=0 line
  while IFS= read -r line; do
    record "operate.perf.service.$i" "$line"
    i=$((i + 1))
  done < <(perf report -i "$work/perf-service.data" --stdio --sort comm,dso 2>/dev/null |
    awk '!/^#/ && NF && $1 + 0 >= 0.5' | head -n 14)
  i=0
  while IFS= read -r line; do
    record "operate.perf.libvirtd.$i" "$line"
    i=$((i + 1))
  done < <(perf report -i "$work/perf-libvirtd.data" --stdio --sort dso 2>/dev/null |
    awk '!/^#/ && NF && $1 + 0 >= 1' | head -n 10)
  record operate.perf.n "$n"
}

# ---- the rows -----------------------------------------------------------------------------
record operate.date "$(date -u '+%Y-%m-%d %H:%M UTC')"
record operate.load_start "$(cut -d' ' -f1-3 /proc/loadavg)"
for n in "${operate_sizes[@]}"; do
  if ((n > tenants_up)); then
    log "operate: adding tenants $((tenants_up + 1)) to $n"
    tenant_items $((tenants_up + 1)) "$n" >"$work/more.conf"
    bash "$world_sh" add "$world" "$work/more.conf" >>"$work/world.out" 2>&1
    tenants_up=$n
  fi
  sleep 10 # the new guests settle
  record "operate.$n.load" "$(cut -d' ' -f1-3 /proc/loadavg)"
  measure_idle "$n"
  measure_service_row "$n" fresh
  if [[ " ${operate_virsh_at[*]} " == *" $n "* ]]; then
    install -m 755 "$virsh_helper" "$world/helper/vm_helper"
    measure_service_row "$n" virsh
    install -m 755 "$helper" "$world/helper/vm_helper"
  fi
  ((lean_supported)) && measure_service_row "$n" lean --collection lean
  measure_peer_row "$n"
  measure_floor "$n"
  ((n != operate_sizes[0])) || measure_calls
done
measure_perf "${operate_sizes[-1]}"
record operate.load_end "$(cut -d' ' -f1-3 /proc/loadavg)"
record cpu_model "$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
log "figures in $results"
bash "$world_sh" down "$world" >/dev/null 2>&1 || true
bash "$root/scripts/bench-report.sh" "$results"
exit 0
