#!/usr/bin/env bash
# Makes the Debian package of the tool (cpack), installs it on this machine with dpkg as a user
# would, and has the installed telvor-scan give its version and scan zam's VST3 and CLAP
# plug-ins with its own scanner; the package is removed again at the end, whatever happened:
#   install-and-scan.sh BUILD_DIR VERSION
# Exit status 77 (not run) without root, which dpkg needs.
set -euo pipefail
build="$1"; version="$2"

[ "$(id -u)" -eq 0 ] || { echo "not run: installing a package needs root"; exit 77; }

if dpkg-query -W -f='${Status}' telvor-scan 2>/dev/null | grep -q "ok installed"; then
    echo "telvor-scan is installed on this machine already, and this test would remove it"
    exit 1
fi

work="$(mktemp -d)"
trap 'dpkg -r telvor-scan >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >"$work/cpack.log" 2>&1) || { tail -n 40 "$work/cpack.log"; exit 1; }
package="$(find "$work" -maxdepth 1 -name 'telvor-scan_*.deb' | head -n 1)"
[ -n "$package" ] || { echo "cpack made no telvor-scan package:"; ls "$work"; exit 1; }
dpkg-deb --info "$package"
dpkg-deb --contents "$package"

dpkg -i "$package"
[ "$(command -v telvor-scan)" = /usr/bin/telvor-scan ]
[ "$(telvor-scan --version)" = "telvor-scan $version" ]

# As a user runs it: from anywhere, its cache in the user's own folder.
output="$(cd "$work" && env -u XDG_CACHE_HOME HOME="$work" telvor-scan -q /usr/lib/vst3 /usr/lib/clap)"
echo "$output"
grep -q "^[1-9][0-9]* modules, [1-9][0-9]* plug-ins: " <<<"$output"
grep -q "VST3: [1-9][0-9]* modules" <<<"$output"
grep -q "CLAP: [1-9][0-9]* modules" <<<"$output"
[ -f "$work/.cache/telvor-scan/cache.json" ]

dpkg -r telvor-scan
[ ! -e /usr/bin/telvor-scan ] && [ ! -e /usr/bin/telvor-plugin-scanner ]
