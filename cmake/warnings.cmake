# Warnings for our own targets; -Werror when the build runs under CI.
add_library(ordovane_warnings INTERFACE)
target_compile_options(ordovane_warnings INTERFACE -Wall -Wextra)
if(DEFINED ENV{CI})
  target_compile_options(ordovane_warnings INTERFACE -Werror)
endif()
