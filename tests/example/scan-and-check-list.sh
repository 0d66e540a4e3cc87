#!/usr/bin/env bash
# Starts the example host under a virtual display, has it scan a folder of plug-ins given on
# its command line, and checks the list it saved: every plug-in found, the crashing module on
# the blacklist.
#   scan-and-check-list.sh HOST FIXTURE_DIR WORK_DIR
set -euo pipefail
host="$1"; fixtures="$2"; work="$3"

rm -rf "$work"
mkdir -p "$work/plugins"
cp -r "$fixtures/FixtureThree.vst3" "$fixtures/FixtureCrash.vst3" /usr/lib/vst3/ZamComp.vst3 /usr/lib/vst3/ZamEQ2.vst3 "$work/plugins/"
# A name that is not UTF-8, which the framework's own listing writes past its buffer on.
touch "$work/plugins/notes-$(printf '\x80')$(printf 'B%.0s' $(seq 230)).txt"

# The window system's libraries, loaded at run time, keep allocations to the end that a
# sanitized build's leak check cannot tell from ours; the scanner and the module are checked
# for leaks by the other tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

xvfb-run -a -s "-screen 0 1280x800x24" "$host" --settings "$work/settings.xml" --scan "$work/plugins" \
    --screenshot "$work/window.png" --quit

list="$work/settings.xml"
fail() { echo "FAILED: $*"; cat "$list"; exit 1; }

plugins="$(grep -c '<PLUGIN ' "$list" || true)"
[ "$plugins" -eq 5 ] || fail "expected 5 plug-ins in the saved list, found $plugins"

for name in 'Fixture Alpha' 'Fixture Bravo' 'ZamComp' 'ZamEQ2'; do
    grep -q "<PLUGIN name=\"$name\"" "$list" || fail "$name is not in the saved list"
done

grep -q "<BLACKLISTED id=\"$work/plugins/FixtureCrash.vst3\"" "$list" || fail "the crashing module is not blacklisted"
[ -s "$work/window.png" ] || fail "no picture of the window"
echo "the saved list holds the $plugins plug-ins and blacklists the crashing module"
