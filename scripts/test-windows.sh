#!/usr/bin/env bash
# Builds the Windows scanner and scan tool and runs their tests under Wine (or those matching a
# CTest -R pattern), in a Wine prefix of the build's own: build-windows/wine-prefix.
# The zam-plugins built for Windows are compared with what the Linux tool finds in Debian's
# package, so the Linux tool is brought up to date first.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-}"

bash scripts/setup-tests.sh
export TELVOR_TESTS_SET_UP=1
source scripts/builds.sh
configure_and_build release telvor-scan
TELVOR_LINUX_SCAN_TOOL="$PWD/$artefacts/telvor-scan" bash scripts/build-windows.sh
configure windows

# A Wine server left from an earlier run may hold an older console set-up; the tests start
# their own.
[ -d build-windows/wine-prefix ] && WINEPREFIX="$PWD/build-windows/wine-prefix" /usr/lib/wine/wineserver -k 2>/dev/null || true

status=0
run_tests ${pattern:+-R "$pattern"} || status=$?
cd "$build"

# A whole run passes only when every test it skipped was expected to be skipped under Wine, with
# its reason, and each label ran a test that passed.
if [ "$status" -eq 0 ]; then
    [ -n "$pattern" ] || bash ../scripts/check-test-run.sh ctest-output.log windows . --labels suite threads
    exit
fi

# In a full run under Wine a test program once ended before it had printed anything, and passed
# each of the eleven times it was run again. That symptom alone (a test program that printed no
# "[ RUN" line) is run once more, and named; any other failure stands.
cp Testing/Temporary/LastTest.log Testing/Temporary/FirstRun.log
again=()
while IFS=: read -r _ name; do
    if awk -v name="$name" '
            /^[0-9]+\/[0-9]+ Test: / && substr ($0, index ($0, "Test: ") + 6) == name { inside = 1; next }
            inside && /^Command:/ { program = index ($0, "telvor_tests.exe") > 0 }
            inside && /^<end of output>$/ { exit }
            # A test run in a pseudo-terminal reaches the record through the console of Wine, which
            # hides and shows the cursor around each character and moves it for each space.
            inside { line = $0; gsub (/\033?\[\?25[lh]/, "", line); gsub (/\033?\[K/, "", line); gsub (/\033?\[1C/, " ", line) }
            inside && line ~ /\[ +RUN/ { ran = 1 }
            END { exit (program && ! ran) ? 1 : 0 }' Testing/Temporary/FirstRun.log; then
        echo "failed: $name"
        exit 1
    fi
    again+=("$name")
done < Testing/Temporary/LastTestsFailed.log

echo "run again, since the test program ended before it ran a test: ${again[*]}"
names=$(printf '%s|' "${again[@]//./\\.}")
ctest --output-on-failure -R "^(${names%|})\$"
