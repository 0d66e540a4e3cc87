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
bash scripts/check-test-run.sh "$build/ctest-output.log" thread "$build" --suites $(tr ';' ' ' < "$build/tests/thread-suites.txt")
