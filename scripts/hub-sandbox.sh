#!/usr/bin/env bash
# Runs a command inside a private hub: a mount namespace in which /usr/bin, /usr/sbin,
# /usr/share, /etc and /var are overlays. Files under <sandbox>/layer/<dir> lie on top of the
# real directories (fake system tools, a fake package database, hub files), writes land in
# <sandbox>/upper/<dir>, and <sandbox>/control is mounted at /var/lib/vlb-sandbox, where the
# fake tools record their calls and find their scripted answers. The host stays untouched.
# Run by root it needs nothing more; run by an ordinary user it first enters a user namespace of
# its own in which that user is root (the kernel must allow unprivileged user namespaces).
#
#   hub-sandbox.sh <sandbox directory> -- <command> [arguments...]
set -euo pipefail
if [ $# -lt 3 ] || [ "$2" != "--" ]; then
  echo "usage: $0 <sandbox directory> -- <command> [arguments...]" >&2
  exit 2
fi
sandbox=$(cd "$1" && pwd)
shift 2

dirs=(usr/bin usr/sbin usr/share etc var)
for d in "${dirs[@]}"; do
  mkdir -p "$sandbox/layer/$d" "$sandbox/upper/$d" "$sandbox/work/$d"
done
mkdir -p "$sandbox/control/responses"
# The control mount point lies in the top layer: in a user namespace the real /var/lib belongs
# to nobody the namespace knows, so no new directory could be made in it.
mkdir -p "$sandbox/layer/var/lib/vlb-sandbox"
touch "$sandbox/control/calls.log"

namespaces=(--mount --propagation private)
if [ "$(id -u)" -ne 0 ]; then
  if ! unshare --user --map-root-user true 2>/dev/null; then
    echo "hub-sandbox: this kernel does not let an ordinary user make a user namespace" \
      "(see /proc/sys/user/max_user_namespaces and kernel.unprivileged_userns_clone);" \
      "run it as root instead" >&2
    exit 1
  fi
  namespaces=(--user --map-root-user "${namespaces[@]}")
fi

exec unshare "${namespaces[@]}" bash -c '
  set -e
  sandbox=$1; shift
  for d in usr/bin usr/sbin usr/share etc var; do
    mount -t overlay overlay \
      -o "lowerdir=$sandbox/layer/$d:/$d,upperdir=$sandbox/upper/$d,workdir=$sandbox/work/$d" "/$d"
  done
  mount --bind "$sandbox/control" /var/lib/vlb-sandbox
  exec "$@"
' hub-sandbox "$sandbox" "$@"
