#!/usr/bin/env bash
# Assembles the vlbodvar package from an existing build directory instead of compiling it
# again: the package's own debhelper sequence (maintainer scripts, unit, sudo rules, shared
# library dependencies) over the files that build installs. For the system test, where a full
# production build (scripts/package.sh) would cost more than the test itself.
#
#   assemble-deb.sh <build directory> <output directory>
#
# The build directory is only read (cmake --install); the package lands in the output directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
src=$out/vlbodvar-$version

rm -rf "$src"
mkdir -p "$src"
(cd "$root" && git ls-files -z --cached --others --exclude-standard |
  grep -zv '^build' | xargs -0 tar -cf - --no-recursion) | tar -xf - -C "$src"
# The build steps become installs from the given build; nothing is cleaned, configured or
# compiled. make takes the last recipe of a target, so these replace the package's own.
cat >>"$src/debian/rules" <<RULES

override_dh_auto_clean:
override_dh_auto_configure:
override_dh_auto_build:
override_dh_auto_install:
	DESTDIR=\$(CURDIR)/debian/vlbodvar cmake --install $build --prefix /usr >/dev/null
override_dh_dwz:
RULES
(cd "$src" && dpkg-buildpackage -b -us -uc -nc -d 2>&1 | grep -v 'warning: overriding\|warning: ignoring old' >"$out/assemble.log") ||
  { cat "$out/assemble.log" >&2; exit 1; }
rm -rf "$src"
ls "$out"/vlbodvar_"$version"_"$(dpkg --print-architecture)".deb
