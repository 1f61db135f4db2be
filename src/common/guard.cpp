#include "common/guard.h"

#include <exception>

#include "common/log.h"

namespace ordovane::guard {

void log_current_exception(std::string_view what) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    log::linef("{}: {}", what, e.what());
  } catch (...) {
    log::linef("{}: unknown exception", what);
  }
}

}  // namespace ordovane::guard
