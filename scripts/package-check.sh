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
  local deb=$1 scratch=$2 contents=$3 src=$4 failures=0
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
    /usr/share/veltro/vlbodvar/self-upgrade /usr/share/veltro/vlbodvar/disable-trellan \
    /usr/share/veltro/vlbodvar/vl-local-api /usr/share/veltro/vlbodvar/vl-apt-get \
    /usr/share/veltro/vlbodvar/vl-dpkg; do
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
  check "the hub information directory is writable by the daemon's group, sticky" \
    test "$(mode_of /var/lib/veltro/hub)" = "3775 root:vlbodvar"
  check "the package depends on a sudo with regular expressions" \
    grep -Eq '^ Depends: .*sudo \(>= 1\.9\.10\)' <<<"$(dpkg-deb --info "$deb")"
  check "the daemon's files are not readable by others (UMask=0027)" \
    grep -qx 'UMask=0027' /lib/systemd/system/vlbodvar.service
  refuse "no broker drop-in owned by the daemon" \
    test -O /etc/mosquitto/conf.d/vlbodvar.conf -o -n "$(find /etc/mosquitto -user vlbodvar 2>/dev/null)"
  check "the unit is enabled" test -L /etc/systemd/system/multi-user.target.wants/vlbodvar.service

  # The programs the rules name that other packages bring: stand-ins, so sudo finds them.
  useradd --system --no-create-home vl-backup-restore
  for p in /usr/bin/svc /usr/bin/backup-restore; do
    printf '#!/bin/sh\n' >"$p" && chmod 0755 "$p"
  done
  # The sudo rules: what the daemon runs, and the command lines that must stay refused.
  if bash "$src/scripts/sudo-rules-check.sh" >"$scratch/sudo-rules.log" 2>&1; then
    echo "ok: sudo -l -U vlbodvar: the daemon's commands allowed, the attacks refused"
  else
    grep -v '^ok: ' "$scratch/sudo-rules.log" >&2
    failures=$((failures + 1))
  fi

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
src=$(cd "$(dirname "$0")/.." && pwd)
unshare -m --propagation private bash -c 'inner "$@"' package-check "$deb" "$scratch" "$contents" "$src"
