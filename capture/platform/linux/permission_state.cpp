#include "capture/platform/linux/permission_state.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "common/log.h"

namespace vistrel::sim::permission_state {
namespace {

namespace json = ordovane::json;
using ordovane::fail;
using ordovane::Result;

bool missing(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  return status.type() == std::filesystem::file_type::not_found;
}

// The file's object, or none when there is no file; an error text when it cannot be used.
Result<std::optional<json::Value>> load(const std::filesystem::path& path) {
  if (missing(path)) return std::optional<json::Value>{};
  auto text = ordovane::files::read_all(path);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  if (!value->is_object()) return fail(json::Reader::type_error(*value, "a map"));
  return std::optional<json::Value>{std::move(*value)};
}

}  // namespace

std::optional<std::filesystem::path> default_path() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "ordovane-ai" / "permissions.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".config" / "ordovane-ai" / "permissions.json";
  }
  return std::nullopt;
}

PermissionState read(const std::optional<std::filesystem::path>& path, std::string_view key) {
  if (!path) return PermissionState::granted;
  auto file = load(*path);
  if (!file) {
    ordovane::log::linef("permission state {}: {}", path->string(), file.error());
    return PermissionState::denied;
  }
  if (!*file) return PermissionState::granted;
  auto it = (*file)->find(key);
  if (it == (*file)->end() || it->is_null()) return PermissionState::granted;
  if (it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    if (word == "granted") return PermissionState::granted;
    if (word == "denied") return PermissionState::denied;
    if (word == "undetermined") return PermissionState::undetermined;
  }
  ordovane::log::linef("permission state {}: {} is {}, not granted, denied or undetermined", path->string(), key,
                       json::dump(*it));
  return PermissionState::denied;
}

Result<void> request(const std::optional<std::filesystem::path>& path, std::string_view key) {
  if (!path) return {};
  auto file = load(*path);
  if (!file) return fail(fmt::format("permission state {}: {}", path->string(), file.error()));
  if (!*file) return {};
  json::Value& state = **file;
  auto it = state.find(key);
  if (it == state.end() || *it != "undetermined") return {};
  *it = "granted";
  if (auto written = ordovane::files::write_atomic(*path, json::dump(state) + "\n"); !written) {
    return fail(fmt::format("permission state {}: {}", path->string(), written.error()));
  }
  return {};
}

}  // namespace vistrel::sim::permission_state
