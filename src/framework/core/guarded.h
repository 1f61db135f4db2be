// `guarded`: runs a handler or a piece of work whose throw must not take its caller (the main
// loop, a detached thread) down with it; a throw becomes one line, "{what} failed: {reason}".
#pragma once

#include <exception>
#include <string_view>

#include "common/log.h"

namespace ordovane::framework {

template <class F>
void guarded(std::string_view what, F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    log::linef("{} failed: {}", what, e.what());
  } catch (...) {
    log::linef("{} failed", what);
  }
}

}  // namespace ordovane::framework
