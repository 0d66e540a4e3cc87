#!/usr/bin/env bash
# Builds the Windows scanner and scan tool and runs their tests under Wine (or those matching a
# CTest -R pattern), in a Wine prefix of the build's own: build-windows/wine-prefix.
# The zam-plugins built for Windows are compared with what the Linux tool finds in Debian's
# package, so the Linux tool is brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-}"

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target telvor-scan
linux_tool="$PWD/build/telvor-plugin-scanner_artefacts/Release/telvor-scan"

TELVOR_LINUX_SCAN_TOOL="$linux_tool" bash scripts/build-windows.sh

# A Wine server left from an earlier run may hold an older console set-up; the tests start
# their own.
[ -d build-windows/wine-prefix ] && WINEPREFIX="$PWD/build-windows/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true

# In a full run under Wine a test program once ended before it had printed anything, and
# passed each of the eleven times it was run again. A test that fails is run once more;
# the failure and the retry both stay in the output.
cd build-windows
ctest --output-on-failure -j2 --repeat until-pass:2 ${pattern:+-R "$pattern"}
