// Start at login: whether the desktop session starts the main program when the user logs in. On
// Linux an XDG autostart entry under the XDG config folder, on macOS a per-user launch agent; the
// framework's autostart plug-in answers the page's three commands with it. Each call reads or writes
// the entry afresh, so the answer is what the session will do; safe from any thread (writes are
// whole-file renames).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"

namespace ordovane::platform {

class StartAtLogin {
 public:
  virtual ~StartAtLogin() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

struct StartAtLoginSettings {
  // The folder the entry goes under: on Linux the XDG config folder ($XDG_CONFIG_HOME, else
  // ~/.config; the entry in its "autostart"), on macOS ~/Library (in its "LaunchAgents"). None when
  // the environment names no home: every call then fails with a text.
  std::optional<std::filesystem::path> config_home;
  // Started at login; must be absolute.
  std::filesystem::path executable;
  // The entry's file name without its extension (on macOS also the launch agent's label), and the
  // name the session shows.
  std::string entry_name;
  std::string display_name;
};

std::shared_ptr<StartAtLogin> make_start_at_login(StartAtLoginSettings settings);

}  // namespace ordovane::platform
