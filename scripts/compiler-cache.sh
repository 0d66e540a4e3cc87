# Sourced by the scripts that build. Every build goes through the compiler cache, which lives
# outside the checkout (ccache's own default, ~/.cache/ccache): a second clone on this machine
# compiles little, the framework above all. Paths are hashed relative to the folder that holds
# the checkout and the framework beside it, so that a clone elsewhere in it hits the cache too.
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}" CCACHE_NOHASHDIR=1
    # The sanitized, fuzzing, Windows and consumer builds each compile the framework.
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-12G}"
fi
true
