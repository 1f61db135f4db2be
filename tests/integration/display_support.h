// What the tests of whole programs on a display share: an X server of the test's own, xdotool, and
// watching processes and the screen, which tell nobody when they have changed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/process.h"

namespace ordovane::display_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The process id of a child of `parent` whose command name is `name`; 0 when there is none.
inline pid_t child_named(pid_t parent, std::string_view name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::string_view(stat).substr(open + 1, close - open - 1) != name) continue;
    // ") S <ppid> …"
    if (std::atoi(stat.c_str() + close + 4) == parent) return std::atoi(stat.c_str());
  }
  return 0;
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(const Geometry& o) const {
    return o.x >= x && o.y >= y && o.x + o.width <= x + width && o.y + o.height <= y + height;
  }
};

// xdotool's output, or nothing when it failed (nothing found).
inline std::optional<std::string> xdotool(const std::vector<std::pair<std::string, std::string>>& env,
                                          const std::vector<std::string>& args) {
  process::Options options;
  options.env = env;
  options.timeout = std::chrono::seconds(10);
  auto out = process::run("xdotool", args, options);
  if (!out || !out->success()) return std::nullopt;
  return out->out;
}

// A window's place and size, from `xdotool getwindowgeometry --shell`.
inline std::optional<Geometry> geometry(const std::vector<std::pair<std::string, std::string>>& env,
                                        const std::string& window) {
  auto out = xdotool(env, {"getwindowgeometry", "--shell", window});
  if (!out) return std::nullopt;
  Geometry g;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const auto key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value;
    if (key == "Y") g.y = value;
    if (key == "WIDTH") g.width = value;
    if (key == "HEIGHT") g.height = value;
  }
  return g;
}

// An X server of its own for one test, on the first free display, which it names itself; killed
// and reaped when the object goes. `name()` is empty when it did not start.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& screen = "1280x800x24") {
    process::ChildOptions options;
    options.input_pipe = false;
    options.error_pipe = false;
    auto started = process::Child::start("Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, options);
    if (!started) return;
    server_.emplace(std::move(*started));
    std::string number;
    pollfd ready{server_->out().get(), POLLIN, 0};
    while (number.find('\n') == std::string::npos && ::poll(&ready, 1, 20000) == 1) {
      char buffer[16];
      const ssize_t got = ::read(server_->out().get(), buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<size_t>(got));
    }
    if (number.find('\n') != std::string::npos) name_ = ":" + number.substr(0, number.find('\n'));
  }
  const std::string& name() const { return name_; }

 private:
  std::optional<process::Child> server_;
  std::string name_;
};

}  // namespace ordovane::display_test
