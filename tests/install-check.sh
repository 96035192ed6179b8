#!/usr/bin/env bash
# Installs the built project under a temporary prefix, as a package would lay
# it out, and checks what lands there: the command and its version, the manual
# page, the desktop entry and its icon, and the shell completion.
#   install-check.sh <build directory> <version>
set -u
build=$1
version=$2
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
for tool in man desktop-file-validate file; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f /usr/share/bash-completion/bash_completion ] || { echo "SKIP: no bash-completion"; exit 77; }

prefix=$(mktemp -d)
work=$(mktemp -d)
trap 'rm -rf "$prefix" "$work"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }

for file in bin/upgrade-packager share/man/man1/upgrade-packager.1.gz \
    share/applications/upgrade-packager.desktop \
    share/icons/hicolor/48x48/apps/upgrade-packager.png \
    share/bash-completion/completions/upgrade-packager \
    share/doc/upgrade-packager/copyright share/doc/upgrade-packager/changelog.gz; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
tool="$prefix/bin/upgrade-packager"

# One version everywhere.
[ "$("$tool" --version)" = "upgrade-packager $version" ] || fail "--version: $("$tool" --version)"
zcat "$prefix/share/man/man1/upgrade-packager.1.gz" | head -1 | grep -qF "upgrade-packager $version" ||
    fail "the manual page's version"
zcat "$prefix/share/doc/upgrade-packager/changelog.gz" | head -1 |
    grep -qF "upgrade-packager ($version)" || fail "the changelog's version"

# The manual page renders without a warning and tells what it should.
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$prefix/share/man/man1/upgrade-packager.1.gz" 2>&1 >"$work/man.txt")
[ -z "$warnings" ] || fail "man warns: $warnings"
for text in "verify package.rcc dir" "info package.rcc" tree-changed SOURCE_DATE_EPOCH \
    kbd_upgrade_abcdefghigklmnopqrstuvwxyz.txt "EXAMPLES"; do
    grep -qF -- "$text" "$work/man.txt" || fail "the manual page lacks: $text"
done

desktop-file-validate "$prefix/share/applications/upgrade-packager.desktop" ||
    fail "desktop-file-validate"
grep -qx 'Exec=upgrade-packager' "$prefix/share/applications/upgrade-packager.desktop" ||
    fail "the desktop entry's Exec line"
file "$prefix/share/icons/hicolor/48x48/apps/upgrade-packager.png" 2>/dev/null |
    grep -q "PNG image data, 48 x 48" || fail "the icon is no 48x48 PNG"

# What the completion offers for a command line that ends in `cur`.
complete_line() {
    bash -c '
        . /usr/share/bash-completion/bash_completion
        . "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="${COMP_WORDS[*]}"
        COMP_POINT=${#COMP_LINE}
        _upgrade_packager upgrade-packager "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        printf "%s\n" "${COMPREPLY[@]}"
    ' - "$prefix/share/bash-completion/completions/upgrade-packager" "$@" | sort | tr '\n' ' '
}
mkdir -p "$work/upgrade" "$work/other"
touch "$work/a.rcc" "$work/b.txt"
expect() {
    local want=$1
    shift
    local got
    got=$(complete_line "$@")
    [ "$got" = "$want" ] || fail "completing '$*': got '$got', want '$want'"
}
expect "check info package verify " upgrade-packager ""
expect "--platform --product " upgrade-packager package "$work/upgrade" --p
expect "--help --help-all --version " upgrade-packager --
expect "--help --json --quiet " upgrade-packager info "$work/a.rcc" --
expect "0 1 " upgrade-packager check "$work/upgrade" --update-db ""
expect "KAVO " upgrade-packager package "$work/upgrade" --product K
expect "$work/other $work/upgrade " upgrade-packager package "$work/"
expect "$work/a.rcc $work/other $work/upgrade " upgrade-packager verify "$work/"
expect "$work/other $work/upgrade " upgrade-packager verify "$work/a.rcc" "$work/"

# Every value the completion offers for a list is one the tool takes.
for option in --product --platform --update-db; do
    for value in $(complete_line upgrade-packager check "$work/upgrade" "$option" ""); do
        "$tool" check "$work/upgrade" "$option" "$value" -q >/dev/null 2>&1
        [ $? -ne 2 ] || fail "$option $value, offered by the completion, is refused"
    done
done

[ $failures -eq 0 ] && echo "PASS: the installation"
exit $((failures > 0))
