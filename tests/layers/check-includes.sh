#!/usr/bin/env bash
# Checks that the code is built in layers that only look down: no file includes one of a layer
# above its own, nor of a layer beside it.
#   check-includes.sh SOURCE_DIR
# - the host module (modules/telvor_scanner_host), from the bottom: types, boundary, files,
#   process, session, then plugin_list and job beside each other; a folder's native/ is the
#   folder's own;
# - the wire module includes nothing of the host module's, and each module's folder stands alone;
# - the scanner's sources (src): log, then link and roles beside each other, then app; the tool
#   (src/tools) takes the host module only through its public header.
set -euo pipefail
root="$(cd "${1:?the folder of the project}" && pwd)"
failures=0

fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# The includes in quotes of a file: "FILE INCLUDED" per line, the included file as written.
quoted_includes() {
    sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"
}

rank_in_host() {
    case "$1" in
        types) echo 1 ;; boundary) echo 2 ;; files) echo 3 ;; process) echo 4 ;; session) echo 5 ;;
        plugin_list|job) echo 6 ;; *) echo 0 ;;
    esac
}

host="$root/modules/telvor_scanner_host"
while IFS= read -r -d '' file; do
    relative="${file#$host/}"
    floor="${relative%%/*}"
    [ "$floor" = "$relative" ] && continue    # the module's own header and unity file
    for included in $(quoted_includes "$file"); do
        target="$(realpath -m --relative-to="$host" "$(dirname "$file")/$included")"
        target_floor="${target%%/*}"
        [ "$target_floor" = "$floor" ] && continue
        [ "$(rank_in_host "$target_floor")" -gt 0 ] || { fail "$relative includes $included, outside the module's floors"; continue; }
        [ "$(rank_in_host "$target_floor")" -lt "$(rank_in_host "$floor")" ] \
            || fail "$relative ($floor) includes $target ($target_floor), which is not below it"
    done
done < <(find "$host" -name '*.h' -print0 -o -name '*.cpp' -print0)

while IFS= read -r -d '' file; do
    grep -q "telvor_scanner_host" "$file" && fail "${file#$root/} of the wire module includes the host module"
done < <(find "$root/modules/telvor_scanner_wire" -name '*.h' -print0 -o -name '*.cpp' -print0)

# Each module's folder stands alone: what it includes in quotes lies inside it, and any other
# module it takes is the framework's or the other module's, through that module's own header.
for module in telvor_scanner_wire telvor_scanner_host; do
    folder="$root/modules/$module"
    while IFS= read -r -d '' file; do
        for included in $(quoted_includes "$file"); do
            case "$(realpath -m "$(dirname "$file")/$included")" in
                "$folder"/*) ;;
                *) fail "${file#$root/} includes $included, outside its module's folder" ;;
            esac
        done
        while read -r line; do
            fail "${file#$root/} takes a part of another module that is not its header: $line"
        done < <(grep -o '#include <telvor_scanner_[a-z]*/[^>]*>' "$file" | grep -v '<\(telvor_scanner_[a-z]*\)/\1\.h>' || true)
    done < <(find "$folder" -name '*.h' -print0 -o -name '*.cpp' -print0)
done

rank_in_src() {
    case "$1" in
        log) echo 1 ;; link|roles) echo 2 ;; app) echo 3 ;; *) echo 0 ;;
    esac
}

while IFS= read -r -d '' file; do
    relative="${file#$root/src/}"
    folder="${relative%%/*}"
    if [ "$folder" = tools ]; then
        while read -r line; do
            fail "src/$relative takes a part of the host module that is not its public header: $line"
        done < <(grep -o '#include <telvor_scanner_host/[^>]*>' "$file" | grep -v '<telvor_scanner_host/telvor_scanner_host.h>' || true)
        if grep -q '#include "\(log\|link\|roles\|app\)/' "$file"; then
            fail "src/$relative includes the scanner's own sources"
        fi
        continue
    fi
    for included in $(quoted_includes "$file"); do
        target_folder="${included%%/*}"
        [ "$target_folder" = "$included" ] && continue    # beside the file itself
        [ "$target_folder" = "$folder" ] && continue
        [ "$(rank_in_src "$target_folder")" -gt 0 ] && [ "$(rank_in_src "$target_folder")" -lt "$(rank_in_src "$folder")" ] \
            || fail "src/$relative ($folder) includes $included, which is not below it"
    done
done < <(find "$root/src" -name '*.h' -print0 -o -name '*.cpp' -print0)

[ "$failures" -eq 0 ] || exit 1
echo "every include looks down: the host module's floors, the wire module, the scanner and the tool"
