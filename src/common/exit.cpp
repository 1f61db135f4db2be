#include "common/exit.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace ordovane::program_exit {

void finish(int code) noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
  } catch (...) {
    // A stream that throws on a failed flush has nowhere to report it; the exit goes on.
  }
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // `exit()` would have run the leak check; sanitized builds keep it.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace ordovane::program_exit
