#!/usr/bin/env bash
# Sets up the machine, builds the scanner and the scan tool, and scans the standard VST3
# folders (or whatever paths and options are given; see --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=build
source scripts/juce-choice.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${juce_args[@]}" >/dev/null
cmake --build "$build" --target telvor-scan
exec "$build/telvor-plugin-scanner_artefacts/Release/telvor-scan" "$@"
