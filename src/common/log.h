// One line on standard error per survived failure, written with a single write(2) so lines of
// different threads never interleave. No log file, no levels. Never pass a token, key or secret.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace ordovane::log {

// Writes `line` and a line feed in one write(2).
void line(std::string_view text) noexcept;

template <class... Args>
void linef(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    line(fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    line("log: message could not be formatted");
  }
}

}  // namespace ordovane::log
