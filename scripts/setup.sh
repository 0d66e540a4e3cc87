#!/usr/bin/env bash
# Installs what building and running the scanner and the scan tool need on Debian 12: the
# compiler and its cache, CMake and Ninja, the headers the framework compiles against, and
# Debian's zam-plugins, real VST3 plug-ins in the standard folder to scan.
set -euo pipefail
exec bash "$(dirname "$0")/apt-install.sh" \
    build-essential cmake ninja-build pkg-config ccache git ca-certificates \
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev \
    zam-plugins
