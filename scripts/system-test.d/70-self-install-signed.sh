#!/usr/bin/env bash
# The daemon installs a newer signed package of itself through the updater (the manifest's
# latest_path): the package's maintainer scripts restart the service in the middle, and
# afterwards dpkg is not interrupted, update.log holds the whole output of the install (up to
# the last line of the maintainer script, written after the restart), and the new version
# answers on the bus.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
log=/var/log/veltro/vlbodvar/update.log
version=$(cat "$bed_assets/self-install.version")
path=$(cat "$bed_assets/self-install.path")

old_pid=$(daemon_pid)
set_manifest "{\"packages\":[{\"name\":\"vlbodvar\",\"updates\":{\"latest\":\"$version\",\"latest_path\":\"$path\"}}]}"
expect "the install is answered ok" vlbctl --timeout 5m app install vlbodvar
expect "the new version is installed" wait_for 300 test "$(installed_version vlbodvar)" = "$version"
expect "a new daemon runs and answers" \
  wait_for 120 bash -c ". '$VLB_SRC/tests/system-bed/lib.sh'; daemon_answers && [ \"\$(daemon_pid)\" != '$old_pid' ]"
expect "dpkg is not interrupted" test -z "$(dpkg --audit 2>&1)"
expect "update.log shows the package set up" grep -q "Setting up vlbodvar ($version)" "$log"
expect "update.log holds the output written after the restart" \
  wait_for 30 grep -q "vlbodvar postinst: finished" "$log"
version_report=$(vlbctl --json --timeout 1m versions 2>>"$VLB_BED/checks.log")
expect "the version report shows the new version" grep -qF "\"$version\"" <<<"$version_report"
[ ${#problems[@]} -eq 0 ] || { echo "--- update.log:" >&2; cat "$log" >&2; }
report self-install-signed
finish
