#!/usr/bin/env bash
# Installs the vlbodvar package into a private copy of this machine and checks it: the files and
# their modes, the user, the sudo rules (syntax, and which of the daemon's commands they allow
# and which they refuse), the systemd unit (systemd-analyze verify), and a clean purge.
#
#   scripts/package-check.sh <vlbodvar_*.deb>
#
# The install happens in a mount namespace of its own over overlays of /usr, /etc and /var: the
# machine itself is not changed. Needs root (namespaces, overlays).
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "package-check: needs root" >&2; exit 1; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The control data and the archive's own view of owners and modes.
dpkg-deb --info "$deb" >/dev/null
contents=$(dpkg-deb --contents "$deb")

inner() {
  set -euo pipefail
  local deb=$1 scratch=$2 contents=$3 failures=0
  mount -t tmpfs tmpfs "$scratch"
  for d in usr etc var; do
    mkdir -p "$scratch/$d.upper" "$scratch/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "/$d"
  done
  mount -t tmpfs tmpfs /run
  check() {
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
      echo "ok: $what"
    else
      echo "FAILED: $what" >&2
      failures=$((failures + 1))
    fi
  }
  refuse() {
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
      echo "FAILED: $what" >&2
      failures=$((failures + 1))
    else
      echo "ok: $what"
    fi
  }
  mode_of() { stat -c '%a %U:%G' "$1"; }

  # The archive: owners and modes as dpkg installs them.
  check "sudo rules in the archive are root:root 0440" \
    grep -Eq '^-r--r----- root/root .* \./etc/sudoers\.d/vlbodvar$' <<<"$contents"

  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb"
  check "the user vlbodvar exists" id vlbodvar
  for f in /usr/bin/vlbodvar /usr/bin/vlbctl /usr/bin/vl-installsigned /usr/bin/vl-fixup-influxdb \
    /usr/bin/vl-fixup-dpkg-configure /usr/bin/vl-switch-archive \
    /usr/libexec/vlbodvar/vlbodvar-skadi \
    /usr/share/veltro/vlbodvar/self-upgrade /usr/share/veltro/vlbodvar/disable-trellan; do
    check "$f is root:root 0755" test "$(mode_of "$f")" = "755 root:root"
  done
  for f in /usr/share/veltro/vlbodvar/config.json /usr/share/man/man1/vlbctl.1.gz \
    /lib/systemd/system/vlbodvar.service; do
    check "$f is root:root 0644" test "$(mode_of "$f")" = "644 root:root"
  done
  check "/etc/sudoers.d/vlbodvar is root:root 0440" \
    test "$(mode_of /etc/sudoers.d/vlbodvar)" = "440 root:root"
  check "the shipped defaults are JSON" python3 -m json.tool /usr/share/veltro/vlbodvar/config.json
  check "visudo -cf /etc/sudoers.d/vlbodvar" visudo -cf /etc/sudoers.d/vlbodvar
  check "visudo -c (the whole sudo configuration)" visudo -c
  check "the hub information directory is writable by the daemon's group" \
    test "$(mode_of /var/lib/veltro/hub)" = "2775 root:vlbodvar"
  check "the unit is enabled" test -L /etc/systemd/system/multi-user.target.wants/vlbodvar.service

  # The programs the rules name that other packages bring: stand-ins, so sudo finds them.
  useradd --system --no-create-home vl-backup-restore
  for p in /usr/bin/svc /usr/bin/backup-restore; do
    printf '#!/bin/sh\n' >"$p" && chmod 0755 "$p"
  done
  allowed() { check "sudo allows: $*" sudo -n -l -U vlbodvar "$@"; }
  refused() { refuse "sudo refuses: $*" sudo -n -l -U vlbodvar "$@"; }
  allowed /bin/systemctl restart bexmo
  allowed /bin/systemctl status zigbee2mqtt
  allowed /usr/bin/svc -t /etc/service/trellan
  allowed /usr/share/veltro/vlbodvar/disable-trellan
  allowed apt-get update
  allowed /usr/bin/apt-get -qy install alpha
  allowed /usr/bin/apt-get -qy install alpha=1:1.2.3-1~bpo12+1 --allow-downgrades
  allowed /usr/bin/dpkg -P alpha
  allowed vl-installsigned /var/cache/veltro/vlbodvar/package.deb /var/cache/veltro/vlbodvar/package.deb.sig
  allowed vl-installsigned /var/cache/veltro/vlbodvar/vlbodvarAb12Cd.deb /var/cache/veltro/vlbodvar/vlbodvarXy34Zw.deb.sig
  allowed /usr/share/veltro/vlbodvar/self-upgrade
  allowed /usr/share/veltro/vlbodvar/self-upgrade -v=1.4.0
  allowed vl-fixup-influxdb
  allowed vl-fixup-dpkg-configure
  allowed vl-switch-archive stable_beta-2
  allowed /bin/cat /sys/kernel/debug/mmc0/mmc0:0001/ext_csd
  allowed /sbin/reboot
  allowed /sbin/reboot -f
  allowed /sbin/shutdown
  allowed -u vl-backup-restore /usr/bin/backup-restore -b --jwt-token eyJ.a-b_c.d= --upload-path hub/backups/x.tar
  allowed -u vl-backup-restore /usr/bin/backup-restore -r --jwt-token eyJ.a.b --file-path hub/backups/x.tar
  refused /bin/systemctl restart bexmo extra
  refused /bin/systemctl edit bexmo
  refused /bin/systemctl start -H
  refused /bin/systemctl start ../x
  refused /bin/systemctl
  refused /usr/bin/svc -u /etc/service/other
  refused /usr/share/veltro/vlbodvar/disable-trellan now
  refused /usr/bin/apt-get -qy install alpha beta
  refused /usr/bin/apt-get -qy install -oAPT::Foo=1
  refused /usr/bin/apt-get -qy install ./local.deb
  refused /usr/bin/apt-get -qy remove alpha
  refused /usr/bin/apt-get update -o Dir::Etc=/tmp
  refused /usr/bin/dpkg -i /tmp/x.deb
  refused /usr/bin/dpkg -P --force-all alpha
  refused vl-installsigned /tmp/x.deb /tmp/x.deb.sig
  refused vl-installsigned /var/cache/veltro/vlbodvar/../x.deb /var/cache/veltro/vlbodvar/x.deb.sig
  refused /usr/share/veltro/vlbodvar/self-upgrade -v=1 -v=2
  refused vl-fixup-influxdb --force
  refused vl-switch-archive "a b"
  refused vl-switch-archive ../../etc
  refused /bin/cat /etc/shadow
  refused /sbin/reboot now
  refused /sbin/shutdown -h now
  refused /bin/sh
  refused /usr/bin/backup-restore -b --jwt-token t --upload-path p
  refused -u vl-backup-restore /usr/bin/backup-restore -b --jwt-token t --upload-path p extra
  refused -u root /usr/bin/backup-restore -r --jwt-token t --file-path p

  if command -v systemd-analyze >/dev/null 2>&1; then
    check "systemd-analyze verify vlbodvar.service" \
      systemd-analyze verify /lib/systemd/system/vlbodvar.service
  else
    echo "skipped: systemd-analyze is not installed"
  fi

  dpkg -P vlbodvar
  refuse "purged: nothing left of the package" \
    test -e /usr/bin/vlbodvar -o -e /etc/sudoers.d/vlbodvar -o -e /lib/systemd/system/vlbodvar.service
  [ "$failures" -eq 0 ] || { echo "package check: $failures check(s) failed" >&2; return 1; }
  echo "package check: all passed"
}

export -f inner
unshare -m --propagation private bash -c 'inner "$@"' package-check "$deb" "$scratch" "$contents"
