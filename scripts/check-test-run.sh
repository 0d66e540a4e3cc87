#!/usr/bin/env bash
# Checks what a CTest run did, from its output, so that no run passes by skipping:
#   check-test-run.sh OUTPUT ENVIRONMENT BUILD [--labels LABEL ...] [--suites SUITE ...]
# - every test that was skipped is on the list of skips expected in that environment
#   (tests/expected-skips/ENVIRONMENT: a test's name, then why), and is named with its reason;
#   any other skip fails the run;
# - each label given selected at least one test (as BUILD's CTest knows them) that passed;
# - each GoogleTest suite given had at least one test that passed.
set -euo pipefail
output="$1"; environment="$2"; build="$3"; shift 3
expected="$(cd "$(dirname "$0")/.." && pwd)/tests/expected-skips/$environment"
[ -f "$expected" ] || { echo "FAILED: no list of the skips expected in the $environment run ($expected)"; exit 1; }
status=0

passed="$(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .* Passed .*/\1/p' "$output")"

while read -r name; do
    [ -n "$name" ] || continue
    reason="$(awk -v name="$name" '$1 == name { $1 = ""; sub (/^ +/, ""); print; exit }' "$expected")"

    if [ -n "$reason" ]; then
        echo "skipped, as expected in the $environment run: $name: $reason"
    else
        echo "FAILED: $name was skipped, which is not expected in the $environment run"
        status=1
    fi
done < <(sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Skipped.*/\1/p' "$output")

mode=""
for item in "$@"; do
    case "$item" in
        --labels|--suites) mode="$item"; continue ;;
    esac

    if [ "$mode" = --labels ]; then
        selected="$(cd "$build" && ctest -N -L "^${item}\$" | sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1/p')"
        grep -qxFf <(printf '%s\n' "$passed") <(printf '%s\n' "$selected") \
            || { echo "FAILED: no test labelled $item passed"; status=1; }
    else
        grep -q "^${item}\." <<<"$passed" || { echo "FAILED: no test of the suite $item passed"; status=1; }
    fi
done

[ "$status" -eq 0 ] && echo "every skip was expected, and every label and suite asked for had a test that passed"
exit "$status"
