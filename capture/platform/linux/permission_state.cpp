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
Result<std::optional<json::Value>> load_object(const std::filesystem::path& path) {
  if (missing(path)) return std::optional<json::Value>{};
  auto text = ordovane::files::read_all(path);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(fmt::format("invalid permission state in {}: {}", path.string(), value.error()));
  json::Reader r(*value);
  r.optional(kAccessibility, read_state);
  r.optional(kScreenRecording, read_state);
  r.optional(kInputMonitoring, read_state);
  if (auto done = r.finish(); !done) {
    return fail(fmt::format("invalid permission state in {}: {}", path.string(), done.error()));
  }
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

Result<States> load(const std::optional<std::filesystem::path>& path) {
  if (!path) return States{};
  auto file = load_object(*path);
  if (!file) return fail(file.error());
  States states;
  if (!*file) return states;
  json::Reader r(**file);
  states.accessibility = r.optional(kAccessibility, read_state).value_or(PermissionState::granted);
  states.screen_recording = r.optional(kScreenRecording, read_state).value_or(PermissionState::granted);
  states.input_monitoring = r.optional(kInputMonitoring, read_state).value_or(PermissionState::granted);
  return states;
}

States current(const std::optional<std::filesystem::path>& path) {
  auto states = load(path);
  if (states) return *states;
  ordovane::log::linef("permission state unreadable, nothing granted: {}", states.error());
  return {PermissionState::undetermined, PermissionState::undetermined, PermissionState::undetermined};
}

Result<void> request(const std::optional<std::filesystem::path>& path, std::string_view key) {
  if (!path) return {};
  auto file = load_object(*path);
  if (!file) return fail(file.error());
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

Result<PermissionState> read_state(const json::Value& v) {
  auto word = json::as_text(v);
  if (!word) return fail(word.error());
  if (*word == "granted") return PermissionState::granted;
  if (*word == "denied") return PermissionState::denied;
  if (*word == "undetermined") return PermissionState::undetermined;
  return fail(fmt::format("unknown permission state `{}`, expected `granted`, `denied` or `undetermined`", *word));
}

int64_t hid_access(PermissionState state) {
  switch (state) {
    case PermissionState::granted:
      return platform::kHidAccessGranted;
    case PermissionState::denied:
      return platform::kHidAccessDenied;
    case PermissionState::undetermined:
      return platform::kHidAccessUnknown;
  }
  return platform::kHidAccessUnknown;
}

}  // namespace vistrel::sim::permission_state
