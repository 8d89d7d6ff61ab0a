#!/usr/bin/env bash
# Backup and restore through "sudo -u vl-backup-restore" with a stand-in of the backup tool: it
# runs as that user with the cloud relay's token and the site's cloud path, and what it saved
# comes back on a restore.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
calls=/var/lib/vl-backup-restore/calls
token_digest=$(printf '%s' bed.token-1 | sha256sum | cut -d' ' -f1)
install -o vl-backup-restore -g vl-backup-restore -m 0644 /dev/null "$calls"

answer=$(vlbctl --json --timeout 5m send cmd.backup.execute 2>>"$VLB_BED/checks.log")
expect "the backup is answered ok" grep -q '"op_status":"ok"' <<<"$answer"
expect "the tool ran as vl-backup-restore with the token and the site's path" \
  grep -qx "vl-backup-restore -b --upload-path v2/bed-site/backups/ $token_digest" "$calls"
expect "the archive was made" test -s /var/lib/vl-backup-restore/backup.tgz
report backup

echo "changed after the backup" >/var/lib/vlb-bed-data/marker
answer=$(vlbctl --json --timeout 5m send cmd.backup.restore --val-t str_map \
  --val '{"href":"hub/backups/2026/backup.tgz"}' 2>>"$VLB_BED/checks.log")
expect "the restore is answered ok" grep -q '"op_status":"ok"' <<<"$answer"
expect "the tool ran as vl-backup-restore with the site's folder" \
  grep -qx "vl-backup-restore -r --file-path v2/bed-site/backups/2026/backup.tgz/ $token_digest" "$calls"
expect "the data is back as it was" grep -qx "before the backup" /var/lib/vlb-bed-data/marker
report restore
finish
