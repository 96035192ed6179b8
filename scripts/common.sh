# Shared by run.sh and test.sh: installs the Debian packages that are missing
# and builds the project. Sourced, not run.

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
    fi
}

# Qt 5 with its tools (rcc on PATH through qtchooser), a compiler, CMake,
# OpenSSL's library for the package's SHA-256 and a font with Chinese glyphs so
# the captions are legible.
BUILD_PACKAGES=(cmake make g++ qtbase5-dev qtbase5-dev-tools qtchooser libqt5xml5 libssl-dev fonts-wqy-microhei)

# The tests also run the tool as another user (setpriv), give files access
# lists (setfacl), render the manual page (man) and check the desktop entry,
# the icon (file) and the shell completion.
TEST_PACKAGES=(util-linux acl man-db desktop-file-utils bash-completion file)

# The Debian package: dpkg-shlibdeps computes its dependencies, which CPack
# finds the executables for with file; dpkg-buildflags gives the hardening
# flags.
PACKAGE_PACKAGES=(dpkg-dev file)

# build DIR TYPE [cmake options...]
build() {
    local dir=$1 type=$2
    shift 2
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j"$(nproc)"
}
