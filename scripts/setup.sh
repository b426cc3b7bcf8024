#!/bin/sh
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: asks apt only for what is missing, and runs `apt-get update`
# at most once, only when something has to be installed. Works as root or
# through sudo.
set -eu

PACKAGES="
build-essential
cmake
ninja-build
pkg-config
git
clang
libclang-rt-14-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
libcfitsio-dev
libcfitsio-bin
libtbb-dev
nlohmann-json3-dev
librust-blake3-dev
zlib1g-dev
libsqlite3-dev
libtiff-dev
libtiff-tools
libpugixml-dev
libzstd-dev
liblz4-dev
libssl-dev
imagemagick
python3-tifffile
python3-sep
python3
python3-numpy
python3-astropy
time
libpng-dev
libjpeg62-turbo-dev
liblcms2-dev
qt6-base-dev
libqt6opengl6-dev
libgl-dev
libegl-dev
libopengl-dev
libgl1-mesa-dri
libglx-mesa0
xvfb
xauth
shared-mime-info
python3-pil
libqt6svg6
desktop-file-utils
libnetcdf-dev
gmt-gshhg-low
"

missing=""
for p in $PACKAGES; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$status" in
        *"install ok installed"*) ;;
        *) missing="$missing $p" ;;
    esac
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
elif command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
else
    echo "setup: these packages are missing and neither root nor sudo is available:$missing" >&2
    exit 1
fi

echo "setup: installing$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
