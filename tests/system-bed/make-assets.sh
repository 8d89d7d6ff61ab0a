#!/usr/bin/env bash
# Makes the system test's assets in a directory of their own, without touching the machine:
# test keys (GNUPGHOME inside), the test apps built with dpkg-deb, two newer builds of the given
# vlbodvar package, the signed local apt archive, the HTTPS package storage with its test CA,
# and the files the booted system's setup (setup.sh) puts in place.
#
#   make-assets.sh <vlbodvar_*.deb> <assets directory>
set -euo pipefail
deb=$(realpath "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)
mkdir -p "$out"
out=$(cd "$out" && pwd)
export GNUPGHOME=$out/gnupg
mkdir -m 0700 -p "$GNUPGHOME"
work=$out/work
mkdir -p "$work" "$out/archive/pool" "$out/storage"

# ---- Keys: the archive and maker's key, and a forger's ---------------------------------------
gpg --batch --quiet --passphrase '' --quick-gen-key 'VL system test <bed@veltro.test>' ed25519 sign never
gpg --batch --quiet --passphrase '' --quick-gen-key 'Forger <forger@example.test>' ed25519 sign never
gpg --batch --export 'bed@veltro.test' >"$out/archive-key.gpg"
sign() { # <key> <file>: a detached binary signature <file>.sig
  gpg --batch --yes --quiet --local-user "$1" --detach-sign --output "$2.sig" "$2"
}

# ---- Test apps: a shell-loop service each ------------------------------------------------------
# make_app <name> <version> [fails]: a package whose service runs a loop; "fails" makes one whose
# service fails to start, so its postinst (which starts it) fails.
make_app() {
  local name=$1 version=$2 fails=${3:-} dir
  dir=$work/${name}_$version
  mkdir -p "$dir/DEBIAN" "$dir/lib/systemd/system" "$dir/usr/lib/vlb-bed"
  cat >"$dir/DEBIAN/control" <<EOF
Package: $name
Version: $version
Architecture: all
Maintainer: Veltro system test <bed@veltro.io>
Section: misc
Priority: optional
Description: veltro test app of the system test
 A service that runs a shell loop.
EOF
  printf '#!/bin/sh\n# %s %s\nwhile :; do sleep 5; done\n' "$name" "$version" >"$dir/usr/lib/vlb-bed/$name"
  chmod 0755 "$dir/usr/lib/vlb-bed/$name"
  if [ -n "$fails" ]; then
    printf '[Unit]\nDescription=%s\nDefaultDependencies=no\n[Service]\nType=oneshot\nRemainAfterExit=yes\nExecStart=/bin/sh -c "echo %s does not start; exit 3"\n[Install]\nWantedBy=multi-user.target\n' \
      "$name" "$name" >"$dir/lib/systemd/system/$name.service"
  else
    printf '[Unit]\nDescription=%s\nDefaultDependencies=no\n[Service]\nExecStart=/usr/lib/vlb-bed/%s\n[Install]\nWantedBy=multi-user.target\n' \
      "$name" "$name" >"$dir/lib/systemd/system/$name.service"
  fi
  cat >"$dir/DEBIAN/postinst" <<EOF
#!/bin/sh
set -e
if [ "\$1" = configure ] && [ -d /run/systemd/system ]; then
	systemctl daemon-reload
	systemctl enable $name.service
	systemctl restart $name.service
fi
exit 0
EOF
  cat >"$dir/DEBIAN/prerm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = remove ] && [ -d /run/systemd/system ]; then
	systemctl stop $name.service || true
fi
exit 0
EOF
  cat >"$dir/DEBIAN/postrm" <<EOF
#!/bin/sh
set -e
if [ "\$1" = remove ] || [ "\$1" = purge ]; then
	rm -f /etc/systemd/system/multi-user.target.wants/$name.service
	if [ -d /run/systemd/system ]; then systemctl daemon-reload || true; fi
fi
exit 0
EOF
  chmod 0755 "$dir/DEBIAN/postinst" "$dir/DEBIAN/prerm" "$dir/DEBIAN/postrm"
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$work/${name}_${version}_all.deb" >/dev/null
}
for v in 1.0 2.0; do make_app vlb-bed-app "$v"; done
make_app vlb-bed-old 1.0
make_app vlb-bed-new 1.0
make_app vlb-bed-failing 1.0
make_app vlb-bed-failing 2.0 fails
make_app vlb-bed-signed 1.0
make_app vlb-bed-forged 1.0

# ---- Newer builds of the daemon's own package ---------------------------------------------------
# The same files under a higher version; the maintainer script says when it has run to its end,
# after the restart of the service it does, so a log can show that nothing cut it short.
version=$(dpkg-deb -f "$deb" Version)
repack() { # <suffix>
  local dir=$work/vlbodvar$1
  rm -rf "$dir"
  dpkg-deb -R "$deb" "$dir"
  sed -i "s/^Version: .*/Version: $version$1/" "$dir/DEBIAN/control"
  if [ -f "$dir/DEBIAN/postinst" ]; then
    sed -i 's/^exit 0$/echo "vlbodvar postinst: finished"\nexit 0/' "$dir/DEBIAN/postinst"
  fi
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$work/vlbodvar_$version${1}_$arch.deb" >/dev/null
  echo "$version$1"
}
repack +bed1 >"$out/self-upgrade.version"
repack +bed2 >"$out/self-install.version"

# ---- The local apt archive (flat), signed ---------------------------------------------------
mosquitto_deb=$(ls /var/cache/apt/archives/mosquitto_*_"$arch".deb 2>/dev/null | sort -V | tail -1 || true)
if [ -z "$mosquitto_deb" ]; then
  (cd "$work" && apt-get download mosquitto >/dev/null)
  mosquitto_deb=$(ls "$work"/mosquitto_*_"$arch".deb | tail -1)
fi
cp "$mosquitto_deb" "$out/archive/pool/"
for f in vlb-bed-app_1.0 vlb-bed-app_2.0 vlb-bed-old_1.0 vlb-bed-new_1.0 vlb-bed-failing_1.0 \
  vlb-bed-failing_2.0; do
  cp "$work/${f}_all.deb" "$out/archive/pool/"
done
cp "$work/vlbodvar_$(cat "$out/self-upgrade.version")_$arch.deb" "$out/archive/pool/"
(
  cd "$out/archive"
  dpkg-scanpackages --multiversion pool /dev/null >Packages 2>/dev/null
  gzip -9kf Packages
  {
    echo "Origin: vlb-system-test"
    echo "Label: vlb-system-test"
    echo "Suite: bed"
    echo "Codename: bed"
    echo "Date: $(date -Ru)"
    echo "Architectures: $arch all"
    echo "SHA256:"
    for f in Packages Packages.gz; do
      printf ' %s %s %s\n' "$(sha256sum "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"
    done
  } >Release
  gpg --batch --yes --quiet --local-user bed@veltro.test --clearsign --output InRelease Release
  gpg --batch --yes --quiet --local-user bed@veltro.test --armor --detach-sign --output Release.gpg Release
)

# ---- The HTTPS package storage ----------------------------------------------------------
mkdir -p "$out/storage/packages/vlb-bed-signed" "$out/storage/packages/vlb-bed-forged" \
  "$out/storage/self"
cp "$work/vlb-bed-signed_1.0_all.deb" "$out/storage/packages/vlb-bed-signed/"
sign bed@veltro.test "$out/storage/packages/vlb-bed-signed/vlb-bed-signed_1.0_all.deb"
cp "$work/vlb-bed-forged_1.0_all.deb" "$out/storage/packages/vlb-bed-forged/"
sign forger@example.test "$out/storage/packages/vlb-bed-forged/vlb-bed-forged_1.0_all.deb"
self=vlbodvar_$(cat "$out/self-install.version")_$arch.deb
cp "$work/$self" "$out/storage/self/"
sign bed@veltro.test "$out/storage/self/$self"
echo "/self/$self" >"$out/self-install.path"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VL system test CA" \
  -keyout "$work/ca.key" -out "$out/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$out/storage.key" \
  -out "$work/storage.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$work/san.ext"
openssl x509 -req -in "$work/storage.csr" -CA "$out/ca.crt" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/san.ext" -out "$out/storage.crt" 2>/dev/null

# ---- Files for the booted system ----------------------------------------------------------
cp "$here/setup.sh" "$here/storage.py" "$here/backup-restore" "$out/"
rm -rf "$work"
