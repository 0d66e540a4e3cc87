# Cross-compiles for Windows x64 with Debian's MinGW-w64 (posix thread model, so std::thread and
# std::mutex work).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TELVOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TELVOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TELVOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${TELVOR_MINGW_TRIPLE}-windres)

# Target libraries come from the MinGW root and from where the setup put the image libraries it
# built; programs (nasm, the compilers) come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TELVOR_MINGW_TRIPLE} $ENV{TELVOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
