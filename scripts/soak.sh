#!/usr/bin/env bash
# The soak: the real service on the end-to-end host of scripts/e2e-world.sh (the world of
# tests/fixtures/e2e/world.conf) for SOAK_SECONDS, with the broker restarted once and libvirtd
# killed and restarted once, spaced out. Meanwhile it scrapes "/metrics" every few seconds,
# takes the documents off the queue, and samples the service's threads, descriptors and
# resident set every 10 s. It then checks that
#   - the service never died, and every scrape was answered;
#   - both faults were seen (the service counted failed broker and libvirt connections);
#   - threads and descriptors came back to their level before the faults (small slack), and
#     the resident set grew by no more than SOAK_RSS_SLACK_KIB;
#   - every pass that could publish did publish: a pass asks the host helper once for
#     i-web01's NICs (the helper logs every call), so passes = those calls; a pass whose
#     publish failed logs "push amqp failed" once. Documents taken off the queue must equal
#     passes - failed publishes, never over and at most S + 3 short, where S is the number of
#     passes that ran while the broker shut down: documents are not persistent, so those
#     the broker took as it stopped die with it (the queue is drained just before the stop);
#     the 3 are a pass under way at the drain before the stop, one under way when libvirtd
#     dies (it asked the helper but cannot finish), and the one under way when the service
#     is stopped at the end. And passes
#     must have kept pace with the ticker while both peers were up (at least half the
#     intervals, since the machine may be busy), also after the last fault;
#   - teardown leaves nothing behind (e2e-world.sh leftovers).
# It prints a summary and exits 0 when every check holds, 1 otherwise. Run it as root:
#
#   SOAK_SECONDS=600 bash scripts/soak.sh
#
# Settings: SOAK_SECONDS (600, at least 120), SOAK_TICKER (2, the service's pass interval),
# SOAK_SCRAPE_EVERY (3), SOAK_BUILD_DIR (build), SOAK_THREAD_SLACK (2), SOAK_FD_SLACK (4),
# SOAK_RSS_SLACK_KIB (4096), SOAK_KEEP (0; 1 keeps the work directory even on success).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
world=$root/scripts/e2e-world.sh

duration=${SOAK_SECONDS:-600}
ticker=${SOAK_TICKER:-2}
scrape_every=${SOAK_SCRAPE_EVERY:-3}
build=$root/${SOAK_BUILD_DIR:-build}
thread_slack=${SOAK_THREAD_SLACK:-2}
fd_slack=${SOAK_FD_SLACK:-4}
rss_slack=${SOAK_RSS_SLACK_KIB:-4096}
sample_every=10
broker_down_for=15
libvirtd_down_for=10

die() {
    echo "soak.sh: $*" >&2
    exit 1
}
say() { echo "[$(date -u +%H:%M:%S)] $*"; }

[ "$(id -u)" -eq 0 ] || die "run it as root (it starts libvirtd and creates namespaces)"
for v in "$duration" "$ticker" "$scrape_every" "$thread_slack" "$fd_slack" "$rss_slack"; do
    [[ $v =~ ^[0-9]+$ ]] || die "settings must be whole numbers: $v"
done
((duration >= 120)) || die "SOAK_SECONDS must be at least 120"
((ticker >= 1 && scrape_every >= 1)) || die "SOAK_TICKER and SOAK_SCRAPE_EVERY must be >= 1"

if [ ! -x "$build/deploy/bin/plumo-exporter" ]; then
    say "building the service into $build"
    cmake -S "$root" -B "$build" >/dev/null
    make -C "$build" -j2 plumo-exporter deploy_tree >/dev/null
fi

# A port nothing listens on, from a range clear of the ephemeral one; the libvirt port also
# names the world's taps and namespaces, as in the end-to-end tests.
taken=" "
free_port() {
    local p
    for ((i = 0; i < 200; i++)); do
        p=$((20000 + RANDOM % 12000))
        [[ $taken == *" $p "* ]] && continue
        (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && continue
        taken+="$p "
        echo "$p"
        return 0
    done
    die "no free port"
}
libvirt_port=$(free_port)
amqp_port=$(free_port)
dist_port=$(free_port)
epmd_port=$(free_port)
http_port=$(free_port)

work=$(mktemp -d /tmp/plumo-soak-XXXXXX)
host=$work/host
wrapper_pid=""
fault_pid=""
torn_down=0

teardown() {
    [ $torn_down -eq 0 ] || return 0
    torn_down=1
    if [ -n "$fault_pid" ]; then
        kill -TERM "$fault_pid" 2>/dev/null || true
        wait "$fault_pid" 2>/dev/null || true
    fi
    if [ -n "$wrapper_pid" ]; then
        # Ending the namespace's parent ends the service and everything it started.
        kill -KILL "$wrapper_pid" 2>/dev/null || true
        wait "$wrapper_pid" 2>/dev/null || true
    fi
    bash "$world" down "$host" >"$work/down.out" 2>&1 || true
}
trap 'teardown' EXIT
trap 'exit 130' INT TERM

say "bringing up the host in $work (libvirt port $libvirt_port, amqp port $amqp_port)"
bash "$world" up "$host" "$root/tests/fixtures/e2e/world.conf" "$libvirt_port" "$libvirt_port" \
    "$amqp_port" "$dist_port" "$epmd_port" >"$work/up.out" 2>&1 ||
    {
        cat "$work/up.out" >&2
        die "the host did not come up"
    }
amqp_uri=$(cat "$host/amqp.uri")
cp -r "$build/deploy" "$work/deploy"
rm -f "$work/deploy/logs/exporter.log"
log=$work/deploy/logs/exporter.log

bash "$world" exporter "$host" "$work/deploy" \
    --listen_addr "127.0.0.1:$http_port" --allow_addr 127.0.0.1 \
    --amqp_user plumo --amqp_passwd plumo-secret --amqp_port "$amqp_port" --amqp_vhost plumo \
    --amqp_retry_max 60 --amqp_retry_interval 1 --libvirt_ticker "$ticker" \
    --libvirt_driver qemu+tcp --libvirt_port "$libvirt_port" \
    </dev/null >"$work/service.out" 2>&1 &
wrapper_pid=$!
for ((i = 0; i < 300; i++)); do
    grep -q "Listening on http://" "$log" 2>/dev/null && break
    kill -0 "$wrapper_pid" 2>/dev/null || break
    sleep 0.1
done
grep -q "Listening on http://" "$log" 2>/dev/null || {
    cat "$work/service.out" "$log" >&2 2>/dev/null || true
    die "the service did not start"
}
service_pid=""
for ((i = 0; i < 50; i++)); do
    service_pid=$(bash "$world" namespace-procs "$host" 2>/dev/null |
        awk '$2 == "./plumo-exporter" { print $1; exit }')
    [ -n "$service_pid" ] && break
    sleep 0.1
done
[ -n "$service_pid" ] || die "cannot find the service's process"
say "service running as PID $service_pid; soaking for ${duration} s"

# --- the run -------------------------------------------------------------------------------

passes() {
    [ -e "$host/helper/calls.log" ] || {
        echo 0
        return
    }
    grep -c '^getNic i-web01$' "$host/helper/calls.log" || true
}

# Takes every document off the queue, noting each in docs.log (the fault sequence drains
# too); while the broker is away amqp-get just fails.
drain() {
    local out status
    for ((n = 0; n < 500; n++)); do
        status=0
        out=$(timeout 10 amqp-get -u "$amqp_uri" -q exporter 2>/dev/null) || status=$?
        [ $status -eq 0 ] || return 0 # 2: the queue is empty; others: no broker
        if jq -e '.hostname and (.domains | type == "array")' <<<"$out" >/dev/null 2>&1; then
            echo ok >>"$work/docs.log"
        else
            echo bad >>"$work/docs.log"
        fi
    done
}
: >"$work/docs.log"
docs() { grep -c '^ok$' "$work/docs.log" || true; }

# The faults, in the background so that sampling goes on through them; each step's time
# (seconds since the start) goes to faults.log.
: >"$work/faults.log"
start=$(date +%s)
broker_at=$((duration / 4))
libvirtd_at=$((duration * 55 / 100))
(
    trap 'exit 0' TERM
    # Waits in the background, so that a TERM ends the sequence at once.
    nap() {
        sleep "$1" &
        wait $!
    }
    mark() { echo "$1 $(($(date +%s) - start)) $(passes)" >>"$work/faults.log"; }
    nap "$broker_at"
    # Documents still queued when the broker stops are gone (they are not persistent): take
    # them first; what the passes publish while it shuts down is lost all the same.
    drain
    mark broker-stop
    bash "$world" broker stop "$host" >>"$work/faults.out" 2>&1 || mark broker-stop-failed
    mark broker-stopped
    nap "$broker_down_for"
    bash "$world" broker start "$host" >>"$work/faults.out" 2>&1 || mark broker-start-failed
    mark broker-up
    now=$(($(date +%s) - start))
    ((now >= libvirtd_at)) || nap $((libvirtd_at - now))
    mark libvirtd-kill
    bash "$world" libvirtd kill "$host" >>"$work/faults.out" 2>&1 || mark libvirtd-kill-failed
    nap "$libvirtd_down_for"
    bash "$world" libvirtd start "$host" >>"$work/faults.out" 2>&1 || mark libvirtd-start-failed
    mark libvirtd-up
) </dev/null &
fault_pid=$!

scrapes=0
scrape_failures=0
slowest_scrape=0
died=0
next_sample=0
printf 't threads fds rss_kib passes docs\n' >"$work/samples"
while :; do
    now=$(($(date +%s) - start))
    ((now < duration)) || break
    if ! kill -0 "$service_pid" 2>/dev/null; then
        died=1
        say "the service is gone"
        break
    fi
    scrapes=$((scrapes + 1))
    if r=$(curl -s -o "$work/metrics" -w '%{http_code} %{time_total}' --max-time 10 \
        "http://127.0.0.1:$http_port/metrics") && [ "${r% *}" = 200 ]; then
        slowest_scrape=$(awk -v a="$slowest_scrape" -v b="${r#* }" 'BEGIN { print (b > a ? b : a) }')
    else
        scrape_failures=$((scrape_failures + 1))
        say "scrape failed: ${r:-curl error}"
    fi
    drain
    if ((now >= next_sample)); then
        threads=$(awk '/^Threads:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || echo 0)
        rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service_pid/status" 2>/dev/null || echo 0)
        fds=$(find "/proc/$service_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
        echo "$now $threads $fds $rss $(passes) $(docs)" >>"$work/samples"
        say "t=${now}s threads=$threads fds=$fds rss=${rss}KiB passes=$(passes) docs=$(docs) $(tail -n1 "$work/faults.log" 2>/dev/null)"
        next_sample=$((next_sample + sample_every))
    fi
    sleep "$scrape_every"
done
elapsed=$(($(date +%s) - start))

# The faults must have run their course before the end is judged.
wait "$fault_pid" 2>/dev/null || true
fault_pid=""
cp "$work/metrics" "$work/metrics.last" 2>/dev/null || true

# Stop the service, then count what it published in all.
alive_at_end=0
[ $died -eq 0 ] && kill -0 "$service_pid" 2>/dev/null && alive_at_end=1
kill -KILL "$wrapper_pid" 2>/dev/null || true
# Quietly: bash reports a killed job on its own standard error.
exec 3>&2 2>/dev/null
wait "$wrapper_pid" || true
exec 2>&3 3>&-
wrapper_pid=""
drain
docs=$(docs)
bad_docs=$(grep -c '^bad$' "$work/docs.log" || true)
total_passes=$(passes)
push_failed=$(grep -c 'ERROR amqp: push amqp failed' "$log" || true)
publishable=$((total_passes - push_failed))

teardown
left=""
left_ok=1
left=$(bash "$world" leftovers "$host" 2>&1) || left_ok=0

# --- the verdict ---------------------------------------------------------------------------

at() { awk -v k="$1" -v c="${2:-2}" '$1 == k { print $c; exit }' "$work/faults.log"; }
broker_stop=$(at broker-stop)
broker_up=$(at broker-up)
libvirtd_kill=$(at libvirtd-kill)
libvirtd_up=$(at libvirtd-up)
# Passes that published while the broker shut down: their documents died with it.
stop_passes=$(at broker-stop 3)
stopped_passes=$(at broker-stopped 3)
in_shutdown=$((${stopped_passes:-0} - ${stop_passes:-0}))
failures=()
check() { # OK MESSAGE
    if [ "$1" = 1 ]; then echo "  ok    $2"; else
        echo "  FAIL  $2"
        failures+=("$2")
    fi
}

faults_ok=0
[ -n "$broker_stop" ] && [ -n "$broker_up" ] && [ -n "$libvirtd_kill" ] && [ -n "$libvirtd_up" ] &&
    ! grep -q failed "$work/faults.log" && faults_ok=1
broker_stop=${broker_stop:-$elapsed} broker_up=${broker_up:-$elapsed}
libvirtd_kill=${libvirtd_kill:-$elapsed} libvirtd_up=${libvirtd_up:-$elapsed}

# Windows of samples: before the faults (after a 20 s warm-up) and from 20 s after the last
# fault ended to the end. Minima are compared, so that a pass under way (a helper's pipes, an
# SSH session) in one sample does not count as growth.
window() { # FROM TO COLUMN min|max|last
    awk -v a="$1" -v b="$2" -v c="$3" -v f="$4" 'NR > 1 && $1 >= a && $1 < b {
        v = $c; if (n == 0 || (f == "min" && v < r) || (f == "max" && v > r) || f == "last") r = v; n++ }
        END { if (n) print r; else print "" }' "$work/samples"
}
settled=$((libvirtd_up + 20))
base_threads=$(window 20 "$broker_stop" 2 min)
base_fds=$(window 20 "$broker_stop" 3 min)
base_rss=$(window 20 "$broker_stop" 4 max)
end_threads=$(window "$settled" 999999 2 min)
end_fds=$(window "$settled" 999999 3 min)
end_rss=$(window "$settled" 999999 4 last)
max_threads=$(window 0 999999 2 max)
max_fds=$(window 0 999999 3 max)
max_rss=$(window 0 999999 4 max)
passes_before=$(window 0 "$settled" 5 last)
passes_after=$((total_passes - ${passes_before:-0}))

metric() { awk -v m="$1" 'index($0, m) == 1 { s += $NF } END { print s + 0 }' "$work/metrics.last"; }
amqp_failed=$(metric plumo_connect_amqp_failed_total)
libvirt_failed=$(metric plumo_connect_libvirt_failed_total)

# Passes expected while both peers were up: the run minus each outage (plus the time to
# reconnect, which the ticker's first interval after reconnecting covers).
healthy=$((elapsed - (broker_up - broker_stop) - (libvirtd_up - libvirtd_kill) - 2 * ticker))
expected=$((healthy / ticker))
expected_after=$(((elapsed - settled) / ticker))

echo
echo "Soak summary ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "  run ${elapsed} s, ticker ${ticker} s; broker stopped at ${broker_stop} s, back at ${broker_up} s;" \
    "libvirtd killed at ${libvirtd_kill} s, back at ${libvirtd_up} s"
echo "  scrapes ${scrapes}, failed ${scrape_failures}, slowest ${slowest_scrape} s"
echo "  passes ${total_passes} (expected about ${expected} while both peers were up), failed publishes ${push_failed}," \
    "passes while the broker shut down ${in_shutdown}," \
    "documents ${docs}, malformed ${bad_docs}"
echo "  failed connections counted: amqp ${amqp_failed}, libvirt ${libvirt_failed}"
echo "  threads ${base_threads:-?} before the faults, ${end_threads:-?} after (max ${max_threads})"
echo "  descriptors ${base_fds:-?} before the faults, ${end_fds:-?} after (max ${max_fds})"
echo "  resident set ${base_rss:-?} KiB before the faults, ${end_rss:-?} KiB at the end (max ${max_rss} KiB)"
echo "Checks:"
check "$alive_at_end" "the service ran to the end (no crash)"
check "$([ "$scrape_failures" -eq 0 ] && echo 1)" "every scrape was answered"
check "$faults_ok" "the broker was restarted and libvirtd killed and restarted"
check "$([ "$amqp_failed" -gt 0 ] && [ "$libvirt_failed" -gt 0 ] && echo 1)" "the service saw both faults"
check "$([ -n "$base_threads" ] && [ -n "$end_threads" ] &&
    ((end_threads <= base_threads + thread_slack)) && echo 1)" \
    "threads back to their level (slack ${thread_slack})"
check "$([ -n "$base_fds" ] && [ -n "$end_fds" ] && ((end_fds <= base_fds + fd_slack)) && echo 1)" \
    "descriptors back to their level (slack ${fd_slack})"
rss_growth=$((${end_rss:-0} - ${base_rss:-0}))
check "$([ -n "$base_rss" ] && [ -n "$end_rss" ] && ((rss_growth <= rss_slack)) && echo 1)" \
    "resident set growth ${rss_growth} KiB <= ${rss_slack} KiB"
short_max=$((in_shutdown + 3))
check "$([ "$bad_docs" -eq 0 ] && ((docs <= publishable && docs >= publishable - short_max)) && echo 1)" \
    "every pass that could publish did: ${docs} documents for ${publishable} passes (at most ${short_max} short)"
check "$( ((total_passes * 2 >= expected && passes_after * 2 >= expected_after)) && echo 1)" \
    "passes kept pace with the ticker (${passes_after} after the faults, about ${expected_after} due)"
check "$left_ok" "nothing left behind${left:+: $left}"

if [ ${#failures[@]} -eq 0 ]; then
    [ "${SOAK_KEEP:-0}" = 1 ] || rm -rf "$work"
    echo "SOAK PASSED"
    exit 0
fi
echo "SOAK FAILED (${#failures[@]} checks); everything it wrote is in $work"
exit 1
