#!/usr/bin/env bash
# Runs a command inside a private hub: a mount namespace in which /usr/bin, /usr/sbin,
# /usr/share, /etc and /var are overlays. Files under <sandbox>/layer/<dir> lie on top of the
# real directories (fake system tools, a fake package database, hub files), writes land in
# <sandbox>/upper/<dir>, and <sandbox>/control is mounted at /var/lib/vlb-sandbox, where the
# fake tools record their calls and find their scripted answers. The host stays untouched.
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
touch "$sandbox/control/calls.log"

exec unshare -m --propagation private bash -c '
  set -e
  sandbox=$1; shift
  for d in usr/bin usr/sbin usr/share etc var; do
    mount -t overlay overlay \
      -o "lowerdir=$sandbox/layer/$d:/$d,upperdir=$sandbox/upper/$d,workdir=$sandbox/work/$d" "/$d"
  done
  mkdir -p /var/lib/vlb-sandbox
  mount --bind "$sandbox/control" /var/lib/vlb-sandbox
  exec "$@"
' hub-sandbox "$sandbox" "$@"
