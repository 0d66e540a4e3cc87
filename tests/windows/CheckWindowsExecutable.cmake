# Checks a cross-built Windows executable with MinGW's objdump: a console-subsystem program
# that imports only the system's DLLs, so nothing of the compiler's run-time has to sit beside
# it.   cmake -DOBJDUMP=... -DEXECUTABLE=... -P CheckWindowsExecutable.cmake
cmake_minimum_required(VERSION 3.22)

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

# The DLLs that every Windows since 7 has in its system folder, and that the framework and our
# code ask for; anything else would have to be shipped beside the program.
set(systemDlls advapi32 bcrypt comdlg32 dxgi gdi32 imm32 kernel32 msvcrt ole32 oleaut32 shell32 shlwapi user32
               version wininet winmm ws2_32 wsock32)

foreach(import IN LISTS imports)
    string(REGEX REPLACE "^DLL Name: " "" dll "${import}")
    string(TOLOWER "${dll}" name)
    string(REGEX REPLACE "\\.dll$" "" name "${name}")

    if(NOT name IN_LIST systemDlls)
        message(FATAL_ERROR "${EXECUTABLE} needs a DLL that is not one of Windows' own: ${dll}")
    endif()
endforeach()

message(STATUS "${count} imports, all of them system DLLs")
