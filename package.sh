#!/usr/bin/env bash
# Builds the tool in Release, with Debian's hardening flags, and writes its
# Debian package: exactly one dist/upgrade-packager_<version>_<arch>.deb.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"

# Configured afresh, so the flags below are the ones the build uses.
rm -rf "$ROOT/build/package"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
export CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
export LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
build "$ROOT/build/package" Release -DUPGRADE_PACKAGER_TESTS=OFF

(cd "$ROOT/build/package" && cpack -G DEB -B "$ROOT/build/package/cpack" >/dev/null)
rm -rf "$ROOT/dist"
mkdir -p "$ROOT/dist"
cp "$ROOT"/build/package/cpack/upgrade-packager_*.deb "$ROOT/dist/"
ls "$ROOT"/dist/*.deb
