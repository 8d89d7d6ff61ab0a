#!/usr/bin/env bash
# Every sudo call the daemon made in the run was allowed. sudo logs the calls it allows, and
# the refusals it gets to (a command not allowed after a login); with -n it refuses what no rule
# allows with "a password is required" and logs nothing, which the daemon's own log shows as
# the failed command's output.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"

lines=$(journalctl --no-pager -q -o cat _SYSTEMD_UNIT=vlbodvar.service SYSLOG_IDENTIFIER=sudo)
printf '%s\n' "$lines" >"$VLB_BED/sudo.log"
expect "sudo's log shows the daemon's calls" grep -q 'COMMAND=/bin/systemctl' <<<"$lines"
refused=$(grep -Ei 'command not allowed|a password is required|not in sudoers|not allowed to|incorrect password' <<<"$lines" || true)
[ -z "$refused" ] || problem "sudo refused: $(head -3 <<<"$refused" | tr '\n' ' ')"
daemon=$(journalctl --no-pager -q -o cat -u vlbodvar.service | grep -E 'sudo: ' || true)
[ -z "$daemon" ] || problem "the daemon's log shows sudo refusing: $(head -3 <<<"$daemon" | tr '\n' ' ')"
report sudo-allowed
finish
