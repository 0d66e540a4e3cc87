#!/usr/bin/env bash
# Compares two builds of telvor-scan on the same modules, in alternated rounds (A B, then B A),
# so that a slow spell of the machine weighs on both:
#   compare-builds.sh OLD_TOOL NEW_TOOL [rounds (default 5)] [copies per zam module (6)] [scale modules (2000)]
# Each tool uses the scanner beside it. Figures: one scanner and a pool of two over the zam
# modules' copies without the cache, a warm rescan with the cache, and a pool of two over many
# copies of the smallest module with a fresh cache. Prints every round's times and, for each
# figure, the median of the per-round ratios NEW / OLD with their spread.
set -euo pipefail
old="$(realpath "$1")"; new="$(realpath "$2")"
rounds="${3:-5}"; copies="${4:-6}"; scale="${5:-2000}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/modules" "$work/scale"

# Fresh names for every copy, the library inside renamed to match, as the framework loads it.
copy() {
    local bundle="$1" target="$2" name
    name="$(basename "$target" .vst3)"
    cp -r "$bundle" "$target"
    for so in "$target"/Contents/*/*.so; do mv "$so" "$(dirname "$so")/$name.so"; done
}

for bundle in /usr/lib/vst3/*.vst3; do
    for ((i = 0; i < copies; i++)); do copy "$bundle" "$work/modules/$(basename "$bundle" .vst3)Copy$i.vst3"; done
done

smallest="$(du -s /usr/lib/vst3/*.vst3 | sort -n | head -n 1 | cut -f 2)"
for ((i = 0; i < scale; i++)); do copy "$smallest" "$work/scale/Scale$i.vst3"; done

seconds() {
    local start end
    start=$(date +%s%N); "$@" >/dev/null 2>&1 || true; end=$(date +%s%N)
    awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

run() {
    local tool="$1" tag="$2"
    rm -f "$work/warm-$tag.json" "$work/scale-$tag.json"*
    echo "one $(seconds "$tool" -q --no-cache -j1 "$work/modules")"
    echo "pool $(seconds "$tool" -q --no-cache -j2 "$work/modules")"
    "$tool" -q --cache "$work/warm-$tag.json" -j2 "$work/modules" >/dev/null 2>&1 || true
    echo "warm $(seconds "$tool" -q --cache "$work/warm-$tag.json" -j2 "$work/modules")"
    echo "scale $(seconds "$tool" -q --cache "$work/scale-$tag.json" -j2 "$work/scale")"
}

echo "modules: $(ls "$work/modules" | wc -l), scale: $scale copies of $(basename "$smallest"), rounds: $rounds"
for ((r = 1; r <= rounds; r++)); do
    if ((r % 2 == 1)); then order="old new"; else order="new old"; fi
    for which in $order; do
        tool="$old"; [ "$which" = new ] && tool="$new"
        run "$tool" "$which" | sed "s/^/$r $which /"
    done
done | tee "$work/times"

echo
echo "| figure | old, median s | new, median s | new / old, median of rounds | spread of the ratios |"
echo "|---|---|---|---|---|"
for figure in one pool warm scale; do
    awk -v f="$figure" '
        $3 == f { t[$1, $2] = $4; n = ($1 > n ? $1 : n) }
        function median(a, k,   i, j, x) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { x = a[i]; a[i] = a[j]; a[j] = x }
                                           return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
        END {
            for (r = 1; r <= n; r++) { o[r] = t[r, "old"]; w[r] = t[r, "new"]; q[r] = t[r, "new"] / t[r, "old"]; s[r] = q[r] }
            lo = q[1]; hi = q[1]; for (r = 1; r <= n; r++) { lo = (q[r] < lo ? q[r] : lo); hi = (q[r] > hi ? q[r] : hi) }
            printf "| %s | %.3f | %.3f | %.3f | %.3f to %.3f |\n", f, median(o, n), median(w, n), median(s, n), lo, hi
        }' "$work/times"
done
