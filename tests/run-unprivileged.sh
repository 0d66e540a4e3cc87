#!/usr/bin/env bash
# Runs tests of a test program as an unprivileged user (nobody), for whom the system counts
# processes against their limit and a scanner's user namespace is all it may make:
#   run-unprivileged.sh SCANNER PROGRAM --gtest_filter=PATTERN
# (SCANNER is the scanner executable, beside which the tool lies.)
# The build may lie in a folder that nobody else can enter (a clone in a private folder, as
# root's home is), so what the tests use is copied to a folder of its own that nobody can
# read, and the program is told where (TELVOR_TEST_BUILD_DIR, TELVOR_TEST_SOURCE_DIR). The run
# must use a user namespace for its scanners (TELVOR_REQUIRE_PID_NAMESPACE), and fails when
# the filter matched no test. Only root can switch users; anyone else runs every test
# unprivileged already, and this run is reported as skipped (exit status 77).
set -euo pipefail
if [ "$(id -u)" != 0 ]; then
    echo "not run: this user is not root, so the whole suite already runs unprivileged"
    exit 77
fi

scanner="$1"; program="$2"; shift 2
build="$(cd "$(dirname "$program")/.." && pwd)"
source="$(cd "$(dirname "$0")/.." && pwd)"
# Where the scanner lies under the build, which depends on the build's type.
artefacts="$(cd "$(dirname "$scanner")" && pwd)"
artefacts="${artefacts#"$build"/}"

copy="$(mktemp -d /tmp/telvor-unprivileged-XXXXXX)"
trap 'rm -rf "$copy"' EXIT
mkdir -p "$copy/build/tests" "$copy/build/$artefacts" "$copy/source/tests"
cp "$program" "$build/tests/telvor-hostile-scanner" "$copy/build/tests/"
cp "$scanner" "$(dirname "$scanner")/telvor-scan" "$copy/build/$artefacts/"
cp -R "$build/fixtures" "$copy/build/"
cp -R "$source/tests/fixtures" "$copy/source/tests/"
mkdir "$copy/result"
chmod -R a+rX "$copy"
chmod 755 "$copy"
chown 65534:65534 "$copy/result"

cd /tmp
status=0
setpriv --reuid 65534 --regid 65534 --clear-groups \
    env HOME=/tmp TELVOR_TEST_BUILD_DIR="$copy/build" TELVOR_TEST_SOURCE_DIR="$copy/source" TELVOR_REQUIRE_PID_NAMESPACE=1 \
    "$copy/build/tests/$(basename "$program")" "$@" --gtest_output="xml:$copy/result/tests.xml" || status=$?

ran="$(grep -o -m 1 'tests="[0-9]*"' "$copy/result/tests.xml" 2>/dev/null | tr -dc 0-9 || true)"
if [ "${ran:-0}" -eq 0 ]; then
    echo "FAILED: the filter matched no test ($*)"
    exit 1
fi

echo "ran $ran tests as an unprivileged user"
exit "$status"
