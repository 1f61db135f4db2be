// The permission state file both programs share on Linux, in place of the system's privacy
// settings: "$XDG_CONFIG_HOME/ordovane-ai/permissions.json" (default "~/.config/…"), an object with
// "screenRecording", "accessibility" and "inputMonitoring", each "granted", "denied" or
// "undetermined". A missing file or key is granted; a request turns "undetermined" into "granted".
// Tests write the file. Stateless; every call reads the file afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "capture/platform/linux/scenario.h"
#include "common/result.h"

namespace vistrel::sim::permission_state {

inline constexpr std::string_view kAccessibility = "accessibility";
inline constexpr std::string_view kScreenRecording = "screenRecording";
inline constexpr std::string_view kInputMonitoring = "inputMonitoring";

// The file's place from the environment; none when neither XDG_CONFIG_HOME nor HOME gives one.
std::optional<std::filesystem::path> default_path();

// The state of one key. A file that cannot be read or is not a JSON object, and a value that is
// not one of the three words, count as denied (with one line on standard error): a broken file
// must not grant what it may have meant to refuse.
PermissionState read(const std::optional<std::filesystem::path>& path, std::string_view key);

// Turns the key's "undetermined" into "granted", keeping the rest of the file; anything else is
// left as it is.
ordovane::Result<void> request(const std::optional<std::filesystem::path>& path, std::string_view key);

}  // namespace vistrel::sim::permission_state
