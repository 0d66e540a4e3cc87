#!/usr/bin/env bash
# Builds the fuzz targets with clang (the scanner's handling of incoming messages, the host's
# reading of what a scanner sends, of its cache and of a bundle's moduleinfo.json), replays each one's kept
# regression inputs and seeds, then fuzzes each for the given number of seconds (default 300)
# and prints libFuzzer's figures. It fails when a fuzzer finds something (the input is written
# to build-fuzz/findings/), fails in any other way, or did not run for its time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-300}"

bash scripts/setup-tests.sh
source scripts/builds.sh
configure_and_build fuzz telvor-message-fuzzer telvor-reply-fuzzer telvor-cache-fuzzer telvor-moduleinfo-fuzzer

mkdir -p "$build/findings"
# Leaks are looked for, as in the sanitized suite: a leak found fails the run like any finding.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
source scripts/sanitizer-paths.sh
lsan_supp="$(sanitizer_path "$PWD/tests/sanitizers/lsan.supp")"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$lsan_supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=0

for name in messages replies cache moduleinfo; do
    case "$name" in
        messages) fuzzer="$build"/tests/fuzz/telvor-message-fuzzer ;;
        replies)  fuzzer="$build"/tests/fuzz/telvor-reply-fuzzer ;;
        cache)    fuzzer="$build"/tests/fuzz/telvor-cache-fuzzer ;;
        moduleinfo) fuzzer="$build"/tests/fuzz/telvor-moduleinfo-fuzzer ;;
    esac
    log="$build/$name.log"

    echo "== $name: replaying kept inputs"
    mapfile -t kept < <(find "tests/fuzz/regressions/$name" "tests/fuzz/corpus/$name" -type f ! -name '.keep')
    if ! "$fuzzer" -close_fd_mask=1 "${kept[@]}" >"$log" 2>&1; then
        echo "replaying failed:"; tail -n 30 "$log"; failed=1; continue
    fi
    echo "$(grep -c '^Executed' "$log") inputs replayed"

    echo "== $name: fuzzing for ${seconds} s"
    mkdir -p "$build/corpus/$name"
    if ! "$fuzzer" -max_total_time="$seconds" -close_fd_mask=1 -print_final_stats=1 -timeout=20 \
            -artifact_prefix="$build/findings/$name-" "$build/corpus/$name" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
        echo "the fuzzer failed:"; grep -E "ERROR|SUMMARY|artifact|^==" "$log" | head -n 20; failed=1; continue
    fi
    grep -E "^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::number_of_executed_units|^Done" "$log"

    # A fuzzer that stopped early has not done its job, whatever it found.
    ran=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log")
    if [ -z "$ran" ] || [ "$ran" -lt $((seconds - 1)) ]; then
        echo "the fuzzer ran for ${ran:-no} seconds, not ${seconds}"; failed=1
    fi
done

findings=$(find "$build/findings" -type f | wc -l)
echo "findings: ${findings}"
[ "$findings" -eq 0 ] && [ "$failed" -eq 0 ]
