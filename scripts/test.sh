#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the Linux suite, then the
# Windows scanner's suite, cross-built and run under Wine. Each ends with CTest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
build=build
source scripts/juce-choice.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${juce_args[@]}"
cmake --build "$build"
(cd "$build" && ctest --output-on-failure -j2)

bash scripts/test-windows.sh
