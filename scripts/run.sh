#!/usr/bin/env bash
# The main job: sets up what building and running the tool needs, builds the scanner and the
# scan tool (nothing else), and scans the standard VST3 and CLAP folders, or whatever paths and
# options are given (see --help). One line per step; each step's whole output is in build/logs/.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=build/logs
source scripts/steps.sh

step packages "Packages the build needs (apt)" bash scripts/setup.sh
# The compiler cache may have come with the packages.
source scripts/builds.sh
step configure "Configuring, with the framework's build tool" configure tool
step framework "Building the framework (JUCE)" build_targets telvor_juce
step build "Building the scanner and the scan tool" build_targets telvor-plugin-scanner telvor-scan
echo

exec "$artefacts/telvor-scan" "$@"
