# Warnings for our own targets; -Werror when the build runs under CI.
add_library(ordovane_warnings INTERFACE)
# Designated initialisers that leave trailing members at their defaults are intended here.
target_compile_options(ordovane_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
if(DEFINED ENV{CI})
  target_compile_options(ordovane_warnings INTERFACE -Werror)
endif()
