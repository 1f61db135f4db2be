#include "platform/start_at_login.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "common/files.h"

namespace ordovane::platform {
namespace {

// The Exec key's value: the path as one quoted argument. Inside the quotes '"', '`', '$' and '\'
// take a backslash; the value is then a desktop-entry string, in which a backslash is written
// twice; '%' would start a field code and is written twice too.
Result<std::string> exec_value(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  if (std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail("the executable's path holds a control character and cannot be started from an autostart entry");
  }
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// True when the "[Desktop Entry]" group says Hidden=true: the session then treats the entry as
// removed (how a user's settings panel turns an entry off without deleting it).
bool hidden(std::string_view text) {
  bool in_entry = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry || !line.starts_with("Hidden")) continue;
    std::string_view rest = line.substr(6);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    if (rest == "true") return true;
  }
  return false;
}

class XdgAutostart final : public StartAtLogin {
 public:
  explicit XdgAutostart(StartAtLoginSettings settings) : settings_(std::move(settings)) {}

  Result<void> enable() override {
    if (auto ok = has_folder(); !ok) return ok;
    if (!settings_.executable.is_absolute()) {
      return fail(fmt::format("start at login needs the executable's absolute path, not `{}`", settings_.executable.string()));
    }
    auto exec = exec_value(settings_.executable);
    if (!exec) return fail(exec.error());
    if (auto made = files::create_private_dirs(folder()); !made) return fail(fmt::format("start at login: {}", made.error()));
    const std::string entry = fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment=Starts {} at login\n"
        "Exec={}\n"
        "Terminal=false\n"
        "StartupNotify=false\n",
        settings_.display_name, settings_.display_name, *exec);
    if (auto written = files::write_atomic(path(), entry, 0644); !written) {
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
    if (!ec && std::filesystem::is_directory(folder())) (void)files::sync_dir(folder());
    return {};
  }

  Result<bool> is_enabled() override {
    if (auto ok = has_folder(); !ok) return fail(ok.error());
    std::error_code ec;
    if (!std::filesystem::exists(path(), ec)) {
      if (ec) return fail(fmt::format("start at login: cannot read {}: {}", path().string(), ec.message()));
      return false;
    }
    auto text = files::read_all(path());
    if (!text) return fail(fmt::format("start at login: {}", text.error()));
    return !hidden(*text);
  }

 private:
  Result<void> has_folder() const {
    if (!settings_.config_home) return fail("start at login: no config folder (neither XDG_CONFIG_HOME nor HOME is set)");
    return {};
  }
  std::filesystem::path folder() const { return *settings_.config_home / "autostart"; }
  std::filesystem::path path() const { return folder() / (settings_.entry_name + ".desktop"); }

  StartAtLoginSettings settings_;
};

}  // namespace

std::shared_ptr<StartAtLogin> make_start_at_login(StartAtLoginSettings settings) {
  return std::make_shared<XdgAutostart>(std::move(settings));
}

}  // namespace ordovane::platform
