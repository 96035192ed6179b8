#!/bin/sh
# Runs a test as an ordinary user, where file permissions bite; root reads and
# writes everything. Exits 77 (skipped) where that cannot be arranged: not
# root, no setpriv, or a build directory the user cannot reach.
[ "$(id -u)" = 0 ] || exit 77
command -v setpriv >/dev/null 2>&1 || exit 77
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
as_nobody test -x "$1" || exit 77
cd /tmp && exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp "$@"
