# Checks a cross-built Windows executable with MinGW's objdump: a console-subsystem program
# that imports only the system's DLLs, so nothing of the compiler's run-time has to sit beside
# it.   cmake -DOBJDUMP=... -DEXECUTABLE=... -P CheckWindowsExecutable.cmake
execute_process(COMMAND "${OBJDUMP}" -p "${EXECUTABLE}" OUTPUT_VARIABLE headers RESULT_VARIABLE failed)

if(failed)
    message(FATAL_ERROR "${OBJDUMP} could not read ${EXECUTABLE}")
endif()

if(NOT headers MATCHES "Subsystem[ \t]+00000003")
    message(FATAL_ERROR "${EXECUTABLE} is not a console-subsystem program")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
list(LENGTH imports count)

if(count EQUAL 0)
    message(FATAL_ERROR "no imports found in ${EXECUTABLE}")
endif()

foreach(import IN LISTS imports)
    string(TOLOWER "${import}" name)
    if(name MATCHES "libstdc|libgcc|libwinpthread|mingw|libpng|libjpeg|zlib")
        message(FATAL_ERROR "${EXECUTABLE} needs a DLL that Windows does not have: ${import}")
    endif()
endforeach()

message(STATUS "${count} imports, all of them system DLLs")
