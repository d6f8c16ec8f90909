#!/usr/bin/env bash
# Writes the manual page plumo-exporter(1) from the program's own help text (the usage line
# and every option it knows) and the README (the description, and each option's default and
# meaning from its options table, and the exit statuses), so that the page says what the
# program and its README say and nothing else.
#
#   bash scripts/make-manpage.sh PROGRAM README OUT
set -euo pipefail

program=$1 readme=$2 out=$3
help=$("$program" --help)
version=$("$program" --version)

# Markdown of one table cell or paragraph to roff: `code` bold, **strong** bold, links as their
# text, a table's escaped pipe as a pipe; backslashes, and hyphens that roff would join, escaped.
# shellcheck disable=SC2016  # the backticks are Markdown's, matched literally
roff() {
  sed -e 's/\\|/|/g' -e 's/\\/\\e/g' -e 's/-/\\-/g' \
    -e 's/\*\*\([^*]*\)\*\*/\\fB\1\\fR/g' \
    -e 's/`\([^`]*\)`/\\fB\1\\fR/g' \
    -e 's/\[\([^]]*\)\]([^)]*)/\1/g' \
    -e 's/^\([.'"'"']\)/\\\&\1/'
}

# The README's rows for one table, from the line after its header's separator to its end:
# the cells of each row, tab-separated, the table's escaped pipes kept.
table_rows() { # FIRST_HEADER_CELL
  awk -v header="| $1 |" '
    index($0, header) == 1 { seen = 1; getline; next }
    seen && /^\|/ {
      line = $0
      gsub(/\\\|/, "\001", line)
      n = split(line, cells, "|")
      row = ""
      for (i = 2; i < n; i++) {
        cell = cells[i]
        gsub(/^ +| +$/, "", cell)
        gsub("\001", "\\|", cell)
        row = row (i > 2 ? "\t" : "") cell
      }
      print row
      next
    }
    seen { exit }' "$readme"
}

# The README's introduction, what the program is: its text up to the first section, each list
# item a paragraph of its own (a line of its own ending in a mark the loop below turns into a
# roff list item).
description=$(awk '{ sub(/^ +/, "") } NR > 2 && /^## / { exit } NR > 2 && /^- / { sub(/^- /, ""); print "\001" }
  NR > 2 && !/^$/ { print } NR > 2 && /^$/ { print "\002" }' "$readme")

{
  date=$(git -C "$(dirname "$readme")" log -1 --format=%cs 2>/dev/null || date -u +%F)
  printf '.TH PLUMO\\-EXPORTER 1 "%s" "%s" "User Commands"\n' "$date" "${version% (*}"
  printf '.SH NAME\nplumo\\-exporter \\- VM network traffic exporter for Prometheus and RabbitMQ\n'
  printf '.SH SYNOPSIS\n'
  sed -n 's/^Usage: //p' <<<"$help" | roff
  printf '.SH DESCRIPTION\n'
  roff <<<"$description" | sed -e 's/^\x01$/.IP \\(bu 2/' -e 's/^\x02$/.PP/'
  printf '.SH OPTIONS\n'
  # Every option of the help text, in its order, with the README's default and meaning where
  # its table has the option, and the help text's own words where it has not.
  while IFS= read -r line; do
    [[ $line =~ ^\ +(-h,\ )?(--[a-z_]+)(\ (<[^>]*>))?\ +(.*)$ ]] || continue
    flag=${BASH_REMATCH[2]} value=${BASH_REMATCH[4]} said=${BASH_REMATCH[5]}
    row=$(table_rows option | awk -F'\t' -v flag="$flag" \
      'index($1, "`" flag " ") == 1 || $1 == "`" flag "`" { print; exit }')
    printf '.TP\n\\fB%s\\fR' "$(roff <<<"${BASH_REMATCH[1]}$flag")"
    [[ -z $value ]] || printf ' \\fI%s\\fR' "$(roff <<<"$value")"
    printf '\n'
    if [[ -n $row ]]; then
      IFS=$'\t' read -r _ default meaning <<<"$row"
      printf '%s' "$(roff <<<"$meaning")"
      case $default in none | off | required) ;; *) printf ' (default: %s)' "$(roff <<<"$default")" ;; esac
      [[ $default != required ]] || printf ' (required)'
      printf '\n'
    else
      roff <<<"$said"
    fi
  done <<<"$help"
  printf '.SH EXIT STATUS\n'
  while IFS=$'\t' read -r status when; do
    printf '.TP\n\\fB%s\\fR\n%s\n' "$status" "$(roff <<<"$when")"
  done < <(table_rows status)
  printf '.SH FILES\n'
  for file in "../logs/exporter.log" "../static/*.html" "/opt/exporter/bin/vm_helper" \
    "/root/.ssh/id_rsa.cloud" "/root/.ssh/known_hosts" "/etc/default/plumo-exporter" \
    "/etc/plumo-exporter/amqp_passwd"; do
    printf '.TP\n\\fI%s\\fR\n' "$(roff <<<"$file")"
    case $file in
      ../logs/*) echo "The log, appended to, relative to the working directory (bin/ of the deploy tree)." ;;
      ../static/*) echo "The four pages the endpoint serves, relative to the working directory." ;;
      */vm_helper) echo "The host helper: the interfaces of a VM, the link\\-local address of a router." ;;
      */id_rsa.cloud) echo "The key the service logs in to the virtual routers with." ;;
      */known_hosts) echo "The routers' host keys." ;;
      /etc/default/*) echo "ARGS=, the options the packaged systemd unit gives the service." ;;
      */amqp_passwd) echo "The broker password the packaged unit hands the service as a credential." ;;
    esac
  done
  printf '.SH SEE ALSO\n/usr/share/doc/plumo\\-exporter/README.md\n'
} >"$out"
