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
ran="$(cd "$build" && ctest -N -L '^threads$')"
for suite in $(tr ';' ' ' < "$build/tests/thread-suites.txt"); do
    grep -q "Test *#[0-9]*: ${suite}\." <<<"$ran" || { echo "FAILED: no test of ${suite} ran under ThreadSanitizer"; exit 1; }
done
echo "every suite named for ThreadSanitizer ran"
