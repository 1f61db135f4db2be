# How a gtest program becomes a ctest test, for tests/unit and tests/integration.
#
# A program whose tests passed but some skipped ends with this status (tests/unit/test_main.cpp), and
# ctest shows it as skipped instead of passed, so a run where some tests could not run says so. It is
# a status rather than a pattern over gtest's "[  SKIPPED ]" lines (SKIP_REGULAR_EXPRESSION) because
# ctest takes a matching pattern for a skip even when the program failed, so a failure beside a skip
# would pass unseen.
set(ORDOVANE_TEST_SKIPPED_STATUS 77)

# ordovane_add_gtest(<name> [LABELS <label>...]): the ctest test that runs the gtest program <name>,
# with the time limit every test has.
function(ordovane_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE ${ORDOVANE_TEST_SKIPPED_STATUS})
  if(arg_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
  endif()
endfunction()
