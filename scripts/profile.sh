#!/usr/bin/env bash
# Builds and runs the profile of one scanner's cost over the in-process scan; prints a table
# (arguments: copies per module, empty round trips).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target telvor-scanner-profile
exec build/telvor-plugin-scanner_artefacts/Release/telvor-scanner-profile "$@"
