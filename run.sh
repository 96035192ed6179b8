#!/usr/bin/env bash
# Builds the tool in Release and starts it on a copy of the sample upgrade directory.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}"
# Only the application: the tests and the benchmark are test.sh's business.
build "$ROOT/build/release" Release -DUPGRADE_PACKAGER_TESTS=OFF

# The window opens on the directory two levels above its executable
# (build/release/bin), so the sample goes to build/upgrade. An existing copy is
# kept, so edits made there survive the next start.
if [ ! -d "$ROOT/build/upgrade" ]; then
    cp -a "$ROOT/examples/upgrade" "$ROOT/build/upgrade"
fi

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "No display found: start it inside one, for example: xvfb-run -a ./run.sh" >&2
    exit 1
fi
echo "Upgrade directory: $ROOT/build/upgrade (the package is written next to it)"
exec "$ROOT/build/release/bin/upgrade-packager" "$@"
