#!/usr/bin/env bash
# Starts the example host under a virtual display, has it scan a folder of plug-ins given on
# its command line, and checks what it saved: every plug-in found, the failing modules on the
# blacklist, and why each failed, in the outcomes it keeps beside the list. Then the user mends
# one of them and the host scans it again: it leaves the blacklist, and the outcomes kept from
# the first run are still there.
#   scan-and-check-list.sh HOST FIXTURE_DIR WORK_DIR
set -euo pipefail
host="$1"; fixtures="$2"; work="$3"

rm -rf "$work"
mkdir -p "$work/plugins"
cp -r "$fixtures/FixtureThree.vst3" "$fixtures/FixtureCrash.vst3" /usr/lib/vst3/ZamComp.vst3 /usr/lib/vst3/ZamEQ2.vst3 "$work/plugins/"

# A copy of a fixture under another name: the bundle and its library are renamed together.
copy_fixture() {
    cp -r "$fixtures/$1.vst3" "$work/plugins/$2.vst3"
    mv "$work/plugins/$2.vst3/Contents/$(uname -m)-linux/$1.so" "$work/plugins/$2.vst3/Contents/$(uname -m)-linux/$2.so"
}
copy_fixture FixtureCrash Flaky
copy_fixture FixtureNeedsMissingLibrary Missing

# CLAP modules beside them: a sound one, one that crashes in its entry, and zam's own.
cp "$fixtures/clap/ClapFixtureTwo.clap" "$work/plugins/Two.clap"
cp "$fixtures/clap/ClapFixtureCrashInInit.clap" "$work/plugins/ClapCrash.clap"
cp /usr/lib/clap/ZamComp.clap "$work/plugins/"

# A name that is not UTF-8, which the framework's own listing writes past its buffer on.
touch "$work/plugins/notes-$(printf '\x80')$(printf 'B%.0s' $(seq 230)).txt"

# The window system's libraries, loaded at run time, keep allocations to the end that a
# sanitized build's leak check cannot tell from ours; the scanner and the module are checked
# for leaks by the other tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

run_host() {
    xvfb-run -a -s "-screen 0 1280x800x24" "$host" --settings "$work/settings.xml" "$@" --screenshot "$work/window.png" --quit
}

list="$work/settings.xml"
fail() { echo "FAILED: $*"; [ "$(stat -c %s "$list")" -gt 1000000 ] || cat "$list"; exit 1; }

expect_plugins() {
    local plugins
    plugins="$(grep -c '<PLUGIN ' "$list" || true)"
    [ "$plugins" -eq "$1" ] || fail "expected $1 plug-ins in the saved list, found $plugins"
}

outcome_field() {   # module, attribute
    xmllint --xpath "string(//OUTCOME[@file='$work/plugins/$1']/@$2)" "$list"
}

expect_outcome() {   # module, status, the reason's start
    local status reason
    status="$(outcome_field "$1" status)"; reason="$(outcome_field "$1" reason)"
    [ "$status" = "$2" ] && [[ "$reason" == "$3"* ]] || fail "the outcome for $1 is '$status: $reason', not '$2: $3...'"
}

run_host --scan "$work/plugins"

expect_plugins 8
for name in 'Fixture Alpha' 'Fixture Bravo' 'ZamComp' 'ZamEQ2' 'Fixture Synth' 'Fixture Comp'; do
    grep -q "<PLUGIN name=\"$name\"" "$list" || fail "$name is not in the saved list"
done

# The CLAP plug-ins are listed as CLAP, zam's beside its VST3 build.
for name in 'Fixture Synth' 'Fixture Comp' 'ZamComp'; do
    grep "<PLUGIN name=\"$name\"" "$list" | grep -q 'format="CLAP"' || fail "$name is not listed as a CLAP plug-in"
done

for module in FixtureCrash.vst3 Flaky.vst3 Missing.vst3 ClapCrash.clap; do
    grep -qF "<BLACKLISTED id=\"$work/plugins/$module\"" "$list" || fail "$module is not blacklisted"
done

expect_outcome FixtureCrash.vst3 crashed "the scanner died (killed by signal 11 (Segmentation fault))"
expect_outcome Missing.vst3 "not loaded" "its library could not be loaded: libtelvor-fixture-absent.so: cannot open shared object file"
expect_outcome ZamComp.vst3 ok ""
expect_outcome ClapCrash.clap crashed "the scanner died"
expect_outcome Two.clap ok ""
[ -s "$work/window.png" ] || fail "no picture of the window"

# The user mends Flaky (it becomes a sound module) and scans it again, in a new session.
cp "$fixtures/FixtureThree.vst3/Contents/$(uname -m)-linux/FixtureThree.so" "$work/plugins/Flaky.vst3/Contents/$(uname -m)-linux/Flaky.so"
run_host --scan-again "$work/plugins/Flaky.vst3"

expect_plugins 11
! grep -qF "<BLACKLISTED id=\"$work/plugins/Flaky.vst3\"" "$list" || fail "Flaky is still blacklisted after it scanned"
grep -qF "<BLACKLISTED id=\"$work/plugins/FixtureCrash.vst3\"" "$list" || fail "the crashing module left the blacklist"
expect_outcome Flaky.vst3 ok ""
expect_outcome FixtureCrash.vst3 crashed "the scanner died"

# Settings that anyone who can write them shaped to be nested without end (the framework's XML
# parser descends once per element): the host starts, sets them aside, and scans afresh.
{ printf '<?xml version="1.0"?><PROPERTIES>'; head -c 1000000 /dev/zero | tr '\0' 'x' | sed 's/x/<a>/g'; } > "$work/settings.xml"
run_host --scan "$work/plugins" 2> "$work/host-errors.txt" || fail "the host did not survive settings nested a million deep: $(tail -n 3 "$work/host-errors.txt")"
[ -s "$work/settings.xml.unreadable" ] || fail "the settings nested too deep were not kept aside"
grep -q "are nested deeper than any settings are" "$work/host-errors.txt" || fail "the host did not say why it set its settings aside"
expect_plugins 11

echo "the saved list holds the plug-ins, blacklists the failing modules with their reasons, a module scanned again left the blacklist, and settings nested without end are set aside"
