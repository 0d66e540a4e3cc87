#!/usr/bin/env bash
# Cross-builds the scanner and the scan tool for Windows x64 with MinGW-w64, and the tests and
# their fixture modules:
#   build-windows/telvor-plugin-scanner_artefacts/Release/telvor-plugin-scanner.exe
#   build-windows/telvor-plugin-scanner_artefacts/Release/telvor-scan.exe
# console programs linked statically (they need no DLL beside them); the scanner has its
# version information and manifest embedded.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-tests.sh
source scripts/builds.sh
# JUCE 8 refuses MinGW: the Windows build stays on Debian's 7.0.5.
configure windows -DTELVOR_LINUX_SCAN_TOOL="${TELVOR_LINUX_SCAN_TOOL:-}"
build_targets
