#!/usr/bin/env bash
# Builds the consumer host (with its own JUCE) taking this project the way given, and runs it:
#   build-and-run.sh WAY BUILD_DIR WORK_DIR FIXTURES_DIR EXPECTED_JUCE [JUCE_SOURCE_TREE]
# WAY is find-package (this build installed into a fresh prefix), add-subdirectory (the
# checkout beside the host's sources) or fetchcontent (the checkout as FetchContent's source).
# With a JUCE source tree (JUCE 8) the consumer adds JUCE from it; without one it finds the
# installed JUCE (JUCE 7), as a host on either would. EXPECTED_JUCE is the version it must have
# been built with, as the framework names it ("JUCE v8.0.10").
#
# Each way: the consumer scans a fixture module out of process, and zam's VST3 and CLAP
# plug-ins through its KnownPluginList, which must list what telvor-scan finds there; installed,
# the scanner lies beside it. From the installed tree it also cancels a scan of modules that
# block in the framework's own plug-in list, on one thread and on two.
set -euo pipefail
way="$1"; build="$2"; work="$3"; fixtures="$4"; expectedJuce="$5"; juce="${6:-}"
here="$(cd "$(dirname "$0")" && pwd)"
checkout="$(cd "$here/../.." && pwd)"

rm -rf "$work"
mkdir -p "$work/src"
cp "$here"/CMakeLists.txt "$here"/*.cpp "$here"/*.h "$work/src/"

# The builds' output is shown only when they fail.
quietly() { "$@" >"$work/step.log" 2>&1 || { tail -n 60 "$work/step.log"; return 1; }; }
arguments=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVOR_WAY="$way" -DTELVOR_README_SNIPPETS="$build/tests/readme-snippets"
           ${juce:+-DTELVOR_JUCE_DIR="$juce"})

case "$way" in
    find-package)
        cmake --install "$build" --prefix "$work/install" >/dev/null
        arguments+=(-DCMAKE_PREFIX_PATH="$work/install")
        scanner="$work/install/bin/telvor-plugin-scanner" ;;
    add-subdirectory)
        ln -s "$checkout" "$work/src/telvor-plugin-scanner" ;;
    fetchcontent)
        arguments+=(-DFETCHCONTENT_SOURCE_DIR_TELVOR_SCANNER="$checkout") ;;
    *)
        echo "unknown way: $way"; exit 2 ;;
esac

quietly cmake -S "$work/src" -B "$work/build" "${arguments[@]}"
quietly cmake --build "$work/build"
consumer="$(find "$work/build" -type f -name telvor-consumer -perm -u+x | head -n 1)"
[ -n "$consumer" ] || { echo "the build made no telvor-consumer"; exit 1; }

output="$("$consumer" "$fixtures/FixtureThree.vst3")"
echo "$output"
grep -qx "built with: $expectedJuce" <<<"$output"
grep -qx "status: ok, 3 plug-ins" <<<"$output"
# The scanner it used is the installed one, or the one this host's build made.
if [ "$way" = find-package ]; then
    grep -qx "scanner: $scanner" <<<"$output"
else
    grep -q "^scanner: $work/build/.*/telvor-plugin-scanner$" <<<"$output"
fi
# The helper put a copy beside the consumer, where a KnownPluginList scanner looks.
grep -qx "scanner beside the host: yes" <<<"$output"
# The host's own names beside the modules' (which live in namespace telvor) compile and stay its own.
grep -qx "the host's own ScanJob and ScanResult: 1 2" <<<"$output"

# zam's plug-ins through the host's own plug-in list: what telvor-scan of this build finds there.
expected="$("$build/telvor-plugin-scanner_artefacts/Release/telvor-scan" --no-cache -q /usr/lib/vst3 /usr/lib/clap \
            | sed -n 's/^[0-9]* modules, \([0-9]*\) plug-ins.*/\1/p' | head -n 1)"
[ -n "$expected" ] && [ "$expected" -gt 0 ] || { echo "telvor-scan found no zam plug-ins"; exit 1; }
listed="$("$consumer" --list-scan /usr/lib/vst3 /usr/lib/clap)"
echo "$listed"
grep -qx "listed $expected, blacklisted 0" <<<"$listed"
grep -q "^CLAP: [1-9]" <<<"$listed"
grep -q "^VST3: [1-9]" <<<"$listed"

# Installed, the host has the scanner beside it.
quietly cmake --install "$work/build" --prefix "$work/host"
[ -x "$work/host/bin/telvor-consumer" ] && [ -x "$work/host/bin/telvor-plugin-scanner" ] \
    || { echo "the host's install has no scanner beside it"; exit 1; }

[ "$way" = find-package ] || exit 0

# The list's Cancel ends a scan stuck in a module within seconds, on the list's own terms in
# each version of the framework. Its window needs a display.
# A bundle's library is named after the bundle, so each copy keeps the name, in a folder of its own.
blocking="$fixtures/FixtureBlocks.vst3"
for copy in 1 2; do mkdir -p "$work/blocking/$copy"; cp -r "$blocking" "$work/blocking/$copy/"; done
for threads in 1 2; do
    modules=()
    for copy in $(seq 1 "$threads"); do modules+=("$work/blocking/$copy/$(basename "$blocking")"); done
    xvfb-run -a -s "-screen 0 1024x768x24" "$consumer" --cancel-list-scan "$threads" "${modules[@]}" | tee "$work/cancel.log"
    grep -qx "built with: $expectedJuce" "$work/cancel.log"
    grep -q "^threads $threads: the scan ended .* s after Cancel; listed 0, blacklisted 0$" "$work/cancel.log"
done
