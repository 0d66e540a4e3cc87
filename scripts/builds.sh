# Sourced by the scripts that build, from the checkout's folder. Every build goes through the
# compiler cache and takes the JUCE that the environment picks:
#   TELVOR_JUCE=system   Debian's JUCE 7.0.5: the release build is then the preset juce7, in
#                        build-juce7 (the other builds have no preset on it)
#   TELVOR_JUCE_DIR=DIR  a JUCE source tree
# Without either, the build's own choice: JUCE 8.0.10 beside the checkout, or fetched.
#
#   configure PRESET [CMAKE OPTION...]
#       configures with the configure preset of that name (CMakePresets.json); sets $preset (the
#       preset used), $build (the build's folder) and $artefacts (the folder of its programs)
#   build_targets [TARGET...]
#       builds the targets (every one without any) with the build preset of that name
#   configure_and_build PRESET [TARGET...]
#       both
#   run_tests [CTEST OPTION...]
#       runs the test preset of the build last configured, its output in $build/ctest-output.log
#       too; its status is CTest's
source scripts/compiler-cache.sh

configure()
{
    preset="$1"
    local juce_args=() output status=0

    # The Windows build is on the system's JUCE whatever the choice.
    if [ "$preset" = windows ]; then
        :
    elif [ "${TELVOR_JUCE:-}" = system ]; then
        case "$preset" in
            release|tool|juce7) preset=juce7 ;;
            *) echo "TELVOR_JUCE=system: the $preset build has no preset on the system's JUCE" >&2; return 1 ;;
        esac
    else
        [ -n "${TELVOR_JUCE:-}" ] && juce_args+=(-DTELVOR_JUCE="$TELVOR_JUCE")
        [ -n "${TELVOR_JUCE_DIR:-}" ] && juce_args+=(-DTELVOR_JUCE_DIR="$TELVOR_JUCE_DIR")
    fi

    output="$(cmake --preset "$preset" "${juce_args[@]}" "${@:2}" 2>&1)" || status=$?
    printf '%s\n' "$output"
    [ "$status" -eq 0 ] || return "$status"

    # The preset says where the build is; CMake tells it as it configures.
    build="$(sed -n 's/^-- Build files have been written to: //p' <<<"$output" | tail -n 1)"
    build="${build#"$PWD/"}"
    artefacts="$build/telvor-plugin-scanner_artefacts/$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")"
}

build_targets()
{
    cmake --build --preset "$preset" ${1:+--target "$@"}
}

configure_and_build()
{
    configure "$1" && shift && build_targets "$@"
}

run_tests()
{
    local status=0
    ctest --preset "$preset" "$@" > "$build/ctest-output.log" || status=$?
    cat "$build/ctest-output.log"
    return "$status"
}
