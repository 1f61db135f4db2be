// Start at login: whether the desktop session starts the main program when the user logs in. On
// Linux an XDG autostart entry under the XDG config folder; the framework's autostart plug-in
// answers the page's three commands with it. Each call reads or writes the entry afresh, so the
// answer is what the session will do; safe from any thread (writes are whole-file renames).
#pragma once

#include <filesystem>
#include <memory>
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
  // The XDG config folder ($XDG_CONFIG_HOME, else ~/.config); the entry goes to its "autostart".
  std::filesystem::path config_home;
  // Started at login; must be absolute.
  std::filesystem::path executable;
  // The entry's file name without ".desktop", and the name the session shows.
  std::string entry_name;
  std::string display_name;
};

std::shared_ptr<StartAtLogin> make_start_at_login(StartAtLoginSettings settings);

}  // namespace ordovane::platform
