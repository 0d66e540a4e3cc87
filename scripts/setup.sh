#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test the scanner, for Linux
# and, cross-built, for Windows.
# Cheap to run again: when every package is already there it does not touch apt at all.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    juce-modules-source
    googletest libgtest-dev
    zam-plugins
    binutils-mingw-w64-x86-64 g++-mingw-w64-x86-64-posix libz-mingw-w64-dev nasm dpkg-dev
    wine64 dpf-source
    clang libclang-rt-14-dev llvm
    libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev
    libxinerama-dev libxcursor-dev libxext-dev
    xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The image libraries that the framework needs on Windows, and the zam-plugins as Windows
# VST3 bundles for the tests under Wine, each built once from Debian's sources.
bash "$(dirname "$0")/setup-windows-deps.sh"
bash "$(dirname "$0")/setup-zam-windows.sh"
