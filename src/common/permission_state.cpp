#include "common/permission_state.h"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/guard.h"
#include "common/log.h"

namespace ordovane::permission_state {
namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool missing(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::status(path, ec).type() == std::filesystem::file_type::not_found;
}

struct Checked {
  json::Value object;
  States states;
};

// The text as one object whose three keys, when present, hold a state word.
Result<Checked> check(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(std::move(value.error()));
  json::Reader r(*value);
  States states;
  states.screen_recording = r.optional(kScreenRecordingKey, read_state).value_or(State::granted);
  states.accessibility = r.optional(kAccessibilityKey, read_state).value_or(State::granted);
  states.input_monitoring = r.optional(kInputMonitoringKey, read_state).value_or(State::granted);
  if (auto done = r.finish(); !done) return fail(std::move(done.error()));
  return Checked{std::move(*value), states};
}

// The file checked, or none when there is none.
Result<std::optional<Checked>> read_file(const std::filesystem::path& path) {
  if (missing(path)) return std::optional<Checked>{};
  auto text = files::read_all(path);
  if (!text) return fail(std::move(text.error()));
  auto checked = check(*text);
  if (!checked) return fail(fmt::format("invalid permission state in {}: {}", path.string(), checked.error()));
  return std::optional<Checked>{std::move(*checked)};
}

}  // namespace

State States::of(Permission permission) const {
  switch (permission) {
    case Permission::screen_recording:
      return screen_recording;
    case Permission::accessibility:
      return accessibility;
    case Permission::input_monitoring:
      break;
  }
  return input_monitoring;
}

std::string_view state_name(State state) {
  switch (state) {
    case State::granted:
      return kGranted;
    case State::denied:
      return kDenied;
    case State::undetermined:
      break;
  }
  return kUndetermined;
}

std::string_view key_name(Permission permission) {
  switch (permission) {
    case Permission::screen_recording:
      return kScreenRecordingKey;
    case Permission::accessibility:
      return kAccessibilityKey;
    case Permission::input_monitoring:
      break;
  }
  return kInputMonitoringKey;
}

Result<State> read_state(const json::Value& value) {
  auto word = json::as_text(value);
  if (!word) return fail(std::move(word.error()));
  if (*word == kGranted) return State::granted;
  if (*word == kDenied) return State::denied;
  if (*word == kUndetermined) return State::undetermined;
  return fail(fmt::format("unknown permission state `{}`, expected `{}`, `{}` or `{}`", *word, kGranted, kDenied,
                          kUndetermined));
}

std::optional<std::filesystem::path> file_path(const std::optional<std::string>& xdg_config_home,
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

std::optional<std::filesystem::path> file_path() { return file_path(env("XDG_CONFIG_HOME"), env("HOME")); }

Result<States> parse(std::string_view text) {
  auto checked = check(text);
  if (!checked) return fail(std::move(checked.error()));
  return checked->states;
}

Result<States> load(const std::optional<std::filesystem::path>& path) {
  if (!path) return States{};
  auto file = read_file(*path);
  if (!file) return fail(std::move(file.error()));
  if (!*file) return States{};
  return (*file)->states;
}

States current(const std::optional<std::filesystem::path>& path) noexcept {
  constexpr std::string_view kUnreadable = "permission state unreadable, nothing granted";
  States states = kUnusable;
  guard::log_throws(kUnreadable, [&] {
    auto loaded = load(path);
    if (loaded) {
      states = *loaded;
    } else {
      log::linef("{}: {}", kUnreadable, loaded.error());
    }
  });
  return states;
}

std::string to_json_text(const States& states) {
  json::Ordered out;
  out[std::string(kScreenRecordingKey)] = state_name(states.screen_recording);
  out[std::string(kAccessibilityKey)] = state_name(states.accessibility);
  out[std::string(kInputMonitoringKey)] = state_name(states.input_monitoring);
  return json::dump(out);
}

Result<void> save(const std::filesystem::path& path, const States& states) {
  if (auto made = files::create_private_dirs(path.parent_path()); !made) return made;
  return files::write_atomic(path, to_json_text(states));
}

Result<void> request(const std::optional<std::filesystem::path>& path, Permission permission) {
  if (!path) return {};
  auto file = read_file(*path);
  if (!file) return fail(std::move(file.error()));
  if (!*file || (*file)->states.of(permission) != State::undetermined) return {};
  json::Value& object = (*file)->object;
  object[std::string(key_name(permission))] = kGranted;
  if (auto written = files::write_atomic(*path, json::dump(object)); !written) {
    return fail(fmt::format("permission state {}: {}", path->string(), written.error()));
  }
  return {};
}

}  // namespace ordovane::permission_state
