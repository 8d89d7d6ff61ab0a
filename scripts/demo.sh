#!/usr/bin/env bash
# Runs the daemon on its embedded default: a private mosquitto on a free loopback port, the
# shipped defaults from config/ and a scratch working directory, inside a private hub (see
# hub-sandbox.sh) whose system tools are fakes that only print what they would do. Nothing on
# the host changes. Run by an ordinary user, the private hub lives in a user namespace of its own
# (see hub-sandbox.sh). The first run builds only the programs it runs. Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/install-deps.sh"
echo "[demo] building the daemon, vlbctl and the registry simulator in $root/build"
VLB_BUILD_TARGETS="vlbodvar registry-sim vlbctl" bash "$root/scripts/build.sh" build >/dev/null

scratch=$(mktemp -d /tmp/vlbodvar-demo.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
broker_pid=""
tail_pid=""
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
  [ -n "$tail_pid" ] && kill "$tail_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

cat >"$scratch/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
set_tcp_nodelay true
persistence false
CONF
mosquitto -c "$scratch/mosquitto.conf" >"$scratch/mosquitto.log" 2>&1 &
broker_pid=$!

mkdir -p "$scratch/work"

# The private hub: every tool the daemon runs is a fake that records and prints its call.
hub="$scratch/hub"
for tool in /usr/bin/sudo /usr/bin/systemctl /usr/bin/svc /usr/bin/apt-get /usr/bin/apt \
  /usr/bin/dpkg /usr/bin/dpkg-deb /usr/bin/vl-installsigned /usr/bin/vl-fixup-influxdb \
  /usr/bin/vl-fixup-dpkg-configure /usr/bin/vl-switch-archive /usr/bin/backup-restore \
  /usr/bin/mosquitto_passwd /usr/sbin/reboot /usr/sbin/shutdown \
  /usr/share/veltro/vlbodvar/self-upgrade /usr/share/veltro/vlbodvar/disable-trellan; do
  mkdir -p "$hub/layer$(dirname "$tool")"
  cp "$root/scripts/sandbox/fake-tool" "$hub/layer$tool"
done
mkdir -p "$hub/control/responses"
# "systemctl status" answers as a running service would.
cat >"$hub/control/responses/systemctl" <<'SH'
#!/bin/sh
[ "$1" = status ] && echo "   Active: active (running) since today"
exit 0
SH
chmod +x "$hub/control/responses/systemctl"
: >"$hub/control/calls.txt"
tail -n +1 -f "$hub/control/calls.txt" | sed -u 's/^/[fake system tool] would run: /' &
tail_pid=$!
# The live settings file only overrides the broker address; every other key comes from the
# shipped defaults.
printf '{\n\t"mqtt_server_uri": "tcp://127.0.0.1:%s"\n}' "$port" >"$scratch/work/config.json"

# The cloud's update registry, simulated: it answers manifest requests with a small manifest,
# which the daemon stores in update_registry.json.
cat >"$scratch/manifest.json" <<'JSON'
{"packages": [
  {"name": "bexmo", "updates": {"critical": "1.0.2", "recommended": "1.0.2", "latest": "1.1.0"},
   "directive": "install"},
  {"name": "vlbodvar", "updates": {"critical": "1.4.0", "latest": "1.5.0"}}
]}
JSON
"$root/build/registry-sim" --broker "tcp://127.0.0.1:$port" --manifest "$scratch/manifest.json" \
  > >(sed -u 's/^/[cloud registry] /') 2>&1 &
sim_pid=$!
request='{"serv":"hub_update_registry","type":"cmd.manifest.get_report","val_t":"object","val":{"auto_update_strategy":"critical"},"props":null,"tags":null,"uid":"demo-4","src":"demo","ver":"1"}'
# Once the daemon listens, ask the registry for the manifest; its answer is stored by the daemon.
(sleep 5 && mosquitto_pub -h 127.0.0.1 -p "$port" \
  -t 'pt:j1/mt:cmd/rt:cloud/rn:backend-service/ad:hub-update-registry' -m "$request" &&
  sleep 1 && echo "[demo] stored manifest ($scratch/work/update_registry.json):" &&
  cat "$scratch/work/update_registry.json" && echo) &

ctl="$root/build/vlbctl -p $port"
cat <<TEXT
vlbodvar demo: broker on 127.0.0.1:$port, working directory $scratch/work
In another terminal, ask the daemon with vlbctl (each command prints the answer and exits with
0 on success; "$root/build/vlbctl --help" lists them all):
  $ctl discover
  $ctl ping
  $ctl app status bexmo
restart an app (the fake tools print what would run; nothing on this machine changes):
  $ctl app restart bexmo
ask for the system report (host, processors, interfaces, WAN connection; no modem app here):
  $ctl send cmd.systemos.get_system_report
read and change a setting:
  $ctl config get task_check_interval
  $ctl config set task_check_interval 30m
  $ctl timezone Europe/Oslo
read the installed and available versions, then update (the fake tools print what would run):
  $ctl versions
  $ctl --timeout 60s software-update
see the envelopes themselves with --json (answers) and -v (the request):
  $ctl -v --json log-level
or watch all the daemon's traffic:
  mosquitto_sub -h 127.0.0.1 -p $port -v -t 'pt:j1/mt:evt/#' -t 'pt:j1/mt:rsp/#'
a few seconds after start the simulated cloud registry is asked for the manifest and the daemon
stores its answer (printed below); ask again and compare the stored date:
  mosquitto_pub -h 127.0.0.1 -p $port -t 'pt:j1/mt:cmd/rt:cloud/rn:backend-service/ad:hub-update-registry' -m '$request'
  cat $scratch/work/update_registry.json
Stop with Ctrl-C.
TEXT

cd "$scratch/work"
bash "$root/scripts/hub-sandbox.sh" "$hub" -- "$root/build/vlbodvar" -c "$root/config"
