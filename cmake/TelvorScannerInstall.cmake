# What `cmake --install` puts in a prefix, in two components:
#   tool          the scanner and telvor-scan, in bin/ (the tool finds the scanner beside it),
#                 and the licence
#   development   the two modules, their licence and a CMake package that hands a host the
#                 modules and the scanner's path (find_package(TelvorScanner 1.0 CONFIG))
# and `cpack` makes a Debian package of the tool component: telvor-scan.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TELVOR_INSTALL_MODULES_DIR "${CMAKE_INSTALL_DATADIR}/telvor-scanner/modules")
set(TELVOR_INSTALL_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TelvorScanner")

install(TARGETS telvor-plugin-scanner RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)

if(TARGET telvor-scan)
    install(TARGETS telvor-scan RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
endif()

# Where a Debian package keeps its licence.
install(FILES LICENSE DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/telvor-scan" RENAME copyright COMPONENT tool)

install(DIRECTORY modules/telvor_scanner_wire modules/telvor_scanner_host DESTINATION "${TELVOR_INSTALL_MODULES_DIR}"
        COMPONENT development)
install(FILES LICENSE DESTINATION "${TELVOR_INSTALL_MODULES_DIR}" COMPONENT development)

configure_package_config_file(cmake/TelvorScannerConfig.cmake.in "${PROJECT_BINARY_DIR}/TelvorScannerConfig.cmake"
    INSTALL_DESTINATION "${TELVOR_INSTALL_CMAKE_DIR}"
    PATH_VARS TELVOR_INSTALL_MODULES_DIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file("${PROJECT_BINARY_DIR}/TelvorScannerConfigVersion.cmake"
    VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/TelvorScannerConfig.cmake" "${PROJECT_BINARY_DIR}/TelvorScannerConfigVersion.cmake"
        DESTINATION "${TELVOR_INSTALL_CMAKE_DIR}" COMPONENT development)

# The Debian package of the tool, for its users: both programs in /usr/bin, its dependencies
# read from the programs themselves (dpkg-shlibdeps).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvor-scan)
set(CPACK_PACKAGE_VENDOR TELVOR)
set(CPACK_PACKAGE_CONTACT "TELVOR <scanner@telvor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Scans VST3 and CLAP plug-ins out of process, so that none can crash the scan")
set(CPACK_PACKAGE_DESCRIPTION "telvor-scan scans plug-in folders with a pool of TELVOR Plugin Scanner processes, with time-outs, crash recovery, a cache and reports.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Packaged programs carry no symbol tables, as Debian's do; a crash log's backtrace reads only
# the dynamic symbols, which stripping keeps.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
include(CPack)
