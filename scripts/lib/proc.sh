# Processes by PID, for the scripts that start and stop the test peers. Sourced, not run.
# shellcheck shell=bash

# The fields of /proc/PID/stat after the command name (which may hold spaces), from the state
# on; fails when there is no such process.
_proc_stat_tail() { # PID
  local stat
  [[ -n ${1:-} ]] || return 1
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  echo "${stat##*) }"
}

# Whether PID is a running process: it exists and is not a zombie waiting to be reaped (an
# exited daemon stays one until its adoptive parent reaps it).
pid_alive() { # PID
  local tail
  tail=$(_proc_stat_tail "${1:-}") || return 1
  [[ ${tail:0:1} != Z && ${tail:0:1} != X ]]
}

# The start time of PID in clock ticks since boot: with the PID, it tells a recorded process
# from a later one that got the same PID.
pid_start_time() { # PID
  local tail fields
  tail=$(_proc_stat_tail "${1:-}") || return 1
  read -ra fields <<<"$tail"
  echo "${fields[19]}"
}

# Whether PID is running and is still the process that started at START (pid_start_time): a
# PID written down earlier may since have gone to another program.
pid_is() { # PID START
  pid_alive "$1" && [ "$(pid_start_time "$1" || true)" = "$2" ]
}

# Waits up to SECONDS for PID to be gone; fails if it is still running.
wait_pid_gone() { # PID SECONDS
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    pid_alive "$1" || return 0
    sleep 0.1
  done
  ! pid_alive "$1"
}

# Ends PID: SIGTERM (and SIGCONT, since a stopped process acts on it only once continued),
# GRACE seconds to go (5 by default), then SIGKILL and up to 5 s more. Nothing when PID is
# empty or not running; fails only if the process outlives SIGKILL.
stop_pid() { # PID [GRACE]
  local pid=${1:-} grace=${2:-5}
  pid_alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  kill -CONT "$pid" 2>/dev/null || true
  wait_pid_gone "$pid" "$grace" && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait_pid_gone "$pid" 5
}
