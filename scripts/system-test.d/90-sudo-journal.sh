#!/usr/bin/env bash
# Every sudo call the daemon made in the run was allowed: sudo's own log lines from the
# daemon's service show no refusal, and they show the calls themselves (so the log was read).
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"

lines=$(journalctl --no-pager -q -o cat _SYSTEMD_UNIT=vlbodvar.service SYSLOG_IDENTIFIER=sudo)
printf '%s\n' "$lines" >"$VLB_BED/sudo.log"
expect "sudo's log shows the daemon's calls" grep -q 'COMMAND=/bin/systemctl' <<<"$lines"
refused=$(grep -Ei 'command not allowed|a password is required|not in sudoers|not allowed to|incorrect password' <<<"$lines" || true)
[ -z "$refused" ] || problem "sudo refused: $(head -3 <<<"$refused" | tr '\n' ' ')"
report sudo-allowed
finish
