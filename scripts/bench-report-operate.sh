# The operate section of bench/RESULTS.md (its headline), from the figures of
# `bash scripts/bench.sh operate` (scripts/bench-operate.sh); sourced by scripts/bench-report.sh,
# whose fig, fact, calc and ok it uses.
# shellcheck shell=bash
# shellcheck disable=SC2154 # root and results: scripts/bench-report.sh sets them

OPERATE_HEADING='## Operation: collecting on a real libvirtd, beside the peer'
# The operate section of the RESULTS.md there is, for the runs that measure other sections.
operate_kept() {
  [[ -f $results ]] || return 0
  awk -v heading="$OPERATE_HEADING" '
    $0 == heading { keep = 1; print; next }
    keep && /^## / { exit }
    keep' "$results"
}

# A row's total CPU-seconds per minute: its own, its children's (the helpers), libvirtd's extra.
operate_total() { # KEY
  calc "$(fig "$1.own_s") + $(fig "$1.children_s") + $(fig "$1.libvirtd_extra_s")" 2
}

operate_row() { # N ROW LABEL
  local key="operate.$1.$2" total peer
  total=$(operate_total "$key")
  peer=$(operate_total "operate.$1.peer")
  echo "| $1 | $3 | $(fig "$key.own_s") | $(fig "$key.children_s") | $(fig "$key.libvirtd_extra_s") | **$total** | $(calc "$total / $peer" 1)x | $(fig "$key.passes_per_min") | $(calc "$(fig "$key.pass_wall_avg_s")" 3) / $(calc "$(fig "$key.pass_wall_max_s")" 3) | $(fig "$key.failures") |"
}

operate_section() {
  local sizes virsh_at lean n total peer fresh virsh line i key largest
  read -ra sizes <<<"$(fact operate.sizes)"
  read -ra virsh_at <<<"$(fact operate.virsh_at)"
  lean=$(fact operate.lean_supported)
  largest=${sizes[-1]}
  cat <<EOF
$OPERATE_HEADING

Measured by \`bash scripts/bench.sh operate\` on $(fact operate.date), $(fact cpu_model), $(fact nproc) CPUs
(load average at the start $(fact operate.load_start), at the end $(fact operate.load_end); the machine is shared
with other engineers' builds and tests). libvirt $(fact operate.libvirt_version), Prometheus $(fact operate.prometheus_version),
prometheus-libvirt-exporter $(fact operate.peer_version).

The host is built by \`scripts/e2e-world.sh\`: the project's real libvirtd (QEMU driver) with N
paused tenant guests of 2 NICs each on real taps and one virtual router (an sshd in a network
namespace whose static-NAT script reports every tenant's first NIC), and the broker. The
service and the reference helper are the package's files (the package's install rules,
stripped), run in a private mount namespace where \`/opt/exporter/bin/vm_helper\` is the
packaged helper and \`qemu:///system\` is this libvirtd; a pass every 3 s (the default ticker),
documents published to the broker. Debian's Prometheus scrapes every 15 s (gzip, as it always
asks). The peer, Debian's \`prometheus-libvirt-exporter\`, reads the same libvirtd at
\`qemu:///system\` and is scraped by the same Prometheus every 15 s; it collects at each scrape,
four times a minute, where the service collects twenty times.

For each N: libvirtd's idle CPU for $(fact operate.idle_seconds) s, then one row at a time, each after a warm-up of
20 s, for $(fact operate.seconds) s of steady state. CPU-seconds per minute: the process's own CPU and its
reaped children's (\`/proc/PID/stat\` fields 14-15 and 16-17: for the service, the runner's bash
and the helper it runs), and libvirtd's beyond its idle rate. Rows:

- fresh: \`--collection fresh\`, the default pass, with the reference helper;
- virsh: the same with the former virsh-based helper (\`bench/virsh_vm_helper\`), at N = ${virsh_at[*]};
- lean: \`--collection lean\`;
- peer: the peer.

| VMs | | own | helpers | libvirtd's extra | **total** | / peer's total | passes per minute | pass wall, mean / max s | failures counted |
|---|---|---|---|---|---|---|---|---|---|
EOF
  for n in "${sizes[@]}"; do
    operate_row "$n" fresh "plumo, fresh, reference helper"
    if [[ " ${virsh_at[*]} " == *" $n "* ]]; then operate_row "$n" virsh "plumo, fresh, virsh helper (before)"; fi
    if [[ $lean == 1 ]]; then
      operate_row "$n" lean "plumo, lean"
    else
      echo "| $n | plumo, lean | not measured: this build has no \`--collection\` | | | | | | | |"
    fi
    key="operate.$n.peer"
    echo "| $n | **peer** | $(fig "$key.own_s") | - | $(fig "$key.libvirtd_extra_s") | **$(operate_total "$key")** | 1.0x | ($(calc "$(fig "$key.scrapes") * 60 / $(fact operate.seconds)" 1) scrapes) | | |"
  done
  echo
  echo "Targets, from the same run:"
  echo
  for n in "${sizes[@]}"; do
    peer=$(operate_total "operate.$n.peer")
    fresh=$(operate_total "operate.$n.fresh")
    if [[ $lean == 1 ]]; then
      total=$(operate_total "operate.$n.lean")
      echo "- N=$n: lean's total at most the peer's ($total against $peer s per minute): $(ok "$total <= $peer")."
    else
      echo "- N=$n: lean's total at most the peer's: not measured (no \`--collection\` in this build)."
    fi
    if [[ " ${virsh_at[*]} " == *" $n "* ]]; then
      virsh=$(operate_total "operate.$n.virsh")
      echo "- N=$n: fresh with the reference helper at most a fifth of today's total with the virsh helper ($fresh against $virsh, $(calc "$fresh / $virsh" 2)x): $(ok "$fresh <= $virsh / 5")."
    fi
  done
  for row in fresh lean; do
    [[ $row == fresh || $lean == 1 ]] || continue
    key="operate.$largest.$row"
    echo "- N=$largest, $row: passes keep their 3 s ($(fig "$key.passes_per_min") passes per minute, the longest $(calc "$(fig "$key.pass_wall_max_s")" 2) s): $(ok "$(fig "$key.passes_per_min") >= 19.5 && $(fig "$key.pass_wall_max_s") < 3")."
  done
  local per_call
  per_call=$(calc "$(fig operate.call.helper.getNic.children_ms) + $(fig operate.call.helper.getNic.libvirtd_ms)" 2)
  echo "- One \`getNic\` call at most 3 ms of CPU with bash and libvirtd's share: $per_call ms ($(ok "$per_call <= 3"))."
  cat <<EOF

### One helper call

\`bench_operate calls\` at N = ${sizes[0]}, in the service's namespace: 200 calls of each command
through the service's own runner (\`bash -c "<helper> <verb> '<name>'"\`, as a pass makes them),
the commands taking turns ten calls at a time. Per call, ms: the CPU of the reaped bash and what
it ran, libvirtd's CPU (its threads' run time), wall time. The floor runs \`/bin/true\` in the
helper's place.

| | bash + helper CPU | libvirtd CPU | **CPU in all** | wall | failed calls |
|---|---|---|---|---|---|
EOF
  for label in floor helper.getNic helper.getLinkLocalAddr virsh.getNic virsh.getLinkLocalAddr; do
    key="operate.call.$label"
    echo "| $label | $(fig "$key.children_ms") | $(fig "$key.libvirtd_ms") | **$(calc "$(fig "$key.children_ms") + $(fig "$key.libvirtd_ms")" 2)** | $(fig "$key.wall_ms") | $(fig "$key.failed") of 200 |"
  done
  cat <<EOF

The reference helper reads a running domain's interfaces from the status file libvirtd keeps for
it (\`/run/libvirt/qemu/NAME.xml\`) and a router's address from the host's neighbour table (one
netlink dump, entries in any state); it loads libvirt's client library only when those cannot
answer (a domain it finds no file for, \`\$LIBVIRT_DEFAULT_URI\` naming another daemon, the guest
agent and the DHCP leases when no neighbour entry names the router). Beyond the floor, a call
costs $(calc "$(fig operate.call.helper.getNic.children_ms) - $(fig operate.call.floor.children_ms)" 2) ms; the virsh helper's $(calc "$(fig operate.call.virsh.getNic.children_ms) + $(fig operate.call.virsh.getNic.libvirtd_ms) - $(fig operate.call.floor.children_ms)" 1) ms went to bash, virsh's start (libvirt's
client library and its dependencies loaded and relocated), a new connection and libvirtd's
answers.
EOF
  local virsh_failed
  virsh_failed=$(fig operate.call.virsh.getLinkLocalAddr.failed)
  if [[ $virsh_failed != MISSING && $virsh_failed != 0 ]]; then
    cat <<EOF
The virsh helper's \`getLinkLocalAddr\` failed $virsh_failed of 200 calls here: none of its sources gives the
router's address, although the host has a neighbour entry for it (permanent, as
\`scripts/e2e-world.sh\` keeps it). Its neighbour source, \`virsh domifaddr r-1-VM --source arp\`,
says on this machine: "$(fact operate.virsh_arp)". The reference helper reads the entry itself, in
any state. In the virsh rows the router is therefore skipped at every pass (its failures are
counted).
EOF
  fi
  cat <<EOF

### The floor of reading every tenant NIC's counters

\`bench_operate stats qemu:///system\`, in the service's namespace, medians of 5 repetitions, ms:
one bulk \`virConnectGetAllDomainStats\` call (interface group) on an open connection; one
\`virDomainInterfaceStats\` call per NIC on an open connection; and as a fresh pass asks
libvirt, a new connection, the inventory, one call per NIC and the close.

| VMs | NICs | bulk: own / libvirtd / wall | per NIC: own / libvirtd / wall | as a fresh pass: own / libvirtd / wall |
|---|---|---|---|---|
EOF
  for n in "${sizes[@]}"; do
    key="operate.$n.floor"
    echo "| $n | $(fig "$key.bulk.nics") | $(fig "$key.bulk.self_ms") / $(fig "$key.bulk.libvirtd_ms") / $(fig "$key.bulk.wall_ms") | $(fig "$key.per_nic.self_ms") / $(fig "$key.per_nic.libvirtd_ms") / $(fig "$key.per_nic.wall_ms") | $(fig "$key.fresh.self_ms") / $(fig "$key.fresh.libvirtd_ms") / $(fig "$key.fresh.wall_ms") |"
  done
  echo
  key="operate.$largest.floor.bulk"
  local bulk_per_min
  bulk_per_min=$(calc "($(fig "$key.self_ms") + $(fig "$key.libvirtd_ms")) * 20 / 1000" 3)
  echo "Twenty bulk reads a minute of the $(fig "$key.nics") NICs at N=$largest cost $bulk_per_min CPU-s per minute (the client's and libvirtd's):"
  if [[ $lean == 1 ]]; then
    echo "lean's total there is $(calc "$(operate_total "operate.$largest.lean") / $bulk_per_min" 1)x that floor."
  else
    echo "how close lean comes to it is not measured in this run (no \`--collection\`)."
  fi
  cat <<EOF

### Where the rest goes

\`perf record -e cpu-clock\` (this machine has no hardware counters: \`perf stat -e instructions\`
reports them as not supported) of a fresh service at N = $(fact operate.perf.n) for 40 s, started under perf so
that every process it starts is sampled, and of libvirtd beside it. Shares of the samples:

| the service and what it starts: command, object | share |
|---|---|
EOF
  i=0
  local helpers=0 share comm object
  while line=$(awk -F'\t' -v k="operate.perf.service.$i" '$1 == k {print $2}' "$figures" | tail -n 1) && [[ -n $line ]]; do
    read -r share comm object <<<"$line"
    echo "| $comm, $object | $share |"
    [[ $comm != bash && $comm != vm_helper ]] || helpers=$(calc "$helpers + ${share%\%}" 2)
    i=$((i + 1))
  done
  echo
  echo "The runner's bash and the helper it runs (command \`bash\` before its exec, \`vm_helper\` after)"
  echo "take $helpers% of the samples in the rows above; their kernel share is mostly starting a process"
  echo "(exec, mapping, page faults), and the dynamic loader's is relocating what it loads."
  echo
  echo "| libvirtd: object | share |"
  echo "|---|---|"
  i=0
  while line=$(awk -F'\t' -v k="operate.perf.libvirtd.$i" '$1 == k {print $2}' "$figures" | tail -n 1) && [[ -n $line ]]; do
    read -r share object <<<"$line"
    echo "| $object | $share |"
    i=$((i + 1))
  done
  echo
}
