#!/usr/bin/env bash
# An update run from a manifest with the real apt-get and dpkg: an upgrade, an install, a purge
# and an upgrade whose new version fails to start. Afterwards the package database matches the
# manifest, and the planned, executed and version reports say what happened.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"

# The apps the run starts from, installed by the daemon: vlb-bed-app 1.0 (the app control
# scenario may have installed it already), vlb-bed-old 1.0 and vlb-bed-failing 1.0.
set_manifest '{"packages":[
  {"name":"vlb-bed-app","updates":{"latest":"1.0"}},
  {"name":"vlb-bed-old","updates":{"latest":"1.0"}},
  {"name":"vlb-bed-failing","updates":{"latest":"1.0"}}]}'
for app in vlb-bed-app vlb-bed-old vlb-bed-failing; do
  [ "$(installed_version "$app")" = 1.0 ] || vlbctl --timeout 5m app install "$app" >>"$VLB_BED/checks.log" 2>&1
  expect "$app 1.0 installed before the run" test "$(installed_version "$app")" = 1.0
done
report update-run-setup

set_manifest '{"packages":[
  {"name":"vlb-bed-app","updates":{"critical":"1.0","recommended":"2.0"}},
  {"name":"vlb-bed-new","directive":"install","updates":{"recommended":"1.0"}},
  {"name":"vlb-bed-old","directive":"uninstall"},
  {"name":"vlb-bed-failing","updates":{"recommended":"2.0"}}]}'
vlbctl --json --timeout 10m software-update >"$VLB_BED/reports.json" 2>>"$VLB_BED/checks.log"
reports=$(cat "$VLB_BED/reports.json")
planned=$(grep -m1 '"Stage":"planned"' <<<"$reports" || true)
executed=$(grep -m1 '"Stage":"executed"' <<<"$reports" || true)
expect "the planned report counts 4" grep -q '"PlannedCnt":4' <<<"$planned"
expect "the executed report counts 3 done" grep -q '"SuccessCnt":3' <<<"$executed"
expect "the executed report counts 1 failed" grep -q '"FailedCnt":1' <<<"$executed"
expect "the executed report names the failing app" grep -q 'vlb-bed-failing' <<<"$executed"
expect "a version report follows" grep -q 'evt.app.version_report' <<<"$reports"
expect "vlb-bed-app upgraded to 2.0" test "$(installed_version vlb-bed-app)" = 2.0
expect "vlb-bed-app runs its new version" wait_for 20 systemctl is-active --quiet vlb-bed-app
expect "vlb-bed-new installed at 1.0" test "$(installed_version vlb-bed-new)" = 1.0
expect "vlb-bed-old purged" test "$(package_state vlb-bed-old)" = not-installed
expect "vlb-bed-failing is left unconfigured at 2.0" \
  test "$(dpkg-query -W -f='${db:Status-Status} ${Version}' vlb-bed-failing)" = "half-configured 2.0"
version_report=$(vlbctl --json --timeout 1m versions 2>>"$VLB_BED/checks.log")
expect "the version report shows vlb-bed-app 2.0" \
  grep -Eq '"vlb-bed-app".{0,200}"2\.0"|"2\.0".{0,200}"vlb-bed-app"' <<<"$version_report"
report update-run

# The failed app is removed, so the following scenarios find a sound package system.
DEBIAN_FRONTEND=noninteractive dpkg -P vlb-bed-failing >>"$VLB_BED/checks.log" 2>&1
expect "the package system is sound after the cleanup" test -z "$(dpkg --audit 2>&1)"
report update-run-cleanup
finish
