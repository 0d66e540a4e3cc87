#!/usr/bin/env bash
# Builds and runs the scan benchmark, or with --profile the profile of one scanner's cost; each
# prints tables of figures.
#   benchmark.sh [copies-per-module (6)] [rounds (9)] [modules in the scale run] [scale runs]
#   benchmark.sh --profile [copies-per-module] [empty round trips]
set -euo pipefail
cd "$(dirname "$0")/.."

program=telvor-scan-benchmark
if [ "${1:-}" = "--profile" ]; then
    program=telvor-scanner-profile
    shift
fi

bash scripts/setup-tests.sh
source scripts/builds.sh
configure_and_build release "$program"
exec "$artefacts/$program" "$@"
