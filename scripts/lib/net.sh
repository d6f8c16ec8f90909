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

# The PIDs of the processes that listen on TCP port PORT, on any address; one per line.
listener_pids() { # PORT
  ss -Hltnp "sport = :$1" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u
}

# COUNT distinct ports of 127.0.0.1 that nothing answers on, on one line, from 20000-31999
# (clear of the kernel's ephemeral range): `read -r a b < <(free_ports 2)`.
free_ports() { # COUNT
  local given=" " port i
  for ((i = 0; i < 1000 && $1 > 0; i++)); do
    port=$((20000 + RANDOM % 12000))
    [[ $given == *" $port "* ]] && continue
    port_answers "$port" && continue
    given+="$port "
    set -- $(($1 - 1))
  done
  (($1 == 0)) || {
    echo "free_ports: not enough free ports on 127.0.0.1" >&2
    return 1
  }
  given=${given# }
  echo "${given% }"
}

# One port of 127.0.0.1 that nothing answers on.
free_port() {
  free_ports 1
}
