// Result<T>: the value of a fallible operation or one human-readable error text. Used by every
// module of both programs; no exception crosses a module boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace ordovane {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
 public:
  using Base = std::expected<T, std::string>;
  using Base::Base;
  Result(Base other) : Base(std::move(other)) {}  // NOLINT: implicit on purpose
};

// `return fail("…")` from any function returning Result<T>.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace ordovane
