# Loopback ports, for the scripts that start the test peers. Sourced, not run.
# shellcheck shell=bash
# shellcheck source=scripts/lib/proc.sh
source "$(dirname "${BASH_SOURCE[0]}")/proc.sh"

# Whether something accepts connections on 127.0.0.1:PORT.
port_answers() { # PORT
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Waits up to SECONDS for something to accept on 127.0.0.1:PORT; gives up at once when PID,
# if given, is no longer running.
wait_for_port() { # PORT SECONDS [PID]
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    port_answers "$1" && return 0
    [[ -z ${3:-} ]] || pid_alive "$3" || return 1
    sleep 0.1
  done
  return 1
}

# Sets VAR to a port of 127.0.0.1 that nothing answers on and that this shell has not handed
# out before, from 20000-31999, clear of the kernel's ephemeral range.
_free_ports_given=" "
free_port() { # VAR
  local port i
  for ((i = 0; i < 1000; i++)); do
    port=$((20000 + RANDOM % 12000))
    [[ $_free_ports_given == *" $port "* ]] && continue
    port_answers "$port" && continue
    _free_ports_given+="$port "
    printf -v "$1" '%s' "$port"
    return 0
  done
  echo "free_port: no free port on 127.0.0.1" >&2
  return 1
}
