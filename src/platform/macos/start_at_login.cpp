#include "platform/start_at_login.h"

#include <fmt/format.h>

#include <system_error>

#include "common/files.h"

namespace ordovane::platform {
namespace {

// Text inside a property list's <string> element.
std::string xml_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// A per-user launch agent: launchd starts the program when the user logs in ("RunAtLoad").
class LaunchAgent final : public StartAtLogin {
 public:
  explicit LaunchAgent(StartAtLoginSettings settings) : settings_(std::move(settings)) {}

  Result<void> enable() override {
    if (auto ok = has_folder(); !ok) return ok;
    if (!settings_.executable.is_absolute()) {
      return fail(fmt::format("start at login needs the executable's absolute path, not `{}`", settings_.executable.string()));
    }
    if (auto made = files::create_private_dirs(folder()); !made) return fail(fmt::format("start at login: {}", made.error()));
    const std::string plist = fmt::format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n",
        xml_text(settings_.entry_name), xml_text(settings_.executable.string()));
    if (auto written = files::write_atomic(path(), plist, 0644); !written) {
      return fail(fmt::format("start at login: {}", written.error()));
    }
    return {};
  }

  Result<void> disable() override {
    if (auto ok = has_folder(); !ok) return ok;
    std::error_code ec;
    if (!std::filesystem::remove(path(), ec) && ec) {
      return fail(fmt::format("start at login: cannot remove {}: {}", path().string(), ec.message()));
    }
    return {};
  }

  Result<bool> is_enabled() override {
    if (auto ok = has_folder(); !ok) return fail(ok.error());
    std::error_code ec;
    const bool exists = std::filesystem::exists(path(), ec);
    if (ec) return fail(fmt::format("start at login: cannot read {}: {}", path().string(), ec.message()));
    return exists;
  }

 private:
  Result<void> has_folder() const {
    if (!settings_.config_home) return fail("start at login: no home folder (HOME is not set)");
    return {};
  }
  std::filesystem::path folder() const { return *settings_.config_home / "LaunchAgents"; }
  std::filesystem::path path() const { return folder() / (settings_.entry_name + ".plist"); }

  StartAtLoginSettings settings_;
};

}  // namespace

std::shared_ptr<StartAtLogin> make_start_at_login(StartAtLoginSettings settings) {
  return std::make_shared<LaunchAgent>(std::move(settings));
}

}  // namespace ordovane::platform
