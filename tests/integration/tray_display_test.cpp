// The tray icon and the popover of the real program on a virtual display: Xvfb, a system tray
// (trayer) for the icon to dock in, and xdotool as the person's mouse. Skips unless this build has
// the program and its GTK display half.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "common/process.h"
#include "unit/test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;

#if defined(ORDOVANE_DESKTOP_PROGRAM) && defined(ORDOVANE_HAVE_GTK)
constexpr bool kBuilt = true;
const char* const kProgram = ORDOVANE_DESKTOP_PROGRAM;
#else
constexpr bool kBuilt = false;
const char* const kProgram = "";
#endif

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

class TrayDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kBuilt) GTEST_SKIP() << "ordovane-ai-desktop with the GTK backend is not built";
    display_ = fmt::format(":{}", 140 + ::getpid() % 500);
    env_ = {{"DISPLAY", display_}, {"HOME", home_.path().string()}, {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()}, {"GDK_BACKEND", "x11"}};
    xvfb_ = start("Xvfb", {display_, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
    ASSERT_TRUE(until([&] { return xdotool({"getdisplaygeometry"}).has_value(); })) << "no display";
    tray_ = start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24"});
    ASSERT_TRUE(until([&] { return xdotool({"search", "--class", "trayer"}).has_value(); })) << "no system tray";
  }

  std::optional<process::Child> start(const std::string& program, const std::vector<std::string>& args) {
    process::ChildOptions options;
    options.input_pipe = false;
    options.error_pipe = false;
    options.env = env_;
    auto child = process::Child::start(program, args, options);
    if (!child) {
      ADD_FAILURE() << program << ": " << child.error().text;
      return std::nullopt;
    }
    return std::move(*child);
  }

  // xdotool's output, or nothing when it failed (nothing found).
  std::optional<std::string> xdotool(const std::vector<std::string>& args) {
    process::Options options;
    options.env = env_;
    options.timeout = 10s;
    auto out = process::run("xdotool", args, options);
    if (!out || !out->success()) return std::nullopt;
    return out->out;
  }

  // Polls the display, which tells nobody when it has changed.
  bool until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return done();
  }

  std::optional<std::string> popover() {
    auto ids = xdotool({"search", "--onlyvisible", "--name", "^Ordovane AI$"});
    if (!ids || ids->empty()) return std::nullopt;
    return ids->substr(0, ids->find('\n'));
  }

  std::optional<Geometry> geometry(const std::string& window) {
    auto out = xdotool({"getwindowgeometry", "--shell", window});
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

  void click_tray() {
    auto ids = xdotool({"search", "--class", "trayer"});
    ASSERT_TRUE(ids);
    auto g = geometry(ids->substr(0, ids->find('\n')));
    ASSERT_TRUE(g);
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(g->x + g->width / 2), std::to_string(g->y + g->height / 2), "click", "1"}));
  }

  testing::TempDir home_;
  std::string display_;
  process::Env env_;
  std::optional<process::Child> xvfb_, tray_, program_;
};

TEST_F(TrayDisplayTest, TheIconDocksAndALeftClickHidesAndShowsThePopoverUnderIt) {
  program_ = start(kProgram, {});
  ASSERT_TRUE(program_);
  // Setup shows the popover centred.
  ASSERT_TRUE(until([&] { return popover().has_value(); })) << "the popover never showed";
  click_tray();
  ASSERT_TRUE(until([&] { return !popover().has_value(); })) << "a click did not hide the popover";
  click_tray();
  ASSERT_TRUE(until([&] { return popover().has_value(); })) << "a second click did not show it";
  auto g = geometry(*popover());
  ASSERT_TRUE(g);
  EXPECT_GE(g->x, 8);
  EXPECT_LE(g->y, 24 + 28 + 40);  // under the tray bar at the top of the screen
}

}  // namespace
}  // namespace ordovane
