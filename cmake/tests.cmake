# How a gtest program becomes a ctest test, for tests/unit and tests/integration.

# ordovane_add_gtest(<name> [LABELS <label>...]): the ctest test that runs the gtest program <name>,
# with the time limit every test has.
function(ordovane_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LABELS")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(arg_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${arg_LABELS}")
  endif()
endfunction()
