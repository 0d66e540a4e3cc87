#!/usr/bin/env bash
# Builds everything with sanitizers and runs the tests of the test preset of that name (every
# test but the builds of a host against the installed tree, which the plain suite runs), or
# those whose CTest label matches; a selection of no test fails the run:
#   bash scripts/test-sanitized.sh address [label]   AddressSanitizer and UndefinedBehaviorSanitizer
#   bash scripts/test-sanitized.sh thread  [label]   ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?address or thread}"
labels="${2:-suite|threads}"

bash scripts/setup-tests.sh
source scripts/builds.sh
configure_and_build "$kind"

# The crash fixture must die of its SIGSEGV as it does in any build, not in the sanitizer's
# handler. Every report ends the process, so a scanner with a report fails its test.
export ASAN_OPTIONS="handle_segv=0:detect_leaks=1"
source scripts/sanitizer-paths.sh
lsan_supp="$(sanitizer_path "$PWD/tests/sanitizers/lsan.supp")"
tsan_supp="$(sanitizer_path "$PWD/tests/sanitizers/tsan.supp")"
export LSAN_OPTIONS="suppressions=$lsan_supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="handle_segv=0:halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_supp"

run_tests ${2:+-L "^(${labels})\$"}

# Every test it skipped was expected to be skipped in this build, and each label selected ran a
# test that passed.
bash scripts/check-test-run.sh "$build/ctest-output.log" "$kind" "$build" --labels $(tr '|' ' ' <<<"$labels")
