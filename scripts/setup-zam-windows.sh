#!/usr/bin/env bash
# Cross-builds the ZAM plug-ins from Debian's zam-plugins source as Windows x64 VST3 bundles
# and CLAP modules (MinGW-w64), so the Windows scanner has real third-party plug-ins to scan
# under Wine, the same ones the Linux build scans from /usr/lib/vst3 and /usr/lib/clap. The
# bundles keep the Linux layout, with x86_64-win and a .vst3 DLL: $TELVOR_ZAM_WINDOWS (default
# /opt/telvor/zam-plugins-windows) holds <Name>.vst3/Contents/x86_64-win/<Name>.vst3,
# clap/<Name>.clap, and left-out, a line "<Name>: <reason>" for each plug-in that could not be
# built. It lives outside any build folder, and a second run
# does nothing.
set -euo pipefail

prefix="${TELVOR_ZAM_WINDOWS:-/opt/telvor/zam-plugins-windows}"
# The stamp names the layout of what is kept, so that a change to it builds again.
stamp="$prefix/.built-with-clap"
[ -f "$stamp" ] && exit 0
SECONDS=0

# Debian strips the DISTRHO Plugin Framework (DPF) out of zam-plugins' source ("+ds") and
# builds it against the copy that dpf-source (installed by setup-tests.sh) puts in /usr/share/dpf.
[ -d /usr/share/dpf ] || { echo "zam-plugins: /usr/share/dpf is missing; run scripts/setup-tests.sh (package dpf-source)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

source "$(dirname "$0")/debian-sources.sh"
cd "$work"
# Only the upstream tarball is fetched (apt still checks it against the signed index): the
# Debian packaging half is of no use for a Windows build, and the archive reached from here
# does not serve it for this version, so a full "apt-get source" would fail.
apt-get "${apt_src[@]}" source --tar-only --download-only zam-plugins=4.1+ds-1 \
    || apt-get "${apt_src[@]}" source --tar-only --download-only zam-plugins
mkdir zam
tar -xJf zam-plugins_*.orig.tar.xz -C zam --strip-components=1
cd zam

# DPF builds its widget library inside its own tree, and the plug-in makefiles look for the
# framework at ../../dpf: give them a private, writable copy in the folder the tarball left
# empty.
rmdir dpf
cp -r /usr/share/dpf dpf

# The flags for a Linux build must not leak into this one, and host pkg-config would report
# Linux libraries (liblo, X11, ...) as if they were there for Windows.
unset CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
mk=(WINDOWS=true PKG_CONFIG=false
    CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix AR=x86_64-w64-mingw32-ar)
# With WINDOWS=true DPF links with -static -static-libgcc -static-libstdc++, so libgcc,
# libstdc++ and winpthread end up inside each DLL. The editors use DPF's OpenGL widgets,
# which on Windows need only opengl32, gdi32 and comdlg32 from the system.
make -j2 -C dpf/dgl "${mk[@]}" opengl

# The same list of plug-ins the top-level makefile builds, which is what Debian's Linux
# package ships. ZamVerb and ZamHeadX2 use zita-convolver, whose bundled copy the "+ds" tarball
# strips (Debian links libzita-convolver-dev instead), and they also need FFTW and
# libsamplerate: Debian ships none of the three for MinGW, so those plug-ins are left out.
plugins=$(sed -n 's/^PLUGINS *= *//p' Makefile)
[ -n "$plugins" ] || { echo "zam-plugins: the PLUGINS list was not found in its Makefile" >&2; exit 1; }
built=()
left_out=()
reason="it needs zita-convolver, FFTW and libsamplerate, which Debian ships not for MinGW-w64 (and its +ds source drops zita-convolver's bundled copy)"
for p in $plugins; do
    if grep -q 'zita-convolver' "plugins/$p/Makefile"; then
        left_out+=("$p: $reason")
        continue
    fi
    make -j2 -C "plugins/$p" "${mk[@]}" vst3 clap
    built+=("$p")
done

# Bundles left behind by an earlier run that stopped before its stamp are replaced whole.
mkdir -p "$prefix"
for p in "${built[@]}"; do
    dll="bin/$p.vst3/Contents/x86_64-win/$p.vst3"
    [ -f "$dll" ] || { echo "zam-plugins: $dll was not produced" >&2; exit 1; }
    [ -f "bin/$p.clap" ] || { echo "zam-plugins: bin/$p.clap was not produced" >&2; exit 1; }
    rm -rf "${prefix:?}/$p.vst3"
    cp -r "bin/$p.vst3" "$prefix/"
    mkdir -p "$prefix/clap"
    cp "bin/$p.clap" "$prefix/clap/"
done

# The tests compare these with the Linux package's, all but the ones left out.
printf '%s\n' "${left_out[@]}" >"$prefix/left-out"
touch "$stamp"
echo "Built ${#built[@]} ZAM VST3 and CLAP plug-ins for Windows x64 in $prefix: ${built[*]}"
[ ${#left_out[@]} -eq 0 ] || printf 'Left out: %s\n' "${left_out[@]}"
echo "Took $((SECONDS / 60)) min $((SECONDS % 60)) s"
