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
