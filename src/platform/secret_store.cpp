#include "platform/secret_store.h"

#include "common/text.h"

namespace ordovane::platform {
namespace {

std::optional<std::string> name_problem(std::string_view what, std::string_view value) {
  if (value.empty()) return std::string(what) + " is empty";
  if (value.find('\0') != std::string_view::npos) return std::string(what) + " holds a NUL character";
  if (!text::is_valid_utf8(value)) return std::string(what) + " is not UTF-8";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> address_problem(std::string_view service, std::string_view account) {
  if (auto problem = name_problem("secret service name", service)) return problem;
  return name_problem("secret account name", account);
}

}  // namespace ordovane::platform
