# Sourced by the scripts that configure a build, with the build's usual folder in $build: sets
# juce_args, the CMake options that pick the JUCE to build with, from the environment:
#   TELVOR_JUCE=system      the system's JUCE (Debian's 7.0.5), in a folder of its own ($build-juce7)
#   TELVOR_JUCE_DIR=DIR     a JUCE source tree
# Without either, the build's own choice: JUCE 8.0.10 beside the checkout, or fetched.
# Builds go through the compiler cache.
source scripts/compiler-cache.sh
juce_args=()
if [ "${TELVOR_JUCE:-}" = system ]; then
    juce_args+=(-DTELVOR_JUCE=system)
    build="$build-juce7"
elif [ -n "${TELVOR_JUCE:-}" ]; then
    juce_args+=(-DTELVOR_JUCE="$TELVOR_JUCE")
fi
[ -n "${TELVOR_JUCE_DIR:-}" ] && juce_args+=(-DTELVOR_JUCE_DIR="$TELVOR_JUCE_DIR")
true
