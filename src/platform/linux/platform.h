// The Linux stand-ins of the main program's platform layer. Privacy permissions live in the shared
// permission state file (common/permission_state.h), named by the environment at every call, so a
// test or the capture program's stand-in may change it at any time. The per-user folders follow the
// XDG base-directory rules. Only `system_platform()` and the tests of these stand-ins name them.
// Both are free of state of their own; safe from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/permissions.h"
#include "platform/places.h"

namespace ordovane::platform {

class LinuxPermissions final : public Permissions {
 public:
  bool screen_capture_granted() override;
  bool accessibility_trusted() override;
  Access input_monitoring_access() override;
  // The system's prompt, played by the file: "undetermined" becomes "granted"; a decided state
  // stays as it is. A file that cannot be used is left alone, and the request grants nothing.
  bool request_screen_capture() override;
  bool request_accessibility() override;
  bool request_input_monitoring() override;
};

// A base folder by the XDG rules: the variable's value when it is an absolute path (a relative or
// empty one is ignored), else `under_home` below a non-empty HOME; none when neither serves.
std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& xdg_value,
                                              const std::optional<std::string>& home, std::string_view under_home);

class LinuxPlaces final : public Places {
 public:
  // An environment variable's value, or none when it is unset.
  using Environment = std::function<std::optional<std::string>(const char* name)>;

  // Reads the process environment at every call; tests pass their own.
  LinuxPlaces();
  explicit LinuxPlaces(Environment environment) : environment_(std::move(environment)) {}

  Result<std::filesystem::path> executable_path() override;
  // $XDG_DATA_HOME, else ~/.local/share.
  std::optional<std::filesystem::path> data_home() override;
  // $XDG_CONFIG_HOME, else ~/.config.
  std::optional<std::filesystem::path> config_home() override;

 private:
  Environment environment_;
};

}  // namespace ordovane::platform
