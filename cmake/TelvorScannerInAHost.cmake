# What a host's build gets when it takes this project by add_subdirectory, FetchContent or CPM,
# after its own JUCE:
#   telvor_scanner_host, telvor_scanner_wire   the two JUCE modules, compiled with the host's
#                                              JUCE when a target links them
#   telvor-plugin-scanner                      the scanner executable
#   TELVOR_SCANNER_EXECUTABLE                  its path (a generator expression)
#   telvor_scanner_copy_beside(target [INSTALL_DESTINATION dir])
#       puts the scanner beside the target's executable with every build, where
#       OutOfProcessPluginScanner looks for it by default, and, with INSTALL_DESTINATION,
#       installs it there beside the host's own install
foreach(telvor_module IN ITEMS telvor_scanner_wire telvor_scanner_host)
    if(NOT TARGET ${telvor_module})
        juce_add_module("${PROJECT_SOURCE_DIR}/modules/${telvor_module}")
    endif()
endforeach()

# In the cache, so that it reaches the host whichever function added the project.
set(TELVOR_SCANNER_EXECUTABLE "$<TARGET_FILE:telvor-plugin-scanner>" CACHE INTERNAL "The scanner executable of this build")

function(telvor_scanner_copy_beside target)
    cmake_parse_arguments(PARSE_ARGV 1 beside "" "INSTALL_DESTINATION" "")

    # A target of its own that runs with every build, so that a new scanner reaches the host's
    # folder even when the host itself did not change.
    add_custom_target(${target}_telvor_scanner ALL
        COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:telvor-plugin-scanner>" "$<TARGET_FILE_DIR:${target}>"
        VERBATIM)
    add_dependencies(${target}_telvor_scanner ${target} telvor-plugin-scanner)

    if(beside_INSTALL_DESTINATION)
        install(PROGRAMS "$<TARGET_FILE:telvor-plugin-scanner>" DESTINATION "${beside_INSTALL_DESTINATION}")
    endif()
endfunction()
