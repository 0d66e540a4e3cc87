#!/usr/bin/env bash
# Builds the message fuzzer with clang, replays the kept regression inputs and the seeds, then
# fuzzes for the given number of seconds (default 300) and prints libFuzzer's figures.
# A finding is written to build-fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"

bash scripts/setup.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTELVOR_BUILD_FUZZER=ON -DTELVOR_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target telvor-message-fuzzer

fuzzer=build-fuzz/tests/fuzz/telvor-message-fuzzer
mkdir -p build-fuzz/corpus build-fuzz/findings
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== replaying kept inputs"
find tests/fuzz/regressions tests/fuzz/corpus -type f ! -name '*.md' -print0 \
    | xargs -0 "$fuzzer" -close_fd_mask=1 2>&1 | grep -E "^Executed" | wc -l | sed 's/$/ inputs replayed/'

echo "== fuzzing for ${seconds} s"
"$fuzzer" -max_total_time="$seconds" -close_fd_mask=1 -print_final_stats=1 -timeout=20 \
    -artifact_prefix=build-fuzz/findings/ build-fuzz/corpus tests/fuzz/corpus 2>&1 \
    | grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|ERROR|SUMMARY|artifact" || true

findings=$(find build-fuzz/findings -type f | wc -l)
echo "findings: ${findings}"
[ "$findings" -eq 0 ]
