# Sourced by the scripts that run sanitized builds. The sanitizers split their options at spaces
# and colons, so a path to a suppressions file is quoted, with a quote the path does not hold.
sanitizer_path() {
    local path="$1"
    if [[ "$path" == *\'* ]]; then
        if [[ "$path" == *\"* ]]; then
            echo "a sanitizer option cannot hold this path, which has both kinds of quote: $path" >&2
            return 1
        fi
        printf '"%s"' "$path"
    else
        printf "'%s'" "$path"
    fi
}
