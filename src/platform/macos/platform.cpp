#include "platform/platform.h"

#include <ApplicationServices/ApplicationServices.h>
#include <CoreGraphics/CoreGraphics.h>
#include <IOKit/hidsystem/IOHIDLib.h>
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace ordovane::platform {
namespace {

class MacPermissions final : public Permissions {
 public:
  bool screen_capture_granted() override { return platform::screen_capture_granted(); }
  bool accessibility_trusted() override { return platform::accessibility_trusted(); }
  Access input_monitoring_access() override { return platform::input_monitoring_access(); }

  bool request_screen_capture() override { return CGRequestScreenCaptureAccess(); }

  bool request_accessibility() override {
    const void* keys[] = {kAXTrustedCheckOptionPrompt};
    const void* values[] = {kCFBooleanTrue};
    CFDictionaryRef options = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFCopyStringDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks);
    const bool trusted = AXIsProcessTrustedWithOptions(options);
    if (options != nullptr) CFRelease(options);
    return trusted;
  }

  bool request_input_monitoring() override { return IOHIDRequestAccess(kIOHIDRequestTypeListenEvent); }
};

class MacPlaces final : public Places {
 public:
  Result<std::filesystem::path> executable_path() override {
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0) return fail("failed to resolve executable directory");
    path.resize(path.find('\0') == std::string::npos ? path.size() : path.find('\0'));
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec || !resolved.has_parent_path()) return fail("failed to resolve executable directory");
    return resolved;
  }
  // Both kinds of per-user file live in the user's Application Support folder.
  std::optional<std::filesystem::path> data_home() override { return application_support(); }
  std::optional<std::filesystem::path> config_home() override { return application_support(); }
  // The earlier version kept its trace episodes right in the home folder.
  std::optional<std::filesystem::path> legacy_home() override {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    return std::filesystem::path(home);
  }

 private:
  static std::optional<std::filesystem::path> application_support() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return std::nullopt;
    return std::filesystem::path(home) / "Library" / "Application Support";
  }
};

// A per-user launch agent under ~/Library/LaunchAgents for the executable this process was started
// from, read once here at start-up.
std::shared_ptr<StartAtLogin> login_agent(MacPlaces& places) {
  const char* home = std::getenv("HOME");
  std::optional<std::filesystem::path> library;
  if (home != nullptr && home[0] != '\0') library = std::filesystem::path(home) / "Library";
  auto dir = places.executable_dir();
  return make_start_at_login({library, dir ? *dir / "ordovane-ai-desktop" : std::filesystem::path(),
                              "cloud.kestova.ordovane-ai.desktop", "Ordovane AI"});
}

}  // namespace

Platform& system_platform() {
  struct Parts {
    MacPermissions permissions;
    ToolOpener opener{default_system_tools().opener};
    MacPlaces places;
    std::shared_ptr<StartAtLogin> start_at_login = login_agent(places);
    std::unique_ptr<SecretStore> secrets = make_secret_store();
    Platform platform{permissions, default_system_tools(), opener, places, *start_at_login, *secrets};
  };
  // Never destroyed: detached threads use the parts until the process ends.
  static Parts& parts = *new Parts;
  return parts.platform;
}

}  // namespace ordovane::platform
