# Installation: the shared library with its SONAME and development links, the public header, a
# pkg-config file and a CMake package whose imported target is norvane_quic::norvane_quic.
# Each rule belongs to one component, which the Debian packages follow (cmake/deb_packages.cmake):
# runtime (the library under its SONAME), development (everything a program is built with) and
# tool (cmake/man_page.cmake and tools/ add to it).
include(CMakePackageConfigHelpers)

set(NQ_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/norvane_quic)

# The target's own INSTALL_INTERFACE include directory travels with the export.
install(TARGETS norvane_quic EXPORT norvane_quicTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${CMAKE_SOURCE_DIR}/include/norvane_quic.h ${CMAKE_SOURCE_DIR}/include/norvane_quic.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

install(EXPORT norvane_quicTargets NAMESPACE norvane_quic:: DESTINATION ${NQ_CMAKE_PACKAGE_DIR}
  COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/norvane_quicConfig.cmake.in
  ${CMAKE_BINARY_DIR}/norvane_quicConfig.cmake INSTALL_DESTINATION ${NQ_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/norvane_quicConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/norvane_quicConfig.cmake ${CMAKE_BINARY_DIR}/norvane_quicConfigVersion.cmake
  DESTINATION ${NQ_CMAKE_PACKAGE_DIR} COMPONENT development)

# The prefix is found from the .pc file's own place, so the tree works wherever it is installed
# (cmake --install --prefix chooses the prefix after configuration).
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR} OR IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  message(FATAL_ERROR "norvane_quic.pc needs CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR relative to the prefix")
endif()
file(RELATIVE_PATH NQ_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" NQ_PC_TO_PREFIX "${NQ_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/norvane_quic.pc.in ${CMAKE_BINARY_DIR}/norvane_quic.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/norvane_quic.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Installs into a fresh prefix and builds a consumer both with pkg-config and with find_package.
# A sanitizer build cannot be consumed by a plain compiler without the sanitizer runtime, so it
# is checked only in plain builds.
if(NQ_BUILD_TESTS AND NOT NQ_SANITIZE)
  add_test(NAME packaging_install_and_consume
    COMMAND ${CMAKE_SOURCE_DIR}/tools/tests/packaging_test.sh
      ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR}/tools/tests/consumer ${CMAKE_C_COMPILER} ${CMAKE_COMMAND})
  set_tests_properties(packaging_install_and_consume PROPERTIES TIMEOUT 120)
endif()
