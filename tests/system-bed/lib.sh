# shellcheck shell=bash
# Helpers for the system test's scenarios (scripts/system-test.d/*.sh), sourced by them. A
# scenario makes its checks with `expect`, then reports them as one line with `report NAME`;
# it ends with `finish`, which fails when any report failed.
#
#   . "$VLB_SRC/tests/system-bed/lib.sh"
#   expect "the unit runs" systemctl is-active --quiet vlb-bed-app
#   report app-control
#   finish

bed_assets=/var/lib/vlb-bed
scenario_failures=0
problems=()

# The command-line client on the daemon's broker.
vlbctl() { "$VLB_BUILD/vlbctl" -p "$VLB_BROKER_PORT" "$@"; }

# Runs the command quietly (its output goes to the scenario's log); a failure is remembered
# with the text WHAT.
expect() {
  local what=$1
  shift
  if ! "$@" >>"$VLB_BED/checks.log" 2>&1; then problems+=("$what"); fi
}
# The opposite: the command must fail.
expect_not() {
  local what=$1
  shift
  if "$@" >>"$VLB_BED/checks.log" 2>&1; then problems+=("$what"); fi
}
# Remembers a failure found otherwise.
problem() { problems+=("$1"); }

# One line for the checks since the last report.
report() {
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS $1"
  else
    local text=${problems[0]} p
    for p in "${problems[@]:1}"; do text="$text; $p"; done
    echo "FAIL $1: $text"
    scenario_failures=$((scenario_failures + 1))
  fi
  problems=()
}
finish() { [ "$scenario_failures" -eq 0 ]; }

# True once the command succeeds, trying five times a second for at most SECONDS.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}

# Installed version of a package, empty when it is not installed.
installed_version() {
  dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$1" 2>/dev/null |
    awk '$1 == "installed" { print $2 }'
}
# The package's state word in the package database ("installed", "half-configured", ...), or
# "not-installed".
package_state() {
  local state
  state=$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) || state=not-installed
  echo "${state:-not-installed}"
}

# The manifest the registry simulator answers with from now on.
set_manifest() { printf '%s\n' "$1" >"$bed_assets/manifest.json"; }

# The daemon's main process id, and whether a daemon runs and answers on the bus.
daemon_pid() { systemctl show -P MainPID vlbodvar.service; }
daemon_answers() {
  [ "$(systemctl show -P ActiveState vlbodvar.service)" = active ] &&
    vlbctl --timeout 3s ping >/dev/null 2>&1
}

# The journal of the daemon's unit since the scenario began (or since `journal_mark`).
journal_since=$(date '+%Y-%m-%d %H:%M:%S')
journal_mark() { sleep 1 && journal_since=$(date '+%Y-%m-%d %H:%M:%S'); }
daemon_journal() { journalctl --no-pager -q -o cat -u vlbodvar.service --since "$journal_since"; }
