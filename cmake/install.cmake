# Installation: library, public header, CMake package and pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS HalvoEngine EXPORT HalvoEngineTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/halvo/halvo_engine.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/halvo)

set(HALVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/HalvoEngine)
install(EXPORT HalvoEngineTargets NAMESPACE Halvo:: DESTINATION ${HALVO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/HalvoEngineConfig.cmake.in
    ${PROJECT_BINARY_DIR}/HalvoEngineConfig.cmake INSTALL_DESTINATION ${HALVO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/HalvoEngineConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/HalvoEngineConfig.cmake
              ${PROJECT_BINARY_DIR}/HalvoEngineConfigVersion.cmake
    DESTINATION ${HALVO_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so that any
# `cmake --install --prefix` works.
file(RELATIVE_PATH HALVO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
configure_file(${PROJECT_SOURCE_DIR}/cmake/halvo-engine.pc.in
    ${PROJECT_BINARY_DIR}/halvo-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/halvo-engine.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
