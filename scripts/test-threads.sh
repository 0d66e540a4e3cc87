#!/usr/bin/env bash
# The host's threaded code under ThreadSanitizer, with real scanners behind it: the coordinator
# and its link threads, sessions, the pool, the job with its storing thread, the tool and the
# KnownPluginList scanner.
# Which suites those are is said once, by the label "threads" in tests/CMakeLists.txt; a suite
# named there that ran no test (renamed, say) fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/test-sanitized.sh thread threads

build=build-thread
source scripts/juce-choice.sh
cd "$build"
bash ../scripts/check-test-run.sh ctest-output.log thread . --suites $(tr ';' ' ' < tests/thread-suites.txt)
