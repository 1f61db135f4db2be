#include "platform/permission_state.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json.h"

namespace ordovane::platform::permission_state {
namespace {

Result<Access> read_access(const json::Value& value) {
  auto name = json::as_text(value);
  if (!name) return fail(std::move(name.error()));
  if (*name == kGranted) return Access::kGranted;
  if (*name == kDenied) return Access::kDenied;
  if (*name == kUndetermined) return Access::kUndetermined;
  return fail(fmt::format("unknown permission state `{}`, expected `{}`, `{}` or `{}`", *name, kGranted, kDenied,
                          kUndetermined));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string_view access_name(Access access) {
  switch (access) {
    case Access::kGranted:
      return kGranted;
    case Access::kDenied:
      return kDenied;
    case Access::kUndetermined:
      break;
  }
  return kUndetermined;
}

std::optional<std::filesystem::path> state_file_path(const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& home) {
  std::filesystem::path base;
  if (xdg_config_home && !xdg_config_home->empty() && xdg_config_home->front() == '/') {
    base = *xdg_config_home;
  } else if (home && !home->empty()) {
    base = std::filesystem::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / kFolderName / kFileName;
}

std::optional<std::filesystem::path> state_file_path() {
  return state_file_path(env("XDG_CONFIG_HOME"), env("HOME"));
}

Result<PermissionState> parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  json::Reader r(*value);
  PermissionState state;
  state.screen_recording = r.optional(kScreenRecordingKey, read_access).value_or(Access::kGranted);
  state.accessibility = r.optional(kAccessibilityKey, read_access).value_or(Access::kGranted);
  state.input_monitoring = r.optional(kInputMonitoringKey, read_access).value_or(Access::kGranted);
  if (auto done = r.finish(); !done) return fail(std::move(done.error()));
  return state;
}

Result<PermissionState> load(const std::optional<std::filesystem::path>& path) {
  if (!path) return PermissionState{};
  std::error_code ec;
  auto status = std::filesystem::status(*path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return PermissionState{};
  auto text = files::read_all(*path);
  if (!text) return fail(std::move(text.error()));
  auto state = parse(*text);
  if (!state) return fail(fmt::format("invalid permission state in {}: {}", path->string(), state.error()));
  return state;
}

std::string to_json_text(const PermissionState& state) {
  json::Ordered out;
  out[std::string(kScreenRecordingKey)] = access_name(state.screen_recording);
  out[std::string(kAccessibilityKey)] = access_name(state.accessibility);
  out[std::string(kInputMonitoringKey)] = access_name(state.input_monitoring);
  return json::dump(out);
}

Result<void> save(const std::filesystem::path& path, const PermissionState& state) {
  if (auto made = files::create_private_dirs(path.parent_path()); !made) return made;
  return files::write_atomic(path, to_json_text(state));
}

}  // namespace ordovane::platform::permission_state
