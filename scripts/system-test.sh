#!/usr/bin/env bash
# The system test: the installed package doing its main jobs on a booted system with the real
# tools. systemd boots as PID 1 of private PID, mount, network, UTS and IPC namespaces over
# overlays of /usr, /etc, /var, /root, /home and /dev (as scripts/systemd-check.sh does), with:
#   - the vlbodvar package installed from a .deb (postinst run), Debian's mosquitto as its own
#     service, the real sudo with the package's rules, apt-get, dpkg and systemctl;
#   - a local apt archive signed with a test key the booted system trusts, holding small test
#     apps built here with dpkg-deb (shell-loop services in two versions, one whose newer
#     version fails to start), a newer vlbodvar and the machine's mosquitto package;
#   - an HTTPS package storage (test CA in the booted system's trusted roots) with signed
#     packages, the registry and cloud relay simulators on the broker, and a stand-in backup
#     tool run as the user vl-backup-restore.
# Then it runs every executable scripts/system-test.d/*.sh in name order, as root inside the
# booted system, with VLB_SRC (the source tree, read-only), VLB_BUILD (the build directory),
# VLB_BED (a scratch directory of the scenario) and VLB_BROKER_PORT (the daemon's broker port)
# in the environment. Each prints "PASS <name>" or "FAIL <name>: <reason>" lines and exits
# non-zero when one failed. Other lines of this script begin with "#".
#
#   scripts/system-test.sh [vlbodvar_*.deb]
#
# Without a package (for example scripts/package.sh's build-deb/vlbodvar_*.deb) one is
# assembled from the build directory (tests/system-bed/assemble-deb.sh). VLB_BUILD (default
# build/) must hold the daemon, vlbctl, registry-sim and skyrelay-sim. Needs root, the host's systemd, mosquitto, gpg, dpkg-dev and openssl; the
# machine itself is not changed. Exit status 0 only when every scenario passed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${VLB_BUILD:-$root/build}" && pwd)
started=$SECONDS
[ "$(id -u)" -eq 0 ] || { echo "system-test: needs root" >&2; exit 1; }
for tool in vlbodvar vlbctl registry-sim skyrelay-sim; do
  [ -x "$build/$tool" ] || { echo "system-test: $build/$tool is missing (build it first)" >&2; exit 1; }
done
scratch=$(mktemp -d)
assets=$scratch/assets
if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  deb=$(bash "$root/tests/system-bed/assemble-deb.sh" "$build" "$scratch/deb") ||
    { echo "system-test: assembling the package from $build failed" >&2; rm -rf "$scratch"; exit 1; }
fi
echo "# package: $deb"

pid1=
cleanup() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    kill -s RTMIN+3 "$pid1" 2>/dev/null || true # systemd's "halt"
    for _ in $(seq 50); do kill -0 "$pid1" 2>/dev/null || break; sleep 0.2; done
    kill -9 "$pid1" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  GNUPGHOME=$assets/gnupg gpgconf --kill all 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# ---- Assets, made on the host in the scratch directory -------------------------------------
bash "$root/tests/system-bed/make-assets.sh" "$deb" "$assets" >"$scratch/assets.log" 2>&1 ||
  { cat "$scratch/assets.log" >&2; echo "system-test: making the assets failed" >&2; exit 1; }
echo "# assets ready after $((SECONDS - started)) s"

# ---- Inside the namespaces: the private machine, its setup, then systemd as PID 1 ----------
boot() {
  set -euo pipefail
  local deb=$1 scratch=$2 root=$3 build=$4
  mkdir -p "$scratch/fs"
  mount -t tmpfs tmpfs "$scratch/fs"
  for d in usr etc var root home dev; do
    mkdir -p "$scratch/fs/$d.upper" "$scratch/fs/$d.work"
    mount -t overlay overlay -o "lowerdir=/$d,upperdir=$scratch/fs/$d.upper,workdir=$scratch/fs/$d.work" "/$d"
  done
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts /dev/pts
  ln -sf pts/ptmx /dev/ptmx
  mount -t tmpfs tmpfs /dev/shm
  mount -t proc proc /proc
  mount --bind /proc/sys /proc/sys && mount -o remount,bind,ro /proc/sys
  mount -o remount,bind,ro /sys
  mount -t tmpfs tmpfs /run
  rm -rf /var/lib/vlb-bed && cp -a "$scratch/assets" /var/lib/vlb-bed
  cp "$deb" /var/lib/vlb-bed/vlbodvar.deb
  mount -t tmpfs tmpfs /tmp # after the copies: the package and the assets lie in /tmp
  # The source and build trees are read-only in here.
  for tree in "$root" "$build"; do
    mount --bind "$tree" "$tree" && mount -o remount,bind,ro "$tree"
  done
  bash /var/lib/vlb-bed/setup.sh "$build"
  export container=vlb-system-test
  exec /lib/systemd/systemd --system --unit=vlb-bed.target --show-status=false
}

unshare --pid --fork --mount --propagation private --net --uts --ipc \
  bash -c "$(declare -f boot); boot \"\$@\"" boot "$deb" "$scratch" "$root" "$build" \
  >"$scratch/boot.log" 2>&1 &
unshare_pid=$!
for _ in $(seq 300); do
  pid1=$(pgrep -P "$unshare_pid" -x systemd || true)
  [ -n "$pid1" ] && break
  kill -0 "$unshare_pid" 2>/dev/null || break
  sleep 0.2
done
[ -n "$pid1" ] || { cat "$scratch/boot.log" >&2; echo "system-test: systemd did not boot" >&2; exit 1; }

inside() { nsenter -t "$pid1" -m -p -n -u -i "$@"; }
journal() { inside journalctl --no-pager -o short-monotonic "$@" 2>/dev/null || true; }
ready() {
  [ "$(inside systemctl show -P ActiveState vlbodvar.service 2>/dev/null)" = active ] &&
    inside "$build/vlbctl" --timeout 2s ping >/dev/null 2>&1
}
up=
for _ in $(seq 120); do
  if ready; then up=1 && break; fi
  sleep 1
done
if [ -z "$up" ]; then
  cat "$scratch/boot.log" >&2
  journal -u vlbodvar -u mosquitto -n 200 >&2
  echo "FAIL boot: the daemon did not come up and answer on the bus"
  exit 1
fi
echo "# booted, the daemon answers after $((SECONDS - started)) s"

# ---- Scenarios ----------------------------------------------------------------------------
failed=0
for scenario in "$root"/scripts/system-test.d/*.sh; do
  [ -x "$scenario" ] || continue
  name=$(basename "$scenario" .sh)
  scenario_start=$SECONDS
  set +e
  output=$(inside env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C HOME=/root VLB_SRC="$root" VLB_BUILD="$build" VLB_BED="/var/tmp/vlb-bed/$name" \
    VLB_BROKER_PORT=1883 \
    bash -c 'mkdir -p "$VLB_BED" && cd "$VLB_BED" && exec timeout 900 "$1"' scenario "$scenario" \
    2>"$scratch/$name.err")
  status=$?
  set -e
  printf '%s\n' "$output" | grep -E '^(PASS|FAIL) ' || true
  if [ "$status" -ne 0 ] || grep -q '^FAIL ' <<<"$output" || ! grep -q '^PASS ' <<<"$output"; then
    failed=$((failed + 1))
    grep -q '^FAIL ' <<<"$output" || echo "FAIL $name: the scenario exited with status $status"
    echo "# $name: its other output and standard error:" >&2
    grep -Ev '^(PASS|FAIL) ' <<<"$output" | sed 's/^/#   /' >&2 || true
    sed 's/^/#   /' "$scratch/$name.err" >&2
  fi
  echo "# $name: $((SECONDS - scenario_start)) s"
done

if [ "$failed" -ne 0 ]; then
  echo "# the daemon's journal (last 150 lines):" >&2
  journal -u vlbodvar -n 150 | sed 's/^/#   /' >&2
fi
echo "# system test: $((SECONDS - started)) s, $failed scenario file(s) failed"
[ "$failed" -eq 0 ]
