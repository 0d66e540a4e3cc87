#!/usr/bin/env bash
# Runs a Windows program under Wine, in a Wine prefix of the build's own:
#   wine-run.sh PREFIX PROGRAM [ARGUMENTS...]
# CMake uses it to run the cross-built tests (CTest and test discovery alike). The first call
# makes the prefix, set up for machines without a display and for crashing programs.
set -euo pipefail
prefix="$1"; shift

export WINEPREFIX="$prefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No debugger attaches to a crashing program (it would wait for ever for someone to look),
# and no runtime installers are offered while the prefix is made.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
wine=/usr/lib/wine/wine64

if [ ! -f "$prefix/.telvor-ready" ]; then
    mkdir -p "$(dirname "$prefix")"
    (
        flock 9
        if [ ! -f "$prefix/.telvor-ready" ]; then
            "$wine" wineboot -i </dev/null >/dev/null 2>&1
            # Without a display, Wine's null graphics driver is what gives JUCE its hidden
            # message window; without it every message posted from another thread is lost.
            # The crash dialog stays off, so a crashed program ends instead of waiting.
            "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
            "$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
            /usr/lib/wine/wineserver -w
            touch "$prefix/.telvor-ready"
        fi
    ) 9>"$prefix.lock"
fi

# Wine's background services must not inherit the caller's output, or a caller that reads it
# to the end (CTest, a shell's $(...)) would wait for them for ever: they are started here,
# with their output going nowhere, before the program runs.
/usr/lib/wine/wineserver -p60 </dev/null >/dev/null 2>&1 || true
"$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true

# Wine starts its desktop process (explorer.exe /desktop) from whichever program first needs
# it, with that program's standard output and error, and the desktop lives on while any program
# in the prefix uses it. A caller that reads the program's output to its end (CTest) then waits
# for every other program: a test that had passed waited for the rest of the suite and timed
# out. So, unless it writes to a terminal, the program writes to files that are copied to ours
# as they grow, and this script ends when the program does, with its exit status.
if [ -t 1 ] || [ -t 2 ]; then
    exec "$wine" "$@"
fi

output="$(mktemp -d)"
"$wine" "$@" <&0 >"$output/out" 2>"$output/err" &
program=$!
trap 'kill "$program" 2>/dev/null || true; rm -rf "$output"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
tail -n +1 -s 0.1 -f --pid="$program" "$output/out" &
copyOut=$!
tail -n +1 -s 0.1 -f --pid="$program" "$output/err" >&2 &
copyErr=$!
status=0
wait "$program" || status=$?
wait "$copyOut" "$copyErr" || true
exit "$status"
