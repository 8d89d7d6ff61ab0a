#!/usr/bin/env bash
# The daemon's own upgrade to a newer package of itself from the archive, through the
# self-upgrade script: systemd brings the new version up, the version report shows it, and no
# state file is lost.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
state=/var/lib/veltro/vlbodvar
version=$(cat "$bed_assets/self-upgrade.version")

# The state files the daemon keeps, with the live settings of the test.
before=$(cd "$state" && ls -1 ./*.json 2>/dev/null | sort)
old_pid=$(daemon_pid)
set_manifest "{\"packages\":[{\"name\":\"vlbodvar\",\"updates\":{\"latest\":\"$version\"}}]}"
expect "the install is answered ok" vlbctl --timeout 5m app install vlbodvar
expect "the new version is installed" wait_for 300 test "$(installed_version vlbodvar)" = "$version"
expect "a new daemon runs and answers" \
  wait_for 120 bash -c ". '$VLB_SRC/tests/system-bed/lib.sh'; daemon_answers && [ \"\$(daemon_pid)\" != '$old_pid' ]"
expect "the package system is sound" test -z "$(dpkg --audit 2>&1)"
version_report=$(vlbctl --json --timeout 1m versions 2>>"$VLB_BED/checks.log")
expect "the version report shows the new version" grep -qF "\"$version\"" <<<"$version_report"
after=$(cd "$state" && ls -1 ./*.json 2>/dev/null | sort)
missing=$(comm -23 <(printf '%s\n' "$before") <(printf '%s\n' "$after"))
[ -z "$missing" ] || problem "state files lost: $(tr "\n" " " <<<"$missing")"
expect "the live settings are kept" grep -q '"package_storage_url": *"https://127.0.0.1:8443"' "$state/config.json"
expect "systemd never had to restart a failed daemon" test "$(systemctl show -P NRestarts vlbodvar.service)" = 0
report self-upgrade
finish
