#!/usr/bin/env bash
# Sets up the system test's private machine before systemd boots in it (scripts/system-test.sh
# runs it inside the namespaces, over the overlays, from /var/lib/vlb-bed, where the assets of
# make-assets.sh lie): the package sources and keys, the test CA, the vlbodvar package, the
# backup tool's user and stand-in, the daemon's live settings, and the units of the simulators.
#
#   setup.sh <build directory>
set -euo pipefail
build=$1
bed=/var/lib/vlb-bed
export DEBIAN_FRONTEND=noninteractive

# Only the local archive, trusted through its test key.
rm -f /etc/apt/sources.list /etc/apt/sources.list.d/*
install -D -m 0644 "$bed/archive-key.gpg" /etc/apt/keyrings/vlb-bed.gpg
echo "deb [signed-by=/etc/apt/keyrings/vlb-bed.gpg] file:$bed/archive ./" \
  >/etc/apt/sources.list.d/vlb-bed.list
rm -rf /var/lib/apt/lists/*
chmod -R a+rX "$bed"
apt-get -qq update

# The maker's signing key for vl-installsigned, and the storage's CA among the trusted roots.
install -D -m 0644 "$bed/archive-key.gpg" /usr/share/keyrings/veltro-packages.gpg
install -D -m 0644 "$bed/ca.crt" /usr/local/share/ca-certificates/vlb-system-test.crt
update-ca-certificates >/dev/null 2>&1

dpkg -i "$bed/vlbodvar.deb" >/dev/null

# The backup tool's own user, and a stand-in of the tool: it archives and restores one data
# directory of the hub.
if ! getent passwd vl-backup-restore >/dev/null; then
  adduser --system --group --quiet --home /var/lib/vl-backup-restore vl-backup-restore
fi
install -m 0755 "$bed/backup-restore" /usr/bin/backup-restore
install -d -o vl-backup-restore -g vl-backup-restore /var/lib/vlb-bed-data /var/lib/vl-backup-restore
echo "before the backup" >/var/lib/vlb-bed-data/marker
chown vl-backup-restore: /var/lib/vlb-bed-data/marker

# The daemon's live settings: the package storage of this machine, a local API default.
install -d -o vlbodvar -g vlbodvar /var/lib/veltro/vlbodvar
cat >/var/lib/veltro/vlbodvar/config.json <<'EOF'
{
	"package_storage_url": "https://127.0.0.1:8443",
	"app_store_repo_prefix": "https://127.0.0.1:8443/repo/",
	"local_api_default_password": "bed-default-password",
	"log_level": "debug"
}
EOF
chown vlbodvar:vlbodvar /var/lib/veltro/vlbodvar/config.json
chmod 0600 /var/lib/veltro/vlbodvar/config.json
echo '{"packages":[]}' >"$bed/manifest.json"

# Units: only what the test needs is started (no default dependencies on the boot targets).
unit=/etc/systemd/system
mkdir -p "$unit/vlbodvar.service.d" "$unit/mosquitto.service.d"
printf '[Unit]\nDefaultDependencies=no\n[Service]\nRestartSec=1s\nTimeoutAbortSec=5s\n' \
  >"$unit/vlbodvar.service.d/bed.conf"
printf '[Unit]\nDefaultDependencies=no\n' >"$unit/mosquitto.service.d/bed.conf"
cat >"$unit/vlb-bed-storage.service" <<EOF
[Unit]
Description=HTTPS package storage of the system test
DefaultDependencies=no
[Service]
ExecStart=/usr/bin/python3 $bed/storage.py 8443 $bed/storage $bed/storage.crt $bed/storage.key
EOF
cat >"$unit/vlb-bed-registry.service" <<EOF
[Unit]
Description=update registry simulator of the system test
DefaultDependencies=no
After=mosquitto.service
[Service]
ExecStart=$build/registry-sim --broker tcp://127.0.0.1:1883 --manifest $bed/manifest.json
Restart=always
RestartSec=1s
EOF
cat >"$unit/vlb-bed-relay.service" <<EOF
[Unit]
Description=cloud relay simulator of the system test
DefaultDependencies=no
After=mosquitto.service
[Service]
ExecStart=$build/skyrelay-sim --broker tcp://127.0.0.1:1883 --token bed.token-1 --site-id bed-site --hub-id bed-hub
Restart=always
RestartSec=1s
EOF
cat >"$unit/vlb-bed.target" <<'EOF'
[Unit]
Description=system test of vlbodvar
Wants=systemd-journald.socket mosquitto.service vlbodvar.service vlb-bed-storage.service vlb-bed-registry.service vlb-bed-relay.service
EOF
