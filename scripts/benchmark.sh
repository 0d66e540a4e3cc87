#!/usr/bin/env bash
# Builds and runs the scan benchmark; prints tables of figures (arguments: copies per module,
# rounds, modules in the scale run).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target telvor-scan-benchmark
exec build/telvor-plugin-scanner_artefacts/Release/telvor-scan-benchmark "$@"
