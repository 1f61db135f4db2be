// The permission state file both programs share on Linux, in place of the system's privacy
// settings: "$XDG_CONFIG_HOME/ordovane-ai/permissions.json" (default "~/.config/…"), an object with
// "screenRecording", "accessibility" and "inputMonitoring", each "granted", "denied" or
// "undetermined". A missing file or key is granted; a request turns "undetermined" into "granted".
// Tests write the file. Stateless; every call reads the file afresh.
#pragma once

#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>

#include "capture/platform/linux/scenario.h"
#include "capture/platform/permissions.h"
#include "common/json.h"
#include "common/result.h"

namespace vistrel::sim::permission_state {

inline constexpr std::string_view kAccessibility = "accessibility";
inline constexpr std::string_view kScreenRecording = "screenRecording";
inline constexpr std::string_view kInputMonitoring = "inputMonitoring";

// One state word of the file (or of a scenario): "granted", "denied" or "undetermined".
ordovane::Result<PermissionState> read_state(const ordovane::json::Value& value);

// The input-monitoring answer the system would give for a state.
int64_t hid_access(PermissionState state);

// The file's place from the environment; none when neither XDG_CONFIG_HOME nor HOME gives one.
std::optional<std::filesystem::path> default_path();

struct States {
  PermissionState accessibility = PermissionState::granted;
  PermissionState screen_recording = PermissionState::granted;
  PermissionState input_monitoring = PermissionState::granted;
  bool operator==(const States&) const = default;
};

// Reads the file strictly, as the main program does: unknown keys are skipped, `null` is a missing
// key, and any other value than the three words refuses the whole file, as does a file that is not
// one JSON object.
ordovane::Result<States> load(const std::optional<std::filesystem::path>& path);

// The states now. A file that cannot be used grants nothing: every permission reads as not yet
// determined (with one line on standard error), the same answer the main program gives.
States current(const std::optional<std::filesystem::path>& path);

// Turns the key's "undetermined" into "granted", keeping the rest of the file; anything else is
// left as it is. A file that cannot be used is not rewritten.
ordovane::Result<void> request(const std::optional<std::filesystem::path>& path, std::string_view key);

}  // namespace vistrel::sim::permission_state
