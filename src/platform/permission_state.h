// The permission state file of the Linux stand-in: the one place that says where it lives and what it
// holds. The main program's stand-in answers its permission checks from it, the capture program's
// stand-in reads the same file, requests and tests write it.
//
//   $XDG_CONFIG_HOME/ordovane-ai/permissions.json   (or $HOME/.config/ordovane-ai/permissions.json)
//   {"screenRecording":"granted","accessibility":"denied","inputMonitoring":"undetermined"}
//
// Each key is optional; a missing key, `null` or a missing file means "granted". Unknown keys are
// skipped. Any other value, or a file that is not one JSON object, is refused.
// Plain functions without shared state; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/permissions.h"

namespace ordovane::platform::permission_state {

inline constexpr std::string_view kFolderName = "ordovane-ai";
inline constexpr std::string_view kFileName = "permissions.json";

inline constexpr std::string_view kScreenRecordingKey = "screenRecording";
inline constexpr std::string_view kAccessibilityKey = "accessibility";
inline constexpr std::string_view kInputMonitoringKey = "inputMonitoring";

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kDenied = "denied";
inline constexpr std::string_view kUndetermined = "undetermined";

struct PermissionState {
  Access screen_recording = Access::kGranted;
  Access accessibility = Access::kGranted;
  Access input_monitoring = Access::kGranted;

  bool operator==(const PermissionState&) const = default;
};

// The file's place from the two variables' values: an absolute, non-empty XDG_CONFIG_HOME wins
// (relative values are ignored, as the XDG rules say), else ".config" under a non-empty HOME;
// nothing when neither serves.
std::optional<std::filesystem::path> state_file_path(const std::optional<std::string>& xdg_config_home,
                                                     const std::optional<std::string>& home);
// The same from the process environment.
std::optional<std::filesystem::path> state_file_path();

// The file's text read strictly (see above).
Result<PermissionState> parse(std::string_view text);
// Reads the file; a missing file (or no path at all) is every permission granted.
Result<PermissionState> load(const std::optional<std::filesystem::path>& path);

// Compact JSON with all three keys, in the order above.
std::string to_json_text(const PermissionState& state);
// Writes the file whole (never seen half-written), creating its folders owner-only.
Result<void> save(const std::filesystem::path& path, const PermissionState& state);

std::string_view access_name(Access access);

}  // namespace ordovane::platform::permission_state
