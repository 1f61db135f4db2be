// `guard::log_throws`: runs a piece of work whose throw must not take its caller down with it and
// turns the throw into one line on standard error. Every long-lived thread's body (or each round of
// its loop, where the loop must go on) and every handler the main loop calls go through it, in both
// programs. Safe from any thread.
#pragma once

#include <string_view>
#include <utility>

namespace ordovane::guard {

// Writes "{what}: {reason}" for the exception being handled, "{what}: unknown exception" for one
// that is not a std::exception. REQUIRES: called inside a catch handler.
void log_current_exception(std::string_view what) noexcept;

// Runs `work()`; true when it returned, false when it threw and the throw was written as one line
// ("{what}: {reason}"). `what` names the work as the line should read, e.g. "trace: upload worker".
template <class F>
bool log_throws(std::string_view what, F&& work) noexcept {
  try {
    std::forward<F>(work)();
    return true;
  } catch (...) {
    log_current_exception(what);
    return false;
  }
}

}  // namespace ordovane::guard
