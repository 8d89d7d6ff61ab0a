#!/usr/bin/env bash
# App control on real units through the sudo rules: an app installed from the signed archive by
# the daemon, then stopped, started, restarted, queried, disabled and enabled; blacklisted apps
# and names that are no package names never reach sudo.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
app=vlb-bed-app

set_manifest '{"packages":[{"name":"vlb-bed-app","updates":{"latest":"1.0","recommended":"1.0"}}]}'
expect "install answered ok" vlbctl --timeout 5m app install "$app"
expect "installed at 1.0" test "$(installed_version "$app")" = 1.0
expect "its unit runs after the install" wait_for 20 systemctl is-active --quiet "$app"

expect "stop answered ok" vlbctl --timeout 2m app stop "$app"
expect "the unit is stopped" bash -c "! systemctl is-active --quiet $app"
expect "status reports inactive" bash -c "'$VLB_BUILD/vlbctl' -p $VLB_BROKER_PORT app status $app | grep -qw inactive"
expect "start answered ok" vlbctl --timeout 2m app start "$app"
expect "the unit runs again" systemctl is-active --quiet "$app"
before=$(systemctl show -P MainPID "$app")
expect "restart answered ok" vlbctl --timeout 2m app restart "$app"
expect "restart made a new process" bash -c "[ \"\$(systemctl show -P MainPID $app)\" != '$before' ]"
expect "status reports active" bash -c "'$VLB_BUILD/vlbctl' -p $VLB_BROKER_PORT app status $app | grep -qw active"
expect "disable answered ok" vlbctl --timeout 2m app disable "$app"
expect "the unit is disabled" test "$(systemctl is-enabled "$app" 2>/dev/null)" = disabled
expect "disable also stopped it" bash -c "! systemctl is-active --quiet $app"
expect "enable answered ok" vlbctl --timeout 2m app enable "$app"
expect "the unit is enabled" test "$(systemctl is-enabled "$app" 2>/dev/null)" = enabled
expect "enable also started it" systemctl is-active --quiet "$app"
report app-control

# Refusals: the blacklist, and names that are no package names, answered without sudo.
journal_mark
expect_not "stopping the blacklisted ssh was answered ok" vlbctl --timeout 1m app stop ssh
# Sent as raw commands, so no check of the client's stands in for the daemon's.
for name in '*' /etc/systemd/system/vlb-bed-app.service ../vlb-bed-app 'vlb-bed-app;reboot'; do
  answer=$(vlbctl --json --timeout 20s send cmd.app.ctrl --val-t str_map \
    --val "{\"app\":\"$name\",\"op\":\"stop\"}" 2>>"$VLB_BED/checks.log")
  if grep -q '"op_status":"ok"' <<<"$answer"; then problem "stopping '$name' was answered ok"; fi
done
expect "the app still runs" systemctl is-active --quiet "$app"
sleep 1
sudo_lines=$(journalctl --no-pager -q -o cat -t sudo --since "$journal_since" | grep -F 'COMMAND=' || true)
if grep -Eq 'COMMAND=/bin/systemctl stop (ssh|\*|/|\.\./|vlb-bed-app;)' <<<"$sudo_lines"; then
  problem "a refused name reached sudo: $(grep -E 'stop (ssh|\*|/|\.\./|vlb-bed-app;)' <<<"$sudo_lines" | head -1)"
fi
# sudo -n logs no refusal of its own: a refused call shows as sudo's answer in the daemon's log.
if daemon_journal | grep -q 'sudo: '; then
  problem "sudo refused a call: $(daemon_journal | grep -m1 'sudo: ')"
fi
report app-control-refusals
finish
