#!/usr/bin/env bash
# Signed installs from the HTTPS package storage through vl-installsigned with the real
# signature check: a package signed with the maker's key is installed, one signed by another
# key is refused and nothing of it is installed.
set -uo pipefail
. "$VLB_SRC/tests/system-bed/lib.sh"
storage=https://127.0.0.1:8443/packages

install_signed() { # <package> <file>: asks for the signed install and waits for its answer
  vlbctl --timeout "$3" send cmd.app.install_signed --val-t str_map \
    --val "{\"deb_url\":\"$storage/$1/$2\",\"sig_url\":\"$storage/$1/$2.sig\"}"
}

set_manifest '{"packages":[]}'
expect "the install is answered with the version report" \
  install_signed vlb-bed-signed vlb-bed-signed_1.0_all.deb 5m
expect "vlb-bed-signed installed at 1.0" test "$(installed_version vlb-bed-signed)" = 1.0
expect "its unit runs" wait_for 20 systemctl is-active --quiet vlb-bed-signed
expect_not "a downloaded file is left" \
  bash -c 'ls /var/cache/veltro/vlbodvar/*.deb /var/cache/veltro/vlbodvar/*.sig'
report signed-install-good

journal_mark
expect_not "a forged signature was answered" install_signed vlb-bed-forged vlb-bed-forged_1.0_all.deb 30s
expect "nothing of it was installed" test "$(package_state vlb-bed-forged)" = not-installed
expect "the daemon logged the failed install" \
  wait_for 10 bash -c "journalctl -q -o cat -u vlbodvar --since '$journal_since' | grep -q 'Cannot download and install signed package'"
expect "the signature check refused it" \
  bash -c "journalctl -q -o cat -u vlbodvar --since '$journal_since' | grep -q 'does not verify'"
expect "the package system is sound" test -z "$(dpkg --audit 2>&1)"
report signed-install-bad-signature
finish
