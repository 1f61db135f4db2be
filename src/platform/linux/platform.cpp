#include "platform/linux/platform.h"

#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/guard.h"
#include "common/log.h"
#include "common/permission_state.h"
#include "common/process.h"
#include "platform/opener.h"
#include "platform/platform.h"

namespace ordovane::platform {
namespace {

namespace ps = permission_state;

// The prompt's "allow": the file's request. A fault leaves the file as it is and grants nothing.
void grant_if_undetermined(ps::Permission permission) {
  constexpr std::string_view kNotRecorded = "permission request not recorded";
  guard::log_throws(kNotRecorded, [&] {
    if (auto granted = ps::request(ps::file_path(), permission); !granted) {
      log::linef("{}: {}", kNotRecorded, granted.error());
    }
  });
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

bool LinuxPermissions::screen_capture_granted() { return platform::screen_capture_granted(); }
bool LinuxPermissions::accessibility_trusted() { return platform::accessibility_trusted(); }
Access LinuxPermissions::input_monitoring_access() { return platform::input_monitoring_access(); }

bool LinuxPermissions::request_screen_capture() {
  grant_if_undetermined(ps::Permission::screen_recording);
  return screen_capture_granted();
}

bool LinuxPermissions::request_accessibility() {
  grant_if_undetermined(ps::Permission::accessibility);
  return accessibility_trusted();
}

bool LinuxPermissions::request_input_monitoring() {
  grant_if_undetermined(ps::Permission::input_monitoring);
  return input_monitoring_access() == Access::kGranted;
}

std::optional<std::filesystem::path> xdg_base(const std::optional<std::string>& xdg_value,
                                              const std::optional<std::string>& home, std::string_view under_home) {
  if (xdg_value && xdg_value->starts_with('/')) return std::filesystem::path(*xdg_value);
  if (home && !home->empty()) return std::filesystem::path(*home) / under_home;
  return std::nullopt;
}

LinuxPlaces::LinuxPlaces() : environment_(process_environment) {}

Result<std::filesystem::path> LinuxPlaces::executable_path() { return process::executable_path(); }

std::optional<std::filesystem::path> LinuxPlaces::data_home() {
  return xdg_base(environment_("XDG_DATA_HOME"), environment_("HOME"), ".local/share");
}

std::optional<std::filesystem::path> LinuxPlaces::config_home() {
  return xdg_base(environment_("XDG_CONFIG_HOME"), environment_("HOME"), ".config");
}

namespace {

// The autostart entry starts the executable this process was started from, read once here at
// start-up (an installed update may replace the file later). Without it the entry cannot be
// written, and enabling fails with a text.
std::shared_ptr<StartAtLogin> login_entry(LinuxPlaces& places) {
  auto exe = places.executable_path();
  return make_start_at_login({places.config_home(), exe ? *exe : std::filesystem::path(), "ordovane-ai-desktop", "Ordovane AI"});
}

}  // namespace

Platform& system_platform() {
  struct Parts {
    LinuxPermissions permissions;
    ToolOpener opener{default_system_tools().opener};
    LinuxPlaces places;
    std::shared_ptr<StartAtLogin> start_at_login = login_entry(places);
    std::unique_ptr<SecretStore> secrets = make_secret_store();
    Platform platform{permissions, default_system_tools(), opener, places, *start_at_login, *secrets};
  };
  // Never destroyed: detached threads use the parts until the process ends.
  static Parts& parts = *new Parts;
  return parts.platform;
}

}  // namespace ordovane::platform
