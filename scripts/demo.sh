#!/usr/bin/env bash
# Runs the daemon on its embedded default: a private mosquitto on a free loopback port, the
# shipped defaults from config/ and a scratch working directory. Nothing on the host changes.
# Stop it with Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
ninja -C "$root/build" vlbodvar >/dev/null

scratch=$(mktemp -d /tmp/vlbodvar-demo.XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null || true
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
# The live settings file only overrides the broker address; every other key comes from the
# shipped defaults.
printf '{\n\t"mqtt_server_uri": "tcp://127.0.0.1:%s"\n}' "$port" >"$scratch/work/config.json"

cat <<TEXT
vlbodvar demo: broker on 127.0.0.1:$port, working directory $scratch/work
In another terminal, watch the answers:
  mosquitto_sub -h 127.0.0.1 -p $port -v -t 'pt:j1/mt:evt/#' -t 'pt:j1/mt:rsp/#'
and ask for discovery:
  mosquitto_pub -h 127.0.0.1 -p $port -t 'pt:j1/mt:cmd/rt:discovery' -m '{"serv":"system","type":"cmd.discovery.request","val_t":"null","val":null,"props":null,"tags":null,"uid":"demo-1","resp_to":"pt:j1/mt:rsp/rt:app/rn:demo/ad:1","src":"demo","ver":"1"}'
Stop with Ctrl-C.
TEXT

cd "$scratch/work"
"$root/build/vlbodvar" -c "$root/config"
