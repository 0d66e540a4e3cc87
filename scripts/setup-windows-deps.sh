#!/usr/bin/env bash
# Builds static libpng and libjpeg for Windows x64 (MinGW-w64) from Debian's source archive:
# Debian ships neither for MinGW, and its JUCE uses the system's image libraries. The result
# lives outside any build folder, in $TELVOR_MINGW_PREFIX (default /opt/telvor/mingw-w64), and a
# second run does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

prefix="${TELVOR_MINGW_PREFIX:-/opt/telvor/mingw-w64}"
stamp="$prefix/.built"
[ -f "$stamp" ] && exit 0

toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$PWD/scripts/debian-sources.sh"
cd "$work"
apt-get "${apt_src[@]}" source --download-only libjpeg-turbo
# The newest security revision's description may be missing from the archive; this one is there.
apt-get "${apt_src[@]}" source --download-only libpng1.6=1.6.39-2+deb12u5 \
    || apt-get "${apt_src[@]}" source --download-only libpng1.6
dpkg-source -x libjpeg-turbo_*.dsc jpeg >/dev/null
dpkg-source -x libpng1.6_*.dsc png >/dev/null

common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain"
        -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_POSITION_INDEPENDENT_CODE=ON)

cmake -S jpeg -B jpeg-build "${common[@]}" -DENABLE_SHARED=OFF -DWITH_TURBOJPEG=OFF >/dev/null
cmake --build jpeg-build
cmake --install jpeg-build >/dev/null

# JUCE includes libjpeg's internal header, which the install leaves out.
cp jpeg/jpegint.h "$prefix/include/"

# Windows' jconfig.h leaves out the boolean type once <rpcndr.h> has been seen, and JUCE
# includes windows.h before it uses jpeglib's boolean: always declare it (the same type as
# rpcndr's).
sed -i 's|^#ifndef __RPCNDR_H__.*$|#if 1 /* always declare boolean, the same type as rpcndr.h declares */|' "$prefix/include/jconfig.h"
grep -q '^#if 1 /\* always declare boolean' "$prefix/include/jconfig.h" \
    || { echo "jconfig.h: the boolean declaration was not found where expected" >&2; exit 1; }

cmake -S png -B png-build "${common[@]}" -DPNG_SHARED=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY=/usr/x86_64-w64-mingw32/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/x86_64-w64-mingw32/include >/dev/null
cmake --build png-build
cmake --install png-build >/dev/null

touch "$stamp"
echo "Built libjpeg and libpng for MinGW-w64 in $prefix"
