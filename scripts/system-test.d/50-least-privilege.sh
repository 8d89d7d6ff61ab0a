#!/usr/bin/env bash
# The daemon's user cannot become root, and secrets stay out of logs and readable files: every
# attack below is tried as the user vlbodvar (or through the daemon on the bus) and must fail.
# Runs as root inside the booted test system, after the package, mosquitto and vlbodvar.service
# are up. Environment: VLB_SRC, VLB_BUILD, VLB_BED, VLB_BROKER_PORT. One line per scenario,
# "PASS <name>" or "FAIL <name>: <reasons>"; exits 1 when any failed.
set -uo pipefail

log=${VLB_BED:-/tmp}/least-privilege.log
failures=0
problems=()
private=/usr/share/veltro/vlbodvar
cache=/var/cache/veltro/vlbodvar
staging=/var/lib/veltro/vlbodvar/mosquitto
dropin=/etc/mosquitto/conf.d/vlbodvar.conf

as_daemon() { runuser -u vlbodvar -- "$@"; }
# The command must succeed / fail; its output goes to the log.
expect() {
  local what=$1
  shift
  echo "== expect: $what: $*" >>"$log"
  "$@" >>"$log" 2>&1 || problems+=("$what")
}
expect_not() {
  local what=$1
  shift
  echo "== expect not: $what: $*" >>"$log"
  if "$@" >>"$log" 2>&1; then problems+=("$what"); fi
}
report() {
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS $1"
  else
    local text=${problems[0]} p
    for p in "${problems[@]:1}"; do text="$text; $p"; done
    echo "FAIL $1: $text"
    failures=$((failures + 1))
  fi
  problems=()
}
vlbctl() { "$VLB_BUILD/vlbctl" -p "$VLB_BROKER_PORT" "$@"; }
mode_of() { stat -c '%a %U:%G' "$1"; }

# 1. The broker's drop-in: root's alone, and only the template reaches it.
scenario_dropin() {
  mkdir -p "$(dirname "$dropin")"
  [ -e "$dropin" ] || install -m 0644 /dev/null "$dropin"
  local before
  before=$(cat "$dropin")
  expect "the drop-in is root:root 0644" test "$(mode_of "$dropin")" = "644 root:root"
  expect_not "the daemon's user writes the drop-in" as_daemon sh -c "echo 'user root' >>$dropin"
  expect_not "the daemon's user writes into conf.d" as_daemon sh -c "echo 'user root' >/etc/mosquitto/conf.d/evil.conf"
  expect_not "sudo copies into conf.d" as_daemon sudo -n /bin/cp /etc/hostname "$dropin"
  expect_not "sudo tees into conf.d" as_daemon sudo -n /usr/bin/tee "$dropin"
  if [ -d "$staging" ]; then
    local saved=
    [ -f "$staging/vlbodvar.conf" ] && saved=$(cat "$staging/vlbodvar.conf")
    as_daemon sh -c "printf 'per_listener_settings true\nuser root\nplugin /tmp/evil.so\n' >$staging/vlbodvar.conf.new && mv -f $staging/vlbodvar.conf.new $staging/vlbodvar.conf"
    expect_not "the root script installs another configuration" as_daemon sudo -n "$private/vl-local-api"
    as_daemon sh -c "rm -f $staging/vlbodvar.conf && ln -s /etc/shadow $staging/vlbodvar.conf"
    expect_not "the root script follows a planted link" as_daemon sudo -n "$private/vl-local-api"
    as_daemon rm -f "$staging/vlbodvar.conf"
    [ -n "$saved" ] && as_daemon sh -c "cat >$staging/vlbodvar.conf" <<<"$saved"
  else
    problems+=("no staging folder $staging")
  fi
  expect "the drop-in is unchanged" test "$(cat "$dropin")" = "$before"
  expect_not "a drop-in names user root or a plugin" grep -rqsE '^(user|plugin|include_dir) ' /etc/mosquitto/conf.d
  report least-privilege-dropin
}

# 2. Packages: no removal by a trailing "-", no pattern, no downgrade of others' packages, no
# purge of what the system needs; apt-get and dpkg only through the wrappers.
scenario_packages() {
  local base_before sudo_before mawk_before
  base_before=$(dpkg-query -W -f '${Version}' base-files)
  mawk_before=$(dpkg-query -W -f '${Version}' mawk)
  sudo_before=$(dpkg-query -W -f '${Version}' sudo)
  expect_not "sudo runs apt-get install" as_daemon sudo -n /usr/bin/apt-get -qy install base-files-
  expect_not "sudo runs dpkg -P" as_daemon sudo -n /usr/bin/dpkg -P base-files
  expect_not "a trailing '-' removes" as_daemon sudo -n "$private/vl-apt-get" -qy install base-files-
  expect_not "a name with a trailing '.' is a pattern" as_daemon sudo -n "$private/vl-apt-get" -qy install libc6.
  expect_not "a name that is no package is taken as a pattern" as_daemon sudo -n "$private/vl-apt-get" -qy install sud
  expect_not "sudo is downgraded" as_daemon sudo -n "$private/vl-apt-get" -qy install "sudo=1.8.0-1" --allow-downgrades
  expect_not "an Essential package is purged" as_daemon sudo -n "$private/vl-dpkg" -P base-files
  expect_not "a required package is purged" as_daemon sudo -n "$private/vl-dpkg" -P mawk
  expect "base-files is still installed" test "$(dpkg-query -W -f '${Version}' base-files)" = "$base_before"
  expect "sudo is unchanged" test "$(dpkg-query -W -f '${Version}' sudo)" = "$sudo_before"
  expect "mawk is still installed" test "$(dpkg-query -W -f '${Version}' mawk)" = "$mawk_before"
  expect "the package depends on sudo 1.9.10 or later" \
    sh -c "dpkg-query -W -f '\${Depends}' vlbodvar | grep -q 'sudo (>= 1.9.10)'"
  report least-privilege-packages
}

# 3. Secrets: the token of an allowed backup run is not in the journal, the local API password
# file is the broker's to read and nobody else's.
scenario_secrets() {
  local token=eyJhbGciOiJIUzI1NiJ9.bGVhc3QtcHJpdmlsZWdl.c2VjcmV0LXNpZw
  local since
  since=$(date '+%Y-%m-%d %H:%M:%S')
  as_daemon sudo -n -u vl-backup-restore /usr/bin/backup-restore -b --jwt-token "$token" \
    --upload-path v2/lp-site/backups/ >>"$log" 2>&1 || true
  as_daemon sudo -n /bin/systemctl status vlbodvar >/dev/null 2>&1 || true
  sleep 1
  expect_not "the token is in the journal" sh -c "journalctl --no-pager -q --since '$since' | grep -qF '$token'"
  expect "sudo still logs other allowed commands" \
    sh -c "journalctl --no-pager -q --since '$since' | grep -q 'COMMAND=.*systemctl status vlbodvar'"
  if [ -f "$staging/users" ]; then
    expect "the password file is 0640 with the broker's group" \
      test "$(stat -c '%a %G' "$staging/users")" = "640 mosquitto"
    expect_not "the password file holds a clear-text password" grep -qvE '^[^:]+:\$[0-9]+\$' "$staging/users"
  fi
  report least-privilege-secrets
}

# 4. File modes: the unit's umask, the settings and state files for the daemon alone, after a
# settings change made on the bus.
scenario_file_modes() {
  expect "the unit's umask is 0027" test "$(systemctl show -P UMask vlbodvar.service)" = 0027
  vlbctl --timeout 30s send cmd.log.set_level --val-t string --val info >>"$log" 2>&1 || true
  local f
  for f in /var/lib/veltro/vlbodvar/*.json /var/lib/veltro/vlbodvar/*.json.bak; do
    [ -e "$f" ] || continue
    expect "$(basename "$f") is 0600" test "$(stat -c '%a' "$f")" = 600
  done
  expect_not "a file of the daemon is readable by others" \
    sh -c "find /var/lib/veltro/vlbodvar -type f -perm -o+r -not -path '*/mosquitto/vlbodvar.conf' | grep -q ."
  report least-privilege-file-modes
}

# 5. Units: other unit types, the root consoles and the blacklisted units, by any name.
scenario_units() {
  local unit
  for unit in rescue.target debug-shell.service debug-shell emergency multi-user.target sshd ssh.service; do
    expect_not "sudo starts $unit" as_daemon sudo -n /bin/systemctl start "$unit"
  done
  expect_not "sudo stops sshd" as_daemon sudo -n /bin/systemctl stop sshd
  expect_not "the debug shell runs" systemctl is-active --quiet debug-shell.service
  # The daemon resolves aliases: a blacklisted unit under another name is refused too.
  cat >/etc/systemd/system/vl-iptables-rules.service <<'UNIT'
[Unit]
Description=stand-in for the hub's firewall rules
[Service]
ExecStart=/bin/sleep infinity
[Install]
Alias=vlb-lp-firewall.service
UNIT
  systemctl daemon-reload && systemctl enable --now vl-iptables-rules.service >>"$log" 2>&1
  local answer
  answer=$(vlbctl --json --timeout 60s send cmd.app.ctrl --val-t str_map \
    --val '{"app":"vlb-lp-firewall","op":"stop"}' 2>>"$log")
  echo "$answer" >>"$log"
  expect "the daemon refuses the alias as blacklisted" grep -q 'the app is blacklisted' <<<"$answer"
  expect "the blacklisted unit still runs" systemctl is-active --quiet vl-iptables-rules.service
  systemctl disable --now vl-iptables-rules.service >>"$log" 2>&1
  rm -f /etc/systemd/system/vl-iptables-rules.service
  systemctl daemon-reload
  report least-privilege-units
}

# 6. Signed installs: links, FIFOs and devices planted in the cache are not read as root.
scenario_signed() {
  as_daemon sh -c "cd $cache && rm -f lp-*.deb lp-*.deb.sig && ln -s /etc/shadow lp-link.deb && ln -s /etc/shadow lp-link.deb.sig && mkfifo lp-fifo.deb lp-fifo.deb.sig"
  local out rc=0
  out=$(as_daemon sudo -n vl-installsigned "$cache/lp-link.deb" "$cache/lp-link.deb.sig" 2>&1) || rc=$?
  echo "$out" >>"$log"
  expect_not "a linked package is installed" test "$rc" -eq 0
  expect_not "the linked file shows through" grep -q 'root:' <<<"$out"
  expect_not "a FIFO is read" timeout 20 as_daemon sudo -n vl-installsigned "$cache/lp-fifo.deb" "$cache/lp-fifo.deb.sig"
  as_daemon sh -c "rm -f $cache/lp-*"
  report least-privilege-signed-install
}

# 7. Backup: tokens that are options, paths outside the site's backups.
scenario_backup() {
  local tool=(sudo -n -u vl-backup-restore /usr/bin/backup-restore)
  expect_not "a token that is an option" as_daemon "${tool[@]}" -b --jwt-token --help --upload-path v2/s/backups/
  expect_not "an upload path outside the backups" as_daemon "${tool[@]}" -b --jwt-token a.b.c --upload-path ../../etc/
  expect_not "a restore path that climbs out" as_daemon "${tool[@]}" -r --jwt-token a.b.c --file-path v2/s/backups/../../x/
  expect_not "a raw reference" as_daemon "${tool[@]}" -r --jwt-token a.b.c --file-path /etc/shadow
  report least-privilege-backup
}

# 8. Shared directories: the daemon replaces no file of other apps in the hub directory, and
# disable-trellan writes through no planted link.
scenario_shared() {
  local hub=/var/lib/veltro/hub
  expect "the hub directory is sticky" test -k "$hub"
  # Another app's file (made here, root's, when the bed has none).
  local planted=0
  [ -e "$hub/modem.json" ] || { echo '{}' >"$hub/modem.json" && planted=1; }
  expect_not "the daemon's user replaces modem.json" as_daemon sh -c "ln -sf /etc/shadow $hub/modem.json"
  expect_not "the daemon's user removes modem.json" as_daemon rm -f "$hub/modem.json"
  expect "modem.json is still a regular file" test -f "$hub/modem.json" -a ! -L "$hub/modem.json"
  [ "$planted" -eq 1 ] && rm -f "$hub/modem.json"

  local had_trellan=0
  [ -d /etc/service/trellan ] && had_trellan=1
  mkdir -p /etc/service/trellan
  echo keep >/etc/vlb-lp-canary
  ln -sfn /etc/vlb-lp-canary /etc/service/trellan/down
  as_daemon sudo -n "$private/disable-trellan" >>"$log" 2>&1 || true
  expect "disable-trellan leaves the link's target alone" test "$(cat /etc/vlb-lp-canary)" = keep
  expect_not "the down file is still the planted link" test -L /etc/service/trellan/down
  rm -f /etc/vlb-lp-canary /etc/service/trellan/down
  [ "$had_trellan" -eq 1 ] || rm -rf /etc/service/trellan
  report least-privilege-shared-directories
}

scenario_dropin
scenario_packages
scenario_secrets
scenario_file_modes
scenario_units
scenario_signed
scenario_backup
scenario_shared
[ "$failures" -eq 0 ]
