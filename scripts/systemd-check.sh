#!/usr/bin/env bash
# Runs the packaged daemon under a real systemd. systemd boots as PID 1 of private PID, mount,
# network, UTS and IPC namespaces, over overlays of /usr, /etc and /var, with /sys and /proc/sys
# read-only (so no unit can change the machine's kernel settings); the package is installed
# there beside the local broker. Checks: the start completes on the daemon's READY=1, it runs as
# its own user, its watchdog pings keep it running past several watchdog intervals, a daemon
# whose pings stop (frozen with SIGSTOP) is killed and restarted, and a stop is clean.
#
#   scripts/systemd-check.sh <vlbodvar_*.deb for this machine>
#
# The check's drop-in shortens WatchdogSec to 4 s and RestartSec to 1 s, and drops the default
# dependencies on the boot targets, so only the broker, the journal and the daemon are started.
# Needs root and the host's systemd and mosquitto. The machine itself is not changed.
set -euo pipefail
deb=$(realpath "$1")
[ "$(id -u)" -eq 0 ] || { echo "systemd-check: needs root" >&2; exit 1; }
scratch=$(mktemp -d)
pid1=
cleanup() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    kill -s RTMIN+3 "$pid1" 2>/dev/null || true # systemd's "halt"
    for _ in $(seq 50); do kill -0 "$pid1" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid1" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$scratch" "$scratch.boot.log"
}
trap cleanup EXIT

# Inside the namespaces: the private machine, the package, then systemd as PID 1.
boot() {
  set -euo pipefail
  local deb=$1 scratch=$2
  mount -t tmpfs tmpfs "$scratch"
  for d in usr etc var; do
    mkdir -p "$scratch/$d.upper" "$scratch/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/$d.upper,workdir=$scratch/$d.work" "/$d"
  done
  mount -t proc proc /proc
  mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
  mount -o remount,bind,ro /sys
  mount -t tmpfs tmpfs /run
  DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >/dev/null
  mount -t tmpfs tmpfs /tmp # after the install: the package may lie in /tmp
  mkdir -p /etc/systemd/system/vlbodvar.service.d /etc/systemd/system/mosquitto.service.d
  printf '[Unit]\nDefaultDependencies=no\n[Service]\nWatchdogSec=4s\nRestartSec=1s\nTimeoutAbortSec=2s\n' \
    >/etc/systemd/system/vlbodvar.service.d/check.conf
  printf '[Unit]\nDefaultDependencies=no\n' >/etc/systemd/system/mosquitto.service.d/check.conf
  printf '[Unit]\nDescription=vlbodvar check\nWants=systemd-journald.socket mosquitto.service vlbodvar.service\n' \
    >/etc/systemd/system/vlbodvar-check.target
  export container=vlbodvar-check
  exec /lib/systemd/systemd --system --unit=vlbodvar-check.target --show-status=false
}

unshare --pid --fork --mount --propagation private --net --uts --ipc \
  bash -c "$(declare -f boot); boot \"\$@\"" boot "$deb" "$scratch" >"$scratch.boot.log" 2>&1 &
unshare_pid=$!
for _ in $(seq 100); do
  pid1=$(pgrep -P "$unshare_pid" -x systemd || true)
  [ -n "$pid1" ] && break
  sleep 0.2
done
[ -n "$pid1" ] || { cat "$scratch.boot.log" >&2; echo "systemd-check: systemd did not boot" >&2; exit 1; }

inside() { nsenter -t "$pid1" -m -p -n -u -i "$@"; }
prop() { inside systemctl show -P "$1" vlbodvar.service 2>/dev/null; }
failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2 && failures=$((failures + 1)); fi
}
wait_for() { # <seconds> <command...>: true once the command succeeds
  local limit=$1
  shift
  for _ in $(seq $((limit * 5))); do "$@" && return 0; sleep 0.2; done
  return 1
}
is_state() { [ "$(prop ActiveState)/$(prop SubState)" = "$1" ]; }

check "the daemon becomes active (READY=1) under systemd" wait_for 120 is_state active/running
main=$(prop MainPID)
check "it runs as the user vlbodvar" test "$(inside ps -o user= -p "$main" | tr -d ' ')" = vlbodvar
# The site service helper as the daemon runs it: as the daemon's user, with the system's trusted
# roots. A dial of a closed local port must come back as a failed connection, not as a helper
# that cannot start or read the roots.
helper_dials() {
  local answer
  answer=$(printf '%s\n' '{"op":"dial","target":"127.0.0.1:9","timeout_ms":2000}' |
    inside setpriv --reuid=vlbodvar --regid=vlbodvar --init-groups /usr/libexec/vlbodvar/vlbodvar-skadi)
  grep -Eq '"ok":false.*(connection to 127.0.0.1:9 failed|"timed_out":true)' <<<"$answer" ||
    { echo "helper answered: $answer" >&2 && return 1; }
}
check "the site service helper runs as the daemon's user and dials" helper_dials
first_ping=$(prop WatchdogTimestampMonotonic)
sleep 10 # two and a half watchdog intervals
check "it is still running after 10 s with a 4 s watchdog" is_state active/running
check "no restart meanwhile" test "$(prop NRestarts)" = 0
check "the same process" test "$(prop MainPID)" = "$main"
check "its watchdog pings reached systemd" test "$(prop WatchdogTimestampMonotonic)" -gt "$first_ping"

# A frozen daemon pings no more: systemd kills it and starts it again.
inside kill -STOP "$main"
restarted() { [ "$(prop NRestarts)" = 1 ] && is_state active/running; }
check "a frozen daemon is killed by the watchdog and restarted" wait_for 60 restarted
check "a new process" test "$(prop MainPID)" != "$main"
check "the journal names the watchdog" \
  bash -c "nsenter -t $pid1 -m -p -n -u -i journalctl -u vlbodvar --no-pager | grep -q 'Watchdog timeout'"

inside systemctl stop vlbodvar.service
check "a stop ends it cleanly" test "$(prop ActiveState)/$(prop Result)" = inactive/success
echo "== systemd on vlbodvar.service"
inside journalctl -u vlbodvar --no-pager -o short-monotonic | grep ' systemd\[1\]: ' || true
[ "$failures" -eq 0 ] || { echo "systemd-check: $failures check(s) failed" >&2; exit 1; }
echo "systemd-check: all checks passed"
