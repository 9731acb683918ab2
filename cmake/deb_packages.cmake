# Debian packages, one per install component, made by `cpack -G DEB` (scripts/package.sh):
#   libnorvane-quic0     runtime      the library under its SONAME
#   libnorvane-quic-dev  development  header, .so link, pkg-config file, CMake package
#   norvane-quic         tool         the command-line tool and its manual page
# Depends come from dpkg-shlibdeps on the binaries, plus the library package itself; the library
# package carries a shlibs file so that packages built against it get their Depends the same way.
include(${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)

set(NQ_DEB_LIBRARY_PACKAGE libnorvane-quic${PROJECT_VERSION_MAJOR})
set(NQ_DEB_DEV_PACKAGE libnorvane-quic-dev)
set(NQ_DEB_TOOL_PACKAGE norvane-quic)
set(NQ_DEB_MAINTAINER "norvane-quic developers <dev@norvane.example>")

# Every package carries the copyright file and the changelog under share/doc/PACKAGE, as Debian
# requires. They describe the packages, so a plain `cmake --install` leaves them out.
nq_gzip(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${CMAKE_BINARY_DIR}/debian/changelog.gz)
add_custom_target(norvane-quic-deb-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
function(nq_deb_documents component package)
  install(FILES ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/debian/copyright ${CMAKE_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
endfunction()
nq_deb_documents(runtime ${NQ_DEB_LIBRARY_PACKAGE})
nq_deb_documents(development ${NQ_DEB_DEV_PACKAGE})
nq_deb_documents(tool ${NQ_DEB_TOOL_PACKAGE})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane-quic)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "norvane-quic developers")
set(CPACK_PACKAGE_CONTACT ${NQ_DEB_MAINTAINER})
# Packages install under /usr. The directories below it are those of the build's configuration:
# configured with the prefix /usr (scripts/package.sh), GNUInstallDirs puts the library in the
# multiarch directory; otherwise in lib.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE norvane-quic)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NQ_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The tool needs the library of this build, which no installed package provides yet; its own
# Depends names the library package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR})  # where the top level builds it
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Descriptions: the synopsis, then the extended text, in lines of at most 80 characters.
string(CONCAT NQ_DEB_ABOUT
  "Peers authenticate with raw Ed25519 public keys in TLS 1.3, without\n"
  "certificates, and are named by their PeerId, the SHA-256 digest of the\n"
  "public key. Hosts exchange datagrams and ordered streams through a plain C\n"
  "interface and learn about everything from one event queue.\n")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NQ_DEB_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "authenticated peer-to-peer transport over QUIC\n" ${NQ_DEB_ABOUT}
  "\n"
  "This package holds the shared library.")
# The loader's cache is refreshed through dpkg's ldconfig trigger. CPack also writes postinst and
# postrm scripts that run ldconfig for any library under /usr/lib: redundant, harmless, and the
# one thing lintian warns about.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${NQ_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${NQ_DEB_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "authenticated peer-to-peer transport over QUIC - development files\n" ${NQ_DEB_ABOUT}
  "\n"
  "This package holds the C header, the pkg-config file norvane_quic.pc and the\n"
  "CMake package: find_package(norvane_quic) gives norvane_quic::norvane_quic.")

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${NQ_DEB_TOOL_PACKAGE})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${NQ_DEB_LIBRARY_PACKAGE} (>= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
  "authenticated peer-to-peer transfers over QUIC from the shell\n" ${NQ_DEB_ABOUT}
  "\n"
  "This package holds the norvane-quic tool: it makes identities, listens for\n"
  "and connects to peers pinned by PeerId, sends files or pipes, measures round\n"
  "trips and runs a demonstration.")
include(CPack)

# Builds the packages of this build tree, checks them with lintian, unpacks them into a temporary
# root and builds and runs a consumer there with pkg-config and with find_package. Plain builds
# only, for the reason given in packaging.cmake.
if(NQ_BUILD_TESTS AND NOT NQ_SANITIZE)
  add_test(NAME packaging_deb
    COMMAND ${CMAKE_SOURCE_DIR}/tools/tests/deb_test.sh ${CMAKE_BINARY_DIR} ${CMAKE_CPACK_COMMAND}
      ${CMAKE_SOURCE_DIR}/tools/tests/consumer ${CMAKE_C_COMPILER} ${CMAKE_COMMAND})
  set_tests_properties(packaging_deb PROPERTIES TIMEOUT 180)
endif()
