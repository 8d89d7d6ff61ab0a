#!/usr/bin/env bash
# The local API on a hub where the broker was installed after the package: both are purged,
# the package is installed first, then mosquitto from the archive; opening and closing the
# local API must work as with the broker there first.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
. "$VLB_SRC/tests/system-bed/local-api.sh"
export DEBIAN_FRONTEND=noninteractive
state=/var/lib/veltro/vlbodvar

settings=$(cat "$state/config.json")
systemctl stop vlbodvar.service mosquitto.service
{
  dpkg -P vlbodvar && dpkg -P mosquitto && rm -rf /etc/mosquitto
} >>"$VLB_BED/checks.log" 2>&1 || problem "purging the package and the broker failed"
expect "the broker is gone" test "$(package_state mosquitto)" = not-installed
# The test's live settings, as a provisioned hub has them before the package comes.
install -d -o vlbodvar -g vlbodvar "$state"
printf '%s\n' "$settings" >"$state/config.json"
chown vlbodvar:vlbodvar "$state/config.json" && chmod 0600 "$state/config.json"
# The package's own start of the daemon would wait minutes for a broker that is not there
# yet; the daemon is started below, once the broker is.
printf '#!/bin/sh\ncase "$1" in vlbodvar*) exit 101 ;; esac\nexit 0\n' >/usr/sbin/policy-rc.d
chmod 0755 /usr/sbin/policy-rc.d
expect "the package installs without the broker" dpkg -i "$bed_assets/vlbodvar.deb"
rm -f /usr/sbin/policy-rc.d
expect "the broker's drop-in directory did not exist at the install" test ! -e /etc/mosquitto
expect "the broker installs from the archive" apt-get -qy install mosquitto
systemctl start mosquitto.service vlbodvar.service >>"$VLB_BED/checks.log" 2>&1
expect "the daemon answers" wait_for 120 daemon_answers
report local-api-broker-later-setup

check_local_api local-api-broker-later
finish
