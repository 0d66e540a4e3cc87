#!/usr/bin/env bash
# The main job: sets up what building and running the tool needs, builds the scanner and the
# scan tool (nothing else), and scans the standard VST3 folders, or whatever paths and options
# are given (see --help). One line per step; each step's whole output is in build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
source scripts/juce-choice.sh
logs="$build/logs"
source scripts/steps.sh

step packages "Packages the build needs (apt)" bash scripts/setup.sh
# The compiler cache may have come with the packages.
source scripts/compiler-cache.sh
step configure "Configuring, with the framework's build tool" \
    cmake --preset tool -B "$build" "${juce_args[@]}"
step framework "Building the framework (JUCE)" cmake --build "$build" --target telvor_juce
step build "Building the scanner and the scan tool" cmake --build "$build" --target telvor-plugin-scanner telvor-scan
echo

exec "$build/telvor-plugin-scanner_artefacts/Release/telvor-scan" "$@"
