#!/usr/bin/env bash
# Sets up everything the tests need, builds everything and runs every test: the Linux suite,
# then the Windows scanner's suite, cross-built and run under Wine. One line per step, then
# each suite's summary; each step's whole output is in build/logs/, and the output of a test
# that fails is shown.
set -euo pipefail
cd "$(dirname "$0")/.."

logs=build/logs
source scripts/steps.sh

# The output of each failed test, from the run's own record of it.
failed_tests()
{
    local record="$1/Testing/Temporary/LastTest.log" name
    [ -f "$1/Testing/Temporary/LastTestsFailed.log" ] || return 0

    while IFS=: read -r _ name; do
        printf '\n---- %s\n' "$name"
        awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / { inside = substr ($0, index ($0, "Test: ") + 6) == name; next }
            inside && /^<end of output>$/ { inside = 0 }
            inside' "$record" | tail -n 80
    done < "$1/Testing/Temporary/LastTestsFailed.log"
}

# CTest's summary, and each skip with its reason.
summary()
{
    grep -E "tests passed|tests failed out of|\(Not Run\)|\(Disabled\)|^skipped, as expected|^every skip was expected" "$1" || true
}

run_suite()
{
    local name="$1" title="$2" folder="$3"
    shift 3
    rm -f "$folder/Testing/Temporary/LastTestsFailed.log"

    if ! (step "$name" "$title" "$@"); then
        failed_tests "$folder"
        exit 1
    fi

    summary "$logs/$name.log"
}

step packages "Packages the build needs (apt)" bash scripts/setup.sh
# The compiler cache may have come with the packages.
source scripts/builds.sh
step test-packages "Packages the tests need (apt, Windows libraries)" bash scripts/setup-tests.sh
# Done once for the whole run: the scripts below would each set up again.
export TELVOR_TESTS_SET_UP=1
step configure "Configuring, with the framework's build tool" configure release
step framework "Building the framework (JUCE)" build_targets telvor_juce
step build "Building everything else" build_targets

# A run passes only when every test it skipped was expected to be skipped here, with its
# reason, and every label ran a test that passed.
linux_tests()
{
    run_tests || return
    bash scripts/check-test-run.sh "$build/ctest-output.log" linux "$build" --labels suite threads embedding
}

run_suite tests "Linux: the tests" "$build" linux_tests

step windows-build "Windows: building with MinGW-w64 (JUCE 7.0.5)" \
    env TELVOR_LINUX_SCAN_TOOL="$PWD/$artefacts/telvor-scan" bash scripts/build-windows.sh
run_suite windows-tests "Windows: the tests under Wine" build-windows bash scripts/test-windows.sh
