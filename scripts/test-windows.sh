#!/usr/bin/env bash
# Builds the Windows scanner and runs its tests under Wine (or those matching a CTest -R
# pattern), in a Wine prefix of the build's own: build-windows/wine-prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-}"

bash scripts/build-windows.sh
cd build-windows
ctest --output-on-failure -j2 ${pattern:+-R "$pattern"}
