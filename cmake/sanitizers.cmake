if(ORDOVANE_SANITIZE AND ORDOVANE_TSAN)
  message(FATAL_ERROR "ORDOVANE_SANITIZE and ORDOVANE_TSAN cannot be combined")
endif()
if(ORDOVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Our instrumented copies of inline library code (std::shared_ptr's release, …) must not stand in
  # for the uninstrumented libraries' own: the web engine's objects carry type information that
  # the vptr check does not know, and its calls would land in our copies.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)
endif()
if(ORDOVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The leaks that the display libraries keep for the process's life, one file for the display tests
# (LSAN_OPTIONS=suppressions=…) and for the programs below.
set(ORDOVANE_DISPLAY_LEAKS ${CMAKE_CURRENT_LIST_DIR}/display_leaks.supp)

# ordovane_display_leak_suppressions(<target>): in a sanitizer build, the program <target> (one
# that shows a window) starts with those suppressions compiled in, so whoever runs it by hand sees
# its own leaks alone, without the suppressions' table; LSAN_OPTIONS still adds to them.
function(ordovane_display_leak_suppressions target)
  if(NOT ORDOVANE_SANITIZE)
    return()
  endif()
  file(READ ${ORDOVANE_DISPLAY_LEAKS} suppressions)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ORDOVANE_DISPLAY_LEAKS})
  set(source ${ORDOVANE_DISPLAY_LEAKS})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_leak_suppressions.cpp)
  file(CONFIGURE OUTPUT ${out} @ONLY CONTENT [[
// Generated from @source@ by cmake/sanitizers.cmake.
#include <sanitizer/lsan_interface.h>

extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

extern "C" const char* __lsan_default_suppressions() {
  return R"suppressions(@suppressions@)suppressions";
}
]])
  target_sources(${target} PRIVATE ${out})
endfunction()
