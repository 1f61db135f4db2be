// The permission state file that stands in for the system's privacy settings on Linux, kept once
// for both programs: the main program's permission stand-in and the capture program's stand-in read
// it at every check, their requests write it, and tests prepare it.
//
//   $XDG_CONFIG_HOME/ordovane-ai/permissions.json   (or $HOME/.config/ordovane-ai/permissions.json)
//   {"screenRecording":"granted","accessibility":"denied","inputMonitoring":"undetermined"}
//
// Each key is optional: a missing key, `null` or a missing file means "granted". Unknown keys are
// skipped. Any other value, or a file that is not one JSON object, refuses the whole file; a file
// that cannot be used grants nothing. A request turns "undetermined" into "granted".
// Plain functions without shared state; every call reads the file afresh. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace ordovane::permission_state {

inline constexpr std::string_view kFolderName = "ordovane-ai";
inline constexpr std::string_view kFileName = "permissions.json";

inline constexpr std::string_view kScreenRecordingKey = "screenRecording";
inline constexpr std::string_view kAccessibilityKey = "accessibility";
inline constexpr std::string_view kInputMonitoringKey = "inputMonitoring";

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUndetermined = "undetermined";

enum class State { granted, denied, undetermined };

enum class Permission { screen_recording, accessibility, input_monitoring };

struct States {
  State screen_recording = State::granted;
  State accessibility = State::granted;
  State input_monitoring = State::granted;

  State of(Permission permission) const;
  bool operator==(const States&) const = default;
};

// What a file that cannot be used stands for: nothing granted, nothing refused for good.
inline constexpr States kUnusable{State::undetermined, State::undetermined, State::undetermined};

std::string_view state_name(State state);
std::string_view key_name(Permission permission);

// One state word of the file (or of a scenario that sets states the same way).
Result<State> read_state(const json::Value& value);

// The file's place from the two variables' values: an absolute XDG_CONFIG_HOME wins (a relative or
// empty one is ignored, as the base-directory rules say), else ".config" under a non-empty HOME;
// none when neither serves.
std::optional<std::filesystem::path> file_path(const std::optional<std::string>& xdg_config_home,
                                               const std::optional<std::string>& home);
// The same from the process environment.
std::optional<std::filesystem::path> file_path();

// The file's text read strictly (see above).
Result<States> parse(std::string_view text);
// Reads the file; a missing file (or no path at all) is every permission granted.
Result<States> load(const std::optional<std::filesystem::path>& path);
// The states now: `load`, or `kUnusable` with one line on standard error saying why.
States current(const std::optional<std::filesystem::path>& path) noexcept;

// Compact JSON with all three keys, in the order above.
std::string to_json_text(const States& states);
// Writes the file whole (never seen half-written), creating its folders owner-only.
Result<void> save(const std::filesystem::path& path, const States& states);

// Turns the permission's "undetermined" into "granted" and keeps the rest of the file, unknown keys
// included. Without a file (or a path) everything is granted already and nothing is written; a file
// that cannot be used is left as it is and its fault returned.
Result<void> request(const std::optional<std::filesystem::path>& path, Permission permission);

}  // namespace ordovane::permission_state
