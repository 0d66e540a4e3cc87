#!/usr/bin/env bash
# Builds and runs the fault-injection soak (arguments: rounds, default 200; seed).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-tests.sh
build=build
source scripts/juce-choice.sh
cmake --preset release -B "$build" "${juce_args[@]}" >/dev/null
cmake --build "$build" --target telvor-soak
exec "$build/tests/telvor-soak" "$@"
