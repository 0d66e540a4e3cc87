#!/usr/bin/env bash
# Builds and runs the fault-injection soak (arguments: rounds, default 200; seed).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-tests.sh
source scripts/builds.sh
configure_and_build release telvor-soak
exec "$build/tests/telvor-soak" "$@"
