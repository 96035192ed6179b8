#!/usr/bin/env bash
# Builds the tool and its tests and runs every test with the offscreen platform.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")" && pwd)
. "$ROOT/scripts/common.sh"

ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build "$ROOT/build/test" Debug

cd "$ROOT/build/test"
QT_QPA_PLATFORM=offscreen ctest --output-on-failure "$@"
