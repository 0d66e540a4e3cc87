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

exec "$wine" "$@"
