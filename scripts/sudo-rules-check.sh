#!/usr/bin/env bash
# Checks the installed sudo rules of vlbodvar with the real sudo: every command line the daemon
# runs is allowed, and a table of command lines that would give the daemon's user root, a
# removal or downgrade it must not make, or another user's data is refused. Asks sudo itself
# (sudo -l -U vlbodvar COMMAND), so nothing is run.
#
#   scripts/sudo-rules-check.sh
#
# Needs root, the user vlbodvar and the rules in /etc/sudoers.d (scripts/package-check.sh runs
# it inside its private install). Prints "ok: ..." or "FAILED: ..." per line; exits 1 when any
# check failed.
set -uo pipefail
failures=0
allowed() {
  if sudo -n -l -U vlbodvar "$@" >/dev/null 2>&1; then
    echo "ok: sudo allows: $*"
  else
    echo "FAILED: sudo refuses: $*" >&2
    failures=$((failures + 1))
  fi
}
refused() {
  if sudo -n -l -U vlbodvar "$@" >/dev/null 2>&1; then
    echo "FAILED: sudo allows: $*" >&2
    failures=$((failures + 1))
  else
    echo "ok: sudo refuses: $*"
  fi
}
private=/usr/share/veltro/vlbodvar
cache=/var/cache/veltro/vlbodvar
backup=(-u vl-backup-restore /usr/bin/backup-restore)
jwt=eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJodWIifQ.a-b_c=

# What the daemon runs.
allowed /bin/systemctl restart bexmo
allowed /bin/systemctl status zigbee2mqtt
allowed /bin/systemctl start libfoo2.1
allowed /bin/systemctl enable g++
allowed /bin/systemctl restart ssh
allowed /bin/systemctl status sshd
allowed /usr/bin/svc -t /etc/service/trellan
allowed $private/disable-trellan
allowed apt-get update
allowed $private/vl-apt-get -qy install alpha
allowed $private/vl-apt-get -qy install g++
allowed $private/vl-apt-get -qy install alpha=1:1.2.3-1~bpo12+1 --allow-downgrades
allowed $private/vl-dpkg -P alpha
allowed $private/vl-local-api
allowed vl-installsigned $cache/package.deb $cache/package.deb.sig
allowed vl-installsigned $cache/vlbodvarAb12Cd.deb $cache/vlbodvarXy34Zw.deb.sig
allowed vl-installsigned --allow-downgrade $cache/package.deb $cache/package.deb.sig
allowed $private/self-upgrade
allowed $private/self-upgrade -v=1.4.0
allowed $private/self-upgrade -v=1:1.4.0-2~rc1
allowed vl-fixup-influxdb
allowed vl-fixup-dpkg-configure
allowed vl-switch-archive stable_beta-2
allowed /bin/cat /sys/kernel/debug/mmc0/mmc0:0001/ext_csd
allowed /sbin/reboot
allowed /sbin/reboot -f
allowed /sbin/shutdown
allowed "${backup[@]}" -b --jwt-token "$jwt" --upload-path v2/S1/backups/
allowed "${backup[@]}" -b --jwt-token "$jwt" --upload-path v2//backups/
allowed "${backup[@]}" -r --jwt-token "$jwt" --file-path v2/S1/backups/2024-01-01.tar.gz/
allowed "${backup[@]}" -r --jwt-token "$jwt" --file-path v2/3f2a-9c/backups/hub/2024-01-01T10:00:00Z

# Units: extra arguments, other verbs, options, paths.
refused /bin/systemctl restart bexmo extra
refused /bin/systemctl edit bexmo
refused /bin/systemctl start -H
refused /bin/systemctl start ../x
refused /bin/systemctl
# Other unit types, and the units that open a root console.
refused /bin/systemctl start rescue.target
refused /bin/systemctl start debug-shell.service
refused /bin/systemctl start debug-shell
refused /bin/systemctl restart rescue
refused /bin/systemctl start emergency
refused /bin/systemctl enable debug-shell
refused /bin/systemctl start getty@tty1
refused /bin/systemctl start multi-user.target
refused /bin/systemctl stop systemd-logind.service
refused /bin/systemctl start tmp.mount
refused /bin/systemctl start x.socket
refused /bin/systemctl start x.timer
refused /bin/systemctl start x.path
refused /bin/systemctl stop -.slice
# The blacklisted units under every name.
refused /bin/systemctl stop ssh
refused /bin/systemctl stop sshd
refused /bin/systemctl stop ssh.service
refused /bin/systemctl stop ssh.socket
refused /bin/systemctl disable sshd
refused /bin/systemctl enable sshd
refused /bin/systemctl stop vl-iptables-rules
refused /bin/systemctl start bexmo-
refused /usr/bin/svc -u /etc/service/other
refused $private/disable-trellan now

# Packages: apt-get and dpkg themselves, removals by a trailing "-", patterns, options, files.
refused /usr/bin/apt-get -qy install alpha
refused /usr/bin/apt-get -qy install sudo=1.8.0 --allow-downgrades
refused /usr/bin/apt-get -qy install zstd-
refused /usr/bin/dpkg -P alpha
refused /usr/bin/dpkg -i /tmp/x.deb
refused $private/vl-apt-get -qy install zstd-
refused $private/vl-apt-get -qy install zstd.
refused $private/vl-apt-get -qy install alpha=1.0-
refused $private/vl-apt-get -qy install alpha beta
refused $private/vl-apt-get -qy install -oAPT::Foo=1
refused $private/vl-apt-get -qy install ./local.deb
refused $private/vl-apt-get -qy install 'lib*'
refused $private/vl-apt-get -qy remove alpha
refused $private/vl-apt-get -qy install alpha --allow-remove-essential
refused $private/vl-dpkg -P zstd-
refused $private/vl-dpkg -P --force-all alpha
refused $private/vl-dpkg -i /tmp/x.deb
refused /usr/bin/apt-get update -o Dir::Etc=/tmp
refused vl-installsigned /tmp/x.deb /tmp/x.deb.sig
refused vl-installsigned $cache/../x.deb $cache/x.deb.sig
refused vl-installsigned $cache/x.deb $cache/x.deb.sig --allow-downgrade
refused $private/self-upgrade -v=1 -v=2
refused $private/self-upgrade -v=1.0-

# The broker's drop-in: the script takes no file, and nothing else writes there.
refused $private/vl-local-api /tmp/evil.conf
refused /bin/cp /tmp/evil.conf /etc/mosquitto/conf.d/vlbodvar.conf
refused /usr/bin/tee /etc/mosquitto/conf.d/vlbodvar.conf
refused /bin/systemctl restart mosquitto.service

# The rest.
refused vl-fixup-influxdb --force
refused vl-switch-archive "a b"
refused vl-switch-archive ../../etc
refused /bin/cat /etc/shadow
refused /sbin/reboot now
refused /sbin/shutdown -h now
refused /bin/sh

# Backup: options for a token, paths outside the site's backups, a raw reference.
refused /usr/bin/backup-restore -b --jwt-token "$jwt" --upload-path v2/S1/backups/
refused "${backup[@]}" -b --jwt-token "$jwt" --upload-path v2/S1/backups/ extra
refused "${backup[@]}" -b --jwt-token -x --upload-path v2/S1/backups/
refused "${backup[@]}" -b --jwt-token --help --upload-path v2/S1/backups/
refused "${backup[@]}" -b --jwt-token a..b --upload-path v2/S1/backups/
refused "${backup[@]}" -b --jwt-token "$jwt" --upload-path ../../etc/
refused "${backup[@]}" -b --jwt-token "$jwt" --upload-path v2/../backups/
refused "${backup[@]}" -b --jwt-token "$jwt" --upload-path /etc/
refused "${backup[@]}" -r --jwt-token "$jwt" --file-path hub/backups/x.tar
refused "${backup[@]}" -r --jwt-token "$jwt" --file-path v2/S1/backups/../../../etc/
refused "${backup[@]}" -r --jwt-token "$jwt" --file-path v2/S1/backups/-rf/
refused "${backup[@]}" -r --jwt-token "$jwt" --file-path v2/S1/backups/.hidden
refused "${backup[@]}" -r --jwt-token "$jwt" --file-path /etc/shadow
refused -u root /usr/bin/backup-restore -r --jwt-token "$jwt" --file-path v2/S1/backups/x/

if [ "$failures" -ne 0 ]; then
  echo "sudo rules: $failures check(s) failed" >&2
  exit 1
fi
echo "sudo rules: all passed"
