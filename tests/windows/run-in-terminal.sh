#!/usr/bin/env bash
# Runs the named tests of a test program in a pseudo-terminal of its own (Wine delivers console
# events only to programs in a terminal), then checks GoogleTest's report: each named test must
# have run to its end there, not been skipped. A renamed test would otherwise run nothing, and
# pass.
#   run-in-terminal.sh REPORT TESTS PROGRAM...
# REPORT is a file name in the working folder, TESTS the names (Suite.Test) joined by ':'.
set -euo pipefail
report="$1"; tests="$2"; shift 2
rm -f "$report"

# script runs a shell command line: each word is quoted, since paths may hold spaces.
command=$(printf '%q ' "$@" "--gtest_filter=$tests" "--gtest_output=xml:$report")
script -qec "$command" /dev/null

[ -f "$report" ] || { echo "the test program wrote no report ($report)"; exit 1; }

IFS=: read -ra names <<<"$tests"
for name in "${names[@]}"; do
    suite="${name%%.*}"; test="${name#*.}"
    if ! grep -E "<testcase name=\"$test\" .*result=\"completed\".*classname=\"$suite\"" "$report" >/dev/null; then
        echo "$name did not run to its end in the terminal:"
        grep -E "<testcase name=\"$test\"" "$report" || echo "  (it is not in the report)"
        exit 1
    fi
    echo "$name ran in a terminal"
done
