#!/bin/bash
# A whole hypervisor host on this machine, for the end-to-end tests and the local demo:
# a private libvirtd with VMs and real taps, virtual routers played by sshds in network
# namespaces of their own, a private broker, a host helper and the SSH key and known-hosts
# file the service expects at its fixed paths. Nothing outside DIR is changed except the
# namespaces and links it creates (all named after ID) and the taps libvirt makes for the
# VMs; everything it starts is recorded in DIR/pids and stopped by those PIDs.
#
#   e2e-world.sh up DIR WORLD ID LIBVIRT_PORT AMQP_PORT DIST_PORT EPMD_PORT AMQPS_PORT
#       Builds the host described by the file WORLD (format below). ID (1-99999) names the
#       taps (peID<suffix>), veths (pvID<n>) and namespaces (plumo-ID-<n>). DIR/tls holds a
#       throw-away CA (ca.pem), the certificate of the endpoint and the broker (server.pem,
#       server.key: 127.0.0.1 and localhost), the service's client certificate for the
#       broker (exporter.pem, exporter.key), the endpoint's web configuration file (web.yml:
#       TLS, basic auth for the user "prometheus") and that user's password
#       (scrape.password). The broker takes AMQP in clear text on AMQP_PORT and over TLS, from
#       clients with a certificate of the CA, on AMQPS_PORT.
#   e2e-world.sh add DIR WORLD
#       Adds the domains of the file WORLD (its "domain" items only) to the world in DIR and
#       starts them as they say.
#   e2e-world.sh exporter DIR DEPLOY_DIR ARGS...
#       Runs DEPLOY_DIR/bin/plumo-exporter ARGS in the foreground, in private mount and PID
#       namespaces where /opt/exporter/bin is DIR/helper, /root is DIR/roothome, and
#       /run/libvirt and /etc/libvirt are the world's libvirtd's (so qemu:///system is that
#       daemon, as on a host). Ending this process with SIGKILL ends the service and
#       everything it started.
#   e2e-world.sh namespace-procs DIR           the service's processes, with their arguments
#   e2e-world.sh prometheus DIR PORT TARGET [RULES]
#       a Prometheus server on 127.0.0.1:PORT scraping TARGET every second as the job
#       "plumo-exporter" over HTTPS with the world's CA and basic auth, with the alert rules
#       of the file RULES when given; its data in DIR
#   e2e-world.sh broker stop|start DIR         stop or restart the broker (same data)
#   e2e-world.sh libvirtd kill|start DIR       SIGKILL the daemon (guests live on) or restart it
#   e2e-world.sh libvirtd freeze|thaw DIR      SIGSTOP the daemon (it accepts, answers nothing)
#                                              or SIGCONT it
#   e2e-world.sh frames DEVICE DST_MAC COUNT SIZE   writes COUNT frames of SIZE bytes into DEVICE
#   e2e-world.sh down DIR                      stops everything recorded in DIR
#   e2e-world.sh leftovers DIR                 lists what is left of the world; exit 1 if any
#
# WORLD holds one item per line ("#" starts a comment):
#   domain NAME running|paused|defined [MAC/TAP_SUFFIX ...]
#       a VM with an rtl8139 NIC per MAC on tap peID<TAP_SUFFIX>; the helper's getNic lists them
#   router NAME N SCRIPT|-
#       the router's link-local address is 169.254.X.2 (X derived from ID and N), reached over
#       a veth from 169.254.X.1; an sshd there on port 3922 runs SCRIPT (path relative to WORLD)
#       as /root/get_static_nat_traffic; "-" leaves the address without an sshd
#   helper-fail NAME MESSAGE...   the helper fails for NAME with MESSAGE on standard error
#   reference-helper PATH   getNic is answered by the helper PATH (with virsh, say) instead
#                           of the table
#   helper PATH             the host helper is the program PATH itself, for every verb and
#                           VM: no table, no helper-fail
#
# `up` and `frames` need PLUMO_GUEST_TOOL: the path of the test build's plumo-guest program,
# which writes the guests' definitions and sends the frames.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=scripts/lib/net.sh
source "$here/lib/net.sh"
SSH_PORT=3922

die() {
  echo "e2e-world.sh: $*" >&2
  exit 1
}

usage() {
  awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# --- bookkeeping ---------------------------------------------------------------------------

record_pid() { # DIR PID WHAT
  local t
  [ -n "$2" ] || return 0
  t=$(pid_start_time "$2") || return 0
  echo "$2 $t $3" >>"$1/pids"
}

world_id() { cat "$1/id"; }

# Third octet of a router's link-local /24: spread by ID so that worlds side by side differ.
router_octet() { # ID N
  echo $((10 + ($1 % 40) * 6 + $2))
}

# virsh detached from the terminal: on one, it tries to start a polkit agent for every
# connection and prints "Authorization not available. Check if polkit service is running ..."
# where no polkit service runs, although this daemon asks for no authorization at all.
virsh_() { # DIR ARGS...
  local uri
  uri="qemu+tcp://root@127.0.0.1:$(cat "$1/libvirt.port")/system"
  shift
  setsid -w timeout 60 virsh -q -c "$uri" "$@"
}

# --- the VMs -------------------------------------------------------------------------------

# The tests' own guest program (tests/support/tools), which the build makes beside them: the
# guests' definition and the frames sent into their taps are those of the C++ tests.
guest_tool() {
  "${PLUMO_GUEST_TOOL:?the plumo-guest program of the test build}" "$@"
}

# A guest that idles at 0% CPU while the host side of its taps counts every frame.
domain_xml() { # NAME ID NIC...
  local name=$1 id=$2 nic
  local -a nics=()
  shift 2
  for nic in "$@"; do nics+=("${nic%/*}/pe$id${nic#*/}"); done
  guest_tool xml "$name" "${nics[@]}"
}

record_guests() { # DIR
  local f pid
  for f in "$1"/libvirt/run/qemu/*.pid; do
    [ -e "$f" ] || continue
    pid=$(tr -dc '0-9' <"$f")
    if [ -z "$pid" ] || ! grep -q qemu "/proc/$pid/cmdline" 2>/dev/null; then continue; fi
    grep -q "^$pid " "$1/pids" || record_pid "$1" "$pid" "qemu $(basename "$f" .pid)"
  done
}

add_domain() { # DIR ID LIST NAME STATE NIC...
  local dir=$1 id=$2 list=$3 name=$4 state=$5 nic
  shift 5
  case $name in *[!A-Za-z0-9._-]*) die "odd domain name: $name" ;; esac
  case $state in defined | running | paused) ;; *) die "unknown domain state: $state" ;; esac
  domain_xml "$name" "$id" "$@" >"$dir/domains/$name.xml"
  virsh_ "$dir" define "$dir/domains/$name.xml" >/dev/null
  : >"$dir/helper/nics/$name"
  for nic in "$@"; do
    printf 'pe%s%s %s\n' "$id" "${nic#*/}" "${nic%/*}" >>"$dir/helper/nics/$name"
  done
  [ "$state" = defined ] || echo "$name $state $*" >>"$list"
}

# Each guest takes seconds to come up: they start side by side.
start_domains() { # DIR ID LIST
  local dir=$1 id=$2 list=$3 name state nics nic job failed=0
  local -a jobs=()
  [ -e "$list" ] || return 0
  while read -r name state nics; do
    if [ "$state" = paused ]; then
      virsh_ "$dir" start --paused "$name" >/dev/null &
    else
      virsh_ "$dir" start "$name" >/dev/null &
    fi
    jobs+=($!)
  done <"$list"
  for job in "${jobs[@]}"; do wait "$job" || failed=1; done
  [ $failed -eq 0 ] || die "a guest did not start"
  # Without IPv6 the host sends nothing into the taps on its own.
  while read -r name state nics; do
    for nic in $nics; do
      local knob="/proc/sys/net/ipv6/conf/pe$id${nic#*/}/disable_ipv6"
      [ ! -e "$knob" ] || echo 1 >"$knob"
    done
  done <"$list"
}

# --- the routers ---------------------------------------------------------------------------

add_router() { # DIR ID NAME N SCRIPT
  local dir=$1 id=$2 name=$3 n=$4 script=$5
  local ns="plumo-$id-$n" veth="pv$id$n" octet rdir
  octet=$(router_octet "$id" "$n")
  rdir="$dir/routers/$name"
  mkdir -p "$rdir/home"
  echo "$ns" >>"$dir/netns"
  ip netns add "$ns"
  ip link add "$veth" type veth peer name eth0 netns "$ns"
  ip addr add "169.254.$octet.1/24" dev "$veth"
  ip link set "$veth" up
  # The router's first NIC is its side of the veth. The host keeps a neighbour entry for it,
  # as a host whose routers are managed through that address has one while they are talked
  # to; a permanent one here, since the kernel drops an entry nobody used for a minute once a
  # machine with many namespaces holds more than gc_thresh1 of them. The reference helper
  # reads the entry in whatever state it is (its tests try each); nothing else here reads it.
  local mac
  mac=$(awk 'NR == 1 { print $2 }' "$dir/helper/nics/$name" 2>/dev/null || true)
  if [ -n "$mac" ]; then
    ip -n "$ns" link set eth0 address "$mac"
    ip neigh replace "169.254.$octet.2" lladdr "$mac" dev "$veth" nud permanent
  fi
  ip -n "$ns" addr add "169.254.$octet.2/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$ns" link set lo up
  echo "$ns" >"$rdir/netns"
  echo "169.254.$octet.2" >"$rdir/addr"
  echo "169.254.$octet.2" >"$dir/helper/lla/$name"
  [ "$script" != - ] || return 0

  install -m 755 "$script" "$rdir/home/get_static_nat_traffic"
  date +%s >"$rdir/home/started"
  ssh-keygen -q -t ed25519 -N '' -C '' -f "$rdir/ssh_host_ed25519_key"
  cp "$dir/roothome/.ssh/id_rsa.cloud.pub" "$rdir/authorized_keys"
  ip netns exec "$ns" bash "$here/sshd.sh" start "$rdir" "169.254.$octet.2" "$SSH_PORT" >/dev/null
  record_pid "$dir" "$(cat "$rdir/sshd.pid")" "sshd $name"
  echo "[169.254.$octet.2]:$SSH_PORT $(cat "$rdir/ssh_host_ed25519_key.pub")" \
    >>"$dir/roothome/.ssh/known_hosts"
}

# --- up ------------------------------------------------------------------------------------

start_broker() { # DIR
  local dir=$1
  # shellcheck disable=SC2046
  bash "$here/rabbitmq.sh" start "$dir/broker" $(cat "$dir/broker.ports") \
    "$dir/definitions.json" 90 "$(cat "$dir/amqps.port")" \
    "$dir/tls/ca.pem" "$dir/tls/server.pem" "$dir/tls/server.key" >/dev/null
  record_pid "$dir" "$(cat "$dir/broker/broker.pid")" "rabbitmq-server"
  record_pid "$dir" "$(cat "$dir/broker/rabbit.pid")" "beam"
  record_pid "$dir" "$(cat "$dir/broker/epmd.pid")" "epmd"
}

# A certificate of the world's CA: NAME.pem and NAME.key in TLS_DIR, with these subject
# alternative names, for servers and clients alike.
issue_certificate() { # TLS_DIR NAME SANS
  local tls=$1 name=$2
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$name" \
    -keyout "$tls/$name.key" -out "$tls/$name.csr" 2>/dev/null
  printf 'extendedKeyUsage=serverAuth,clientAuth\nsubjectAltName=%s\n' "$3" >"$tls/$name.ext"
  openssl x509 -req -in "$tls/$name.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
    -CAcreateserial -days 30 -extfile "$tls/$name.ext" -out "$tls/$name.pem" 2>/dev/null
  rm -f "$tls/$name.csr" "$tls/$name.ext"
}

# The world's TLS: see `up` above.
make_tls() { # DIR
  local tls=$1/tls password
  mkdir -p "$tls"
  chmod 700 "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj /CN=plumo-world-ca -keyout "$tls/ca.key" -out "$tls/ca.pem" 2>/dev/null
  issue_certificate "$tls" server "IP:127.0.0.1,DNS:localhost"
  issue_certificate "$tls" exporter "DNS:plumo-exporter"
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  printf '%s' "$password" >"$tls/scrape.password"
  cat >"$tls/web.yml" <<YAML
# The endpoint of this world: HTTPS only, and the scraper "prometheus" with its password.
tls_server_config:
  cert_file: server.pem
  key_file: server.key
basic_auth_users:
  prometheus: $(printf '%s' "$password" | mkpasswd -m bcrypt -R 10 --stdin)
YAML
}

start_libvirtd() { # DIR
  local dir=$1
  bash "$here/libvirtd.sh" start "$dir/libvirt" "$(cat "$dir/libvirt.port")" >/dev/null
  record_pid "$dir" "$(cat "$dir/libvirt/libvirtd.pid")" "libvirtd"
}

cmd_up() {
  [ $# -eq 8 ] || usage
  local dir world id
  dir=$(realpath "$1") world=$(realpath "$2") id=$3
  [[ $id =~ ^[1-9][0-9]{0,4}$ ]] || die "ID must be a number from 1 to 99999: $id"
  [ -r "$world" ] || die "cannot read $world"
  [ ! -e "$dir/id" ] || die "$dir already holds a world"
  mkdir -p "$dir"/{broker,libvirt,domains,routers,helper/{nics,lla,fail,hang},roothome/.ssh}
  echo "$id" >"$dir/id"
  : >"$dir/pids"
  : >"$dir/netns"
  echo "$4" >"$dir/libvirt.port"
  echo "$5 $6 $7" >"$dir/broker.ports"
  echo "$8" >"$dir/amqps.port"
  make_tls "$dir"
  echo "amqp://plumo:plumo-secret@127.0.0.1:$5/plumo" >"$dir/amqp.uri"

  install -m 755 "$here/e2e-vm-helper.sh" "$dir/helper/vm_helper"
  chmod 700 "$dir/roothome/.ssh"
  ssh-keygen -q -t ed25519 -N '' -C 'plumo-e2e' -f "$dir/roothome/.ssh/id_rsa.cloud"
  : >"$dir/roothome/.ssh/known_hosts"
  cat >"$dir/definitions.json" <<'JSON'
{"users":[{"name":"plumo","password":"plumo-secret","tags":"administrator"}],
 "vhosts":[{"name":"plumo"}],
 "permissions":[{"user":"plumo","vhost":"plumo","configure":".*","write":".*","read":".*"}]}
JSON

  # The broker takes longest to boot: it starts first and is waited for last.
  start_broker "$dir" >"$dir/broker.out" 2>&1 &
  local broker_job=$!
  start_libvirtd "$dir"

  local kind name rest world_dir
  world_dir=$(cd "$(dirname "$world")" && pwd)
  while read -r kind name rest; do
    case $kind in
      "" | \#*) continue ;;
      domain)
        # shellcheck disable=SC2086
        add_domain "$dir" "$id" "$dir/domains/to-start" "$name" $rest
        ;;
      router)
        local n script
        read -r n script <<<"$rest"
        [ "$script" = - ] || script=$(cd "$world_dir" && realpath "$script")
        add_router "$dir" "$id" "$name" "$n" "$script"
        ;;
      helper-fail) echo "$rest" >"$dir/helper/fail/$name" ;;
      reference-helper)
        install -m 755 "$(cd "$world_dir" && realpath "$name")" "$dir/helper/reference"
        ;;
      helper) install -m 755 "$(cd "$world_dir" && realpath "$name")" "$dir/helper/vm_helper" ;;
      *) die "unknown item in $world: $kind" ;;
    esac
  done <"$world"
  start_domains "$dir" "$id" "$dir/domains/to-start"
  record_guests "$dir"

  if ! wait "$broker_job"; then
    cat "$dir/broker.out" >&2
    die "the broker did not start"
  fi
}

cmd_add() {
  [ $# -eq 2 ] || usage
  local dir world id list kind name rest
  dir=$(realpath "$1") world=$(realpath "$2")
  [ -f "$dir/id" ] || die "no world in $dir"
  id=$(world_id "$dir")
  list=$(mktemp "$dir/domains/to-start.XXXXXX")
  while read -r kind name rest; do
    [ "$kind" = domain ] || continue
    # shellcheck disable=SC2086
    add_domain "$dir" "$id" "$list" "$name" $rest
  done <"$world"
  start_domains "$dir" "$id" "$list"
  cat "$list" >>"$dir/domains/to-start"
  rm -f "$list"
  record_guests "$dir"
}

# --- the service and its scraper -----------------------------------------------------------

cmd_exporter() {
  [ $# -ge 2 ] || usage
  local dir deploy
  dir=$(realpath "$1") deploy=$(realpath "$2")
  shift 2
  [ -x "$deploy/bin/plumo-exporter" ] || die "no service in $deploy/bin"
  if [ ! -d /opt ] || [ ! -d /root ]; then die "/opt and /root must exist as mount points"; fi
  record_pid "$dir" $$ "exporter namespace"
  echo $$ >"$dir/exporter.pid"
  # The namespace's first process (bash) reaps whatever the service leaves behind and
  # passes SIGTERM on; when it ends, the kernel ends every process of the namespace.
  # shellcheck disable=SC2016 # the inner shell expands its own variables
  exec unshare -m -p --fork --kill-child --propagation private -- bash -c '
        set -e
        dir=$1 deploy=$2
        shift 2
        # Recorded by its PID outside the namespace (this procfs is the host'"'"'s).
        read -r stat </proc/self/stat
        fields=(${stat##*) })
        echo "${stat%% *} ${fields[19]} exporter init" >>"$dir/pids"
        echo "${stat%% *}" >"$dir/exporter.init"
        mount -t tmpfs -o mode=755 tmpfs /opt
        mkdir -p /opt/exporter/bin
        mount --bind "$dir/helper" /opt/exporter/bin
        mount --bind "$dir/roothome" /root
        mount --bind "$dir/libvirt/run" /run/libvirt
        mount --bind "$dir/libvirt/etc" /etc/libvirt
        cd "$deploy/bin"
        set +e
        ./plumo-exporter "$@" &
        child=$!
        trap "kill -TERM $child 2>/dev/null" TERM INT
        while :; do
            wait "$child"
            status=$?
            kill -0 "$child" 2>/dev/null || exit "$status"
        done
    ' bash "$dir" "$deploy" "$@"
}

cmd_prometheus() {
  [ $# -eq 3 ] || [ $# -eq 4 ] || usage
  local dir port=$2 target=$3 rules="" pid i
  dir=$(realpath "$1")
  if [ $# -eq 4 ]; then
    rules=$(realpath "$4")
    [ -r "$rules" ] || die "cannot read $rules"
  fi
  mkdir -p "$dir/prometheus/data"
  {
    cat <<YAML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: plumo-exporter
    scheme: https
    tls_config:
      ca_file: '$dir/tls/ca.pem'
    basic_auth:
      username: prometheus
      password_file: '$dir/tls/scrape.password'
    static_configs:
      - targets: ['$target']
YAML
    [ -z "$rules" ] || printf "rule_files:\n  - '%s'\n" "$rules"
  } >"$dir/prometheus/prometheus.yml"
  prometheus --config.file="$dir/prometheus/prometheus.yml" \
    --storage.tsdb.path="$dir/prometheus/data" \
    --web.listen-address="127.0.0.1:$port" \
    --web.console.templates="$dir/prometheus" --web.console.libraries="$dir/prometheus" \
    </dev/null >"$dir/prometheus/prometheus.log" 2>&1 &
  pid=$!
  record_pid "$dir" "$pid" "prometheus"
  echo "$pid" >"$dir/prometheus/pid"
  for ((i = 0; i < 300; i++)); do
    curl -sf "http://127.0.0.1:$port/-/ready" >/dev/null 2>&1 && return 0
    pid_alive "$pid" || break
    sleep 0.1
  done
  tail -n 20 "$dir/prometheus/prometheus.log" >&2
  die "prometheus did not become ready"
}

# The processes in the service's PID namespace besides its first one: the service and
# whatever it started.
cmd_namespace_procs() {
  [ $# -eq 1 ] || usage
  local dir init ns p
  dir=$(realpath "$1")
  init=$(cat "$dir/exporter.init")
  ns=$(readlink "/proc/$init/ns/pid") || die "the service's namespace is gone"
  for p in /proc/[0-9]*; do
    [ "${p#/proc/}" != "$init" ] || continue
    [ "$(readlink "$p/ns/pid" 2>/dev/null)" = "$ns" ] || continue
    echo "${p#/proc/} $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
  done
}

# --- faults --------------------------------------------------------------------------------

# The broker stopped or restarted, libvirtd killed (its guests live on), restarted, frozen or
# thawed.
cmd_fault() { # broker|libvirtd ACTION DIR
  [ $# -eq 3 ] || usage
  local dir
  dir=$(realpath "$3")
  case "$1 $2" in
    "broker stop") bash "$here/rabbitmq.sh" stop "$dir/broker" ;;
    "broker start") start_broker "$dir" ;;
    "libvirtd kill") bash "$here/libvirtd.sh" kill "$dir/libvirt" ;;
    "libvirtd start") start_libvirtd "$dir" ;;
    "libvirtd freeze" | "libvirtd thaw") bash "$here/libvirtd.sh" "$2" "$dir/libvirt" ;;
    *) usage ;;
  esac
}

cmd_frames() {
  [ $# -eq 4 ] || usage
  [[ $3 =~ ^[0-9]+$ && $4 =~ ^[0-9]+$ ]] || die "COUNT and SIZE must be numbers"
  guest_tool frames "$@"
}

# --- down and leftovers --------------------------------------------------------------------

kill_recorded() { # DIR PATTERN SIGNAL
  local pid t what
  while read -r pid t what; do
    # shellcheck disable=SC2053 # $2 is a pattern
    [[ $what == $2 ]] || continue
    if pid_is "$pid" "$t"; then kill "-$3" "$pid" 2>/dev/null || true; fi
  done <"$1/pids"
}

wait_recorded_gone() { # DIR PATTERN SECONDS
  local i pid t what left
  for ((i = 0; i < $3 * 10; i++)); do
    left=0
    while read -r pid t what; do
      # shellcheck disable=SC2053 # $2 is a pattern
      [[ $what == $2 ]] || continue
      pid_is "$pid" "$t" && left=1
    done <"$1/pids"
    [ $left -eq 0 ] && return 0
    sleep 0.1
  done
  return 1
}

cmd_down() {
  [ $# -eq 1 ] || usage
  local dir r ns
  dir=$(realpath -m "$1")
  [ -f "$dir/id" ] || return 0
  touch "$dir/pids" "$dir/netns"
  # The service first, so that it sees no peer vanish under it.
  kill_recorded "$dir" "exporter namespace" KILL
  kill_recorded "$dir" prometheus TERM
  wait_recorded_gone "$dir" prometheus 10 || kill_recorded "$dir" prometheus KILL
  for r in "$dir"/routers/*/; do
    if [ -e "$r/sshd.pid" ]; then bash "$here/sshd.sh" stop "$r" || true; fi
  done
  while read -r ns; do
    if [ -n "$ns" ]; then ip netns del "$ns" 2>/dev/null || true; fi
  done <"$dir/netns"
  record_guests "$dir"
  if [ -e "$dir/libvirt/libvirtd.pid" ]; then
    bash "$here/libvirtd.sh" stop "$dir/libvirt" || true
  fi
  kill_recorded "$dir" "qemu *" KILL
  bash "$here/rabbitmq.sh" stop "$dir/broker" >/dev/null 2>&1 || true
  wait_recorded_gone "$dir" "*" 10 || kill_recorded "$dir" "*" KILL
  wait_recorded_gone "$dir" "*" 5 || true
}

# Prints one line per thing left behind; a guest's tap goes a moment after its process.
cmd_leftovers() {
  [ $# -eq 1 ] || usage
  local dir id i found
  dir=$(realpath -m "$1")
  [ -f "$dir/id" ] || return 0 # nothing was set up
  id=$(world_id "$dir")
  for ((i = 0; i < 50; i++)); do
    found=$(list_leftovers "$dir" "$id")
    [ -z "$found" ] && return 0
    sleep 0.1
  done
  echo "$found"
  return 1
}

list_leftovers() { # DIR ID
  local dir=$1 id=$2 pid t what epmd_port
  while read -r pid t what; do
    pid_is "$pid" "$t" && echo "process $pid ($what)"
  done <"$dir/pids"
  # An epmd that the broker started itself (see rabbitmq.sh) is recorded nowhere: it is known
  # by the port.
  read -r _ _ epmd_port <"$dir/broker.ports" 2>/dev/null || true
  for pid in ${epmd_port:+$(listener_pids "$epmd_port")}; do
    echo "process $pid ($(cat "/proc/$pid/comm" 2>/dev/null) on the broker's epmd port $epmd_port)"
  done
  ip netns list | awk -v p="plumo-$id-" 'index($1, p) == 1 { print "namespace " $1 }'
  ip -o link show | awk -F': ' -v a="pe$id" -v b="pv$id" '
        { n = $2; sub(/@.*/, "", n); if (index(n, a) == 1 || index(n, b) == 1) print "link " n }'
  awk -v d="$dir" -v n="/run/netns/plumo-$id-" \
    'index($0, d) || index($0, n) { print "mount " $5 }' /proc/self/mountinfo
}

(($# >= 1)) || usage
command=$1
shift
case $command in
  up) cmd_up "$@" ;;
  add) cmd_add "$@" ;;
  exporter) cmd_exporter "$@" ;;
  namespace-procs) cmd_namespace_procs "$@" ;;
  prometheus) cmd_prometheus "$@" ;;
  broker | libvirtd) cmd_fault "$command" "$@" ;;
  frames) cmd_frames "$@" ;;
  down) cmd_down "$@" ;;
  leftovers) cmd_leftovers "$@" ;;
  *) usage ;;
esac
