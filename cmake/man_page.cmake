# The tool's manual page: docs/norvane-quic.1, written by hand, installed compressed into
# share/man/man1 with the tool.
include(${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake)

set(NQ_MAN_PAGE ${CMAKE_SOURCE_DIR}/docs/norvane-quic.1)
nq_gzip(${NQ_MAN_PAGE} ${CMAKE_BINARY_DIR}/norvane-quic.1.gz)
add_custom_target(norvane-quic-man-page ALL DEPENDS ${CMAKE_BINARY_DIR}/norvane-quic.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/norvane-quic.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)

# The page renders without a formatter warning and names every command and option that the tool's
# own usage lists, and the version the tool reports.
if(NQ_BUILD_TESTS)
  find_program(NQ_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_test(NAME man_page
    COMMAND ${NQ_PYTHON3} -B ${CMAKE_SOURCE_DIR}/tools/tests/man_page_test.py ${NQ_MAN_PAGE} $<TARGET_FILE:norvane-quic>)
  set_tests_properties(man_page PROPERTIES TIMEOUT 60)
endif()
