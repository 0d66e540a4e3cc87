# Scans the zam-plugins modules of one format (FORMAT, VST3 or CLAP) twice, the Linux build with
# the Linux tool and the Windows build with telvor-scan.exe under Wine, and checks that both give
# the same plug-ins, described the same way: every one on Windows is on Linux, and every one on
# Linux is on Windows, but those of the modules that the Windows build leaves out (it lists them
# in LEFT_OUT).
#
# For VST3, all but the unique id: the framework derives it from the class id read the way the
# system's VST3 headers lay it out (COM order on Windows), and these plug-ins store the same
# bytes on both systems, so the id rightly differs. That the scanner reports the framework's own
# id on each system is checked by the scanner-against-in-process test there. A CLAP plug-in's
# number is made from its id, the same text on both, so for CLAP it is compared too, with the
# id itself and the features.
#   cmake -DFORMAT=... -DLINUX_TOOL=... -DLINUX_MODULES=... -DWINDOWS_TOOL=... -DWINDOWS_MODULES=...
#         -DLEFT_OUT=... -DEMULATOR="wine-run.sh;prefix" -DWORK=... -P CompareZamDescriptions.cmake

cmake_minimum_required(VERSION 3.22)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(scan name json)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)

    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the ${name} scan ended with ${status}:\n${output}")
    endif()

    file(READ "${json}" report)
    set(report "${report}" PARENT_SCOPE)
endfunction()

set(fieldsCompared name format manufacturer version category isInstrument)

if(FORMAT STREQUAL "CLAP")
    list(APPEND fieldsCompared uniqueId id formatVersion features)
endif()

# One line per plug-in, keyed by the bundle's name: "Bundle.vst3 | name | manufacturer | ...".
function(describe report out)
    set(lines "")
    string(JSON numFiles LENGTH "${report}" files)
    math(EXPR last "${numFiles} - 1")

    foreach(i RANGE ${last})
        string(JSON file GET "${report}" files ${i} file)
        string(JSON status GET "${report}" files ${i} status)
        string(REPLACE "\\" "/" file "${file}")
        string(REGEX MATCH "[^/]+\\.vst3/Contents" bundle "${file}")
        string(REGEX REPLACE "/Contents$" "" bundle "${bundle}")

        if(bundle STREQUAL "")
            get_filename_component(bundle "${file}" NAME)
        endif()

        if(NOT status STREQUAL "ok")
            list(APPEND lines "${bundle} | ${status}")
            continue()
        endif()

        string(JSON numPlugins LENGTH "${report}" files ${i} plugins)
        math(EXPR lastPlugin "${numPlugins} - 1")

        foreach(p RANGE ${lastPlugin})
            set(fields "${bundle}")
            foreach(field IN LISTS fieldsCompared)
                string(JSON value GET "${report}" files ${i} plugins ${p} ${field})
                string(APPEND fields " | ${value}")
            endforeach()
            list(APPEND lines "${fields}")
        endforeach()
    endforeach()

    list(SORT lines)
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Each scan has a cache of its own in the work folder, so that neither touches the user's.
scan(Linux "${WORK}/linux.json" "${LINUX_TOOL}" --formats ${FORMAT} --cache "${WORK}/linux/cache.json" --json "${WORK}/linux.json" "${LINUX_MODULES}")
describe("${report}" linux)

scan(Windows "${WORK}/windows.json" ${EMULATOR} "${WINDOWS_TOOL}" --formats ${FORMAT} --cache "Z:${WORK}/windows/cache.json"
     --json "Z:${WORK}/windows.json" "Z:${WINDOWS_MODULES}")
describe("${report}" windows)

# What the Windows build left out, a line "<Name>: <reason>" each. Each must give its reason,
# and they may be few: a build that left out more than these two (which need libraries that
# Debian ships not for MinGW-w64) would make the comparison pass on what is left.
set(mostLeftOut 2)
set(leftOut "")
if(EXISTS "${LEFT_OUT}")
    file(STRINGS "${LEFT_OUT}" leftOutLines)
endif()

foreach(line IN LISTS leftOutLines)
    if(NOT line MATCHES "^([A-Za-z0-9_]+): (.+)$")
        message(FATAL_ERROR "a plug-in left out of the Windows build without its reason: \"${line}\" (${LEFT_OUT})")
    endif()
    list(APPEND leftOut "${CMAKE_MATCH_1}")
endforeach()

list(LENGTH leftOut numLeftOut)
if(numLeftOut GREATER mostLeftOut)
    message(FATAL_ERROR "the Windows build left out ${numLeftOut} plug-ins (${leftOut}), more than the ${mostLeftOut} known to need "
                        "what Debian ships not for MinGW-w64: ${leftOutLines}")
endif()

# The Linux plug-ins that the Windows build should have: all but those of the bundles left out.
set(expected "")
foreach(line IN LISTS linux)
    string(REGEX REPLACE "\\.(vst3|clap) \\|.*" "" bundle "${line}")
    if(NOT bundle IN_LIST leftOut)
        list(APPEND expected "${line}")
    endif()
endforeach()

if(windows STREQUAL "")
    message(FATAL_ERROR "no plug-ins in the Windows build of zam-plugins (${WINDOWS_MODULES})")
endif()

if(NOT windows STREQUAL expected)
    list(JOIN windows "\n  " windowsText)
    list(JOIN expected "\n  " expectedText)
    message(FATAL_ERROR "the Windows build of zam-plugins is described otherwise than on Linux (left out there: ${leftOut}).\n"
                        "Windows:\n  ${windowsText}\nLinux:\n  ${expectedText}")
endif()

list(LENGTH windows count)
message(STATUS "${count} ${FORMAT} plug-ins described as on Linux, both ways; left out on Windows: ${leftOut}")
