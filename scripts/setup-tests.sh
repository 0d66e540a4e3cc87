#!/usr/bin/env bash
# Installs what the tests need on top of what the build needs: GoogleTest, Debian's JUCE 7.0.5
# (the other version we support, and the Windows build's), clang for the sanitizers and the
# fuzzer, ALSA's headers for the example host, MinGW-w64 and Wine for the Windows build and its
# tests, Xvfb for the tests that show a window, xmllint for the tests that the XML a host writes
# is well formed; then builds, once, the image libraries that the
# framework needs on Windows and the zam-plugins as Windows VST3 bundles.
set -euo pipefail
here="$(dirname "$0")"
# A script that has set up once for the whole run says so.
[ -n "${TELVOR_TESTS_SET_UP:-}" ] && exit 0

bash "$here/setup.sh"
bash "$here/apt-install.sh" \
    googletest libgtest-dev juce-modules-source \
    clang libclang-rt-14-dev llvm \
    libasound2-dev \
    binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm dpkg-dev \
    wine64 dpf-source \
    xvfb xauth libxml2-utils
bash "$here/setup-windows-deps.sh"
bash "$here/setup-zam-windows.sh"
