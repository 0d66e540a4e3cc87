#!/usr/bin/env bash
# Installs this build into a fresh prefix, builds the consumer host against the installed tree
# (with its own JUCE), has it scan a module out of process, and cancel a scan of modules that
# block in the framework's own plug-in list, on one thread and on two:
#   build-and-run.sh BUILD_DIR WORK_DIR MODULE EXPECTED_PLUGINS BLOCKING_MODULE EXPECTED_JUCE [JUCE_SOURCE_TREE]
# With a JUCE source tree (JUCE 8) the consumer adds JUCE from it; without one it finds the
# installed JUCE (JUCE 7), as a host on either would. EXPECTED_JUCE is the version it must have
# been built with, as the framework names it ("JUCE v8.0.10").
set -euo pipefail
build="$1"; work="$2"; module="$3"; expected="$4"; blocking="$5"; expectedJuce="$6"; juce="${7:-}"
here="$(cd "$(dirname "$0")" && pwd)"

rm -rf "$work"
cmake --install "$build" --prefix "$work/install" >/dev/null
# The builds' output is shown only when they fail.
quietly() { "$@" >"$work/step.log" 2>&1 || { cat "$work/step.log"; return 1; }; }
quietly cmake -S "$here" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$work/install" \
    ${juce:+-DTELVOR_JUCE_DIR="$juce"}
quietly cmake --build "$work/build"

consumer="$(find "$work/build" -type f -name telvor-consumer -perm -u+x | head -n 1)"
output="$("$consumer" "$module")"
echo "$output"

grep -qx "built with: $expectedJuce" <<<"$output"
grep -qx "status: ok, $expected plug-ins" <<<"$output"
# The scanner it used is the installed one, not the one in the build tree.
grep -qx "scanner: $work/install/bin/telvor-plugin-scanner" <<<"$output"
# The package's helper put a copy beside the consumer, where a KnownPluginList scanner looks.
grep -qx "scanner beside the host: yes" <<<"$output"
# The host's own names beside the modules' (which live in namespace telvor) compile and stay its own.
grep -qx "the host's own ScanJob and ScanResult: 1 2" <<<"$output"

# The list's Cancel ends a scan stuck in a module within seconds, on the list's own terms in
# each version of the framework. Its window needs a display.
# A bundle's library is named after the bundle, so each copy keeps the name, in a folder of its own.
for copy in 1 2; do mkdir -p "$work/blocking/$copy"; cp -r "$blocking" "$work/blocking/$copy/"; done
for threads in 1 2; do
    modules=()
    for copy in $(seq 1 "$threads"); do modules+=("$work/blocking/$copy/$(basename "$blocking")"); done
    xvfb-run -a -s "-screen 0 1024x768x24" "$consumer" --cancel-list-scan "$threads" "${modules[@]}" | tee "$work/cancel.log"
    grep -qx "built with: $expectedJuce" "$work/cancel.log"
    grep -q "^threads $threads: the scan ended .* s after Cancel; listed 0, blacklisted 0$" "$work/cancel.log"
done
