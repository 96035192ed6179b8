#!/usr/bin/env bash
# Installs the Debian package from dist/, uses it as an installed tool is used
# (the command line from / with an empty environment, the window as the
# desktop entry starts it), removes it and checks that none of its files stay.
# It installs into the system, through sudo when not run as root.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/common.sh"
deb=$(ls "$ROOT"/dist/upgrade-packager_*.deb)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >/dev/null
files=$(dpkg -L upgrade-packager)

cp -a "$ROOT/examples/upgrade" "$work/upgrade"
(cd / && env -i PATH=/usr/bin:/bin upgrade-packager package "$work/upgrade" --product KAVO -q)
package="$work/KAVO7720M_V1.1_x64(B02)_upgrade.rcc"
(cd / && env -i PATH=/usr/bin:/bin upgrade-packager verify "$package" "$work/upgrade" -q)

# The desktop entry's command opens the window and keeps it open.
exec_line=$(sed -n 's/^Exec=//p' /usr/share/applications/upgrade-packager.desktop)
status=0
(cd / && env -i PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen timeout 3 $exec_line) || status=$?
[ "$status" -eq 124 ] || { echo "the window did not stay open (status $status)"; exit 1; }

as_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq upgrade-packager >/dev/null
left=0
for file in $files; do
    if [ -f "$file" ] || [ -L "$file" ]; then
        echo "left behind: $file"
        left=1
    fi
done
[ ! -e /usr/share/doc/upgrade-packager ] || { echo "left behind: /usr/share/doc/upgrade-packager"; left=1; }
[ "$left" -eq 0 ] && echo "The package installs, packages, verifies, opens the window and goes."
exit "$left"
