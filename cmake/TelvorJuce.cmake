# Telvor::juce: the JUCE modules that the scanner and the coordinator use, compiled once into
# one static library. The modules are linked privately, so their sources are compiled here;
# their include paths and settings are passed on to everything that links this target.
add_library(telvor_juce STATIC)
add_library(Telvor::juce ALIAS telvor_juce)

target_link_libraries(telvor_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_audio_processors
    PUBLIC
        juce::juce_recommended_config_flags
        juce::juce_recommended_warning_flags)

# Every program of this build is a console program. JUCE chooses between its console entry
# (main with argc and argv) and its GUI entry (WinMain) by _CONSOLE, and that choice is made
# where its application code is compiled, which is here. Modal loops are permitted so that a
# program can run its message loop until a result delivered there has come (the tests wait so
# for what the list scanner hands the list); nothing a scan runs opens a modal loop.
target_compile_definitions(telvor_juce
    PUBLIC
        _CONSOLE=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_CATCH_UNHANDLED_EXCEPTIONS=0
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_MODAL_LOOPS_PERMITTED=1)

# The framework's own sources compile with warnings from the framework; those are not ours to
# fix, and silencing them keeps every warning the build shows one of ours.
file(GLOB juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp")
set_source_files_properties(${juce_module_sources} PROPERTIES COMPILE_OPTIONS "-w")

# The GUI modules come in with juce_audio_processors, but a scan draws nothing: they compile
# with light optimisation, which takes well under half the time of full optimisation and is
# most of the framework's build.
file(GLOB juce_gui_sources "${JUCE_MODULES_DIR}/juce_graphics/juce_*.cpp"
                           "${JUCE_MODULES_DIR}/juce_gui_basics/juce_*.cpp"
                           "${JUCE_MODULES_DIR}/juce_gui_extra/juce_*.cpp")
set_source_files_properties(${juce_gui_sources} PROPERTIES COMPILE_OPTIONS "-w;$<$<NOT:$<CONFIG:Debug>>:-O1>")

if(WIN32)
    # Debian's JUCE uses the system's image libraries; for Windows the setup builds them
    # (scripts/setup-windows-deps.sh). DirectWrite is not available with MinGW.
    set(TELVOR_MINGW_PREFIX "$ENV{TELVOR_MINGW_PREFIX}" CACHE PATH "Where the MinGW image libraries are")
    if(NOT TELVOR_MINGW_PREFIX)
        set(TELVOR_MINGW_PREFIX /opt/telvor/mingw-w64 CACHE PATH "Where the MinGW image libraries are" FORCE)
    endif()

    target_compile_definitions(telvor_juce PUBLIC JUCE_USE_DIRECTWRITE=0)
    target_include_directories(telvor_juce SYSTEM PUBLIC "${TELVOR_MINGW_PREFIX}/include")
    target_link_libraries(telvor_juce PUBLIC
        "${TELVOR_MINGW_PREFIX}/lib/libpng16.a"
        "${TELVOR_MINGW_PREFIX}/lib/libjpeg.a"
        /usr/x86_64-w64-mingw32/lib/libz.a)
elseif(TARGET juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
    # JUCE adds the system's image libraries only to its own app targets.
    target_link_libraries(telvor_juce PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

target_include_directories(telvor_juce
    INTERFACE $<TARGET_PROPERTY:telvor_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(telvor_juce
    INTERFACE $<TARGET_PROPERTY:telvor_juce,COMPILE_DEFINITIONS>)
