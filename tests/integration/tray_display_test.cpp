// The real program on a virtual display of its own: Xvfb, a system tray (trayer, XEmbed) for the
// tray icon to dock in, at the top centre, the top right or the bottom right of the screen, and
// xdotool as the person's mouse. The program starts with a temporary home and no session bus, so
// the page shows the enrolment view. Screenshots of the screen go to the build's artifacts folder.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "integration/display_support.h"
#include "platform/linux/glib_owner.h"
#include "shell/app_context.h"
#include "unit/test_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using display_test::Geometry;
using display_test::read_text;
using namespace std::chrono_literals;

const char* const kProgram = ORDOVANE_DESKTOP_PROGRAM;
constexpr int kScreenWidth = 1920;
constexpr int kScreenHeight = 1080;

// The screen's pixels, 8-bit RGB rows from the top.
struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;

  const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }

  // The longest run of pixels, on any row inside `area`, that are all within 8 of `colour` in every
  // channel.
  int longest_run(const Geometry& area, uint32_t colour) const {
    const int r = (colour >> 16) & 0xff, g = (colour >> 8) & 0xff, b = colour & 0xff;
    auto near = [](int a, int b) { return a - b <= 8 && b - a <= 8; };
    int best = 0;
    for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y) {
      int run = 0;
      for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
        const uint8_t* p = at(x, y);
        run = near(p[0], r) && near(p[1], g) && near(p[2], b) ? run + 1 : 0;
        best = std::max(best, run);
      }
    }
    return best;
  }

  bool save(const fs::path& file) const {
    auto pixbuf = platform::glib::adopt(
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3, nullptr, nullptr));
    return gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr) != FALSE;
  }
};

// The test's X server, whose screen it can read.
class VirtualDisplay {
 public:
  VirtualDisplay() : server_(fmt::format("{}x{}x24", kScreenWidth, kScreenHeight)) {}
  ~VirtualDisplay() {
    if (x_ != nullptr) XCloseDisplay(x_);
  }
  const std::string& name() const { return server_.name(); }

  std::optional<Screenshot> screenshot() {
    if (x_ == nullptr) x_ = XOpenDisplay(name().c_str());
    if (x_ == nullptr) return std::nullopt;
    XImage* image = XGetImage(x_, DefaultRootWindow(x_), 0, 0, kScreenWidth, kScreenHeight, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Screenshot shot{kScreenWidth, kScreenHeight, std::vector<uint8_t>(size_t{kScreenWidth} * kScreenHeight * 3)};
    for (int y = 0; y < kScreenHeight; ++y) {
      for (int x = 0; x < kScreenWidth; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        uint8_t* p = &shot.rgb[(static_cast<size_t>(y) * kScreenWidth + x) * 3];
        p[0] = static_cast<uint8_t>((pixel & image->red_mask) >> 16);
        p[1] = static_cast<uint8_t>((pixel & image->green_mask) >> 8);
        p[2] = static_cast<uint8_t>(pixel & image->blue_mask);
      }
    }
    XDestroyImage(image);
    return shot;
  }

 private:
  display_test::VirtualDisplay server_;
  Display* x_ = nullptr;
};

// The process ids of the live children of `parent`.
std::set<pid_t> children(pid_t parent) {
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent) found.insert(std::atoi(stat.c_str()));
  }
  return found;
}

class TrayDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start";
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all);
    env_ = {{"DISPLAY", display_.name()},
            {"HOME", home_.path().string()},
            {"XDG_CONFIG_HOME", (home_ / "config").string()},
            {"XDG_DATA_HOME", (home_ / "data").string()},
            {"XDG_CACHE_HOME", (home_ / "cache").string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            // No session bus: nothing may start one for the program (it would outlive the test),
            // and with none the tray is the system tray's icon.
            {"DBUS_SESSION_BUS_ADDRESS", fmt::format("unix:path={}", (home_ / "no-bus").string())},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            // Nothing answers there: the program makes no request beyond this machine.
            {"KESTOVA_API_URL", "http://127.0.0.1:9"},
            // As a person starts it: no suppressions file named, so in a sanitizer build only
            // those compiled into the program keep the display libraries' leaks out of its report
            // and its exit status.
            {"LSAN_OPTIONS", ""}};
    tray_ = start("trayer", {"--edge", tray_edge(), "--align", tray_align(), "--widthtype", "request", "--height", "24",
                             "--SetDockType", "true", "--expand", "false"});
    ASSERT_TRUE(tray_);
    ASSERT_TRUE(testing::eventually([&] { return trayer().has_value(); })) << "no system tray";
    // The program's standard error goes to a file; `exec` keeps the process id.
    program_ = start("sh", {"-c", R"(exec "$0" 2>"$1")", kProgram, (home_ / "program.err").string()});
    ASSERT_TRUE(program_);
  }

  // Where the system tray sits: the screen's edge, and its place along it.
  virtual std::string tray_edge() const { return "top"; }
  virtual std::string tray_align() const { return "center"; }

  void TearDown() override {
    if (HasFailure()) {
      shoot("failure");
      std::cerr << "program's standard error:\n" << read_text(home_ / "program.err");
    }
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

  std::optional<std::string> xdotool(const std::vector<std::string>& args) { return display_test::xdotool(env_, args); }

  std::vector<std::string> windows(const std::vector<std::string>& search) {
    std::vector<std::string> args{"search"};
    args.insert(args.end(), search.begin(), search.end());
    std::vector<std::string> ids;
    if (auto out = xdotool(args)) {
      std::istringstream lines(*out);
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) ids.push_back(line);
      }
    }
    return ids;
  }

  std::optional<Geometry> geometry(const std::string& window) { return display_test::geometry(env_, window); }

  std::optional<Geometry> trayer() {
    for (const auto& id : windows({"--onlyvisible", "--class", "^trayer$"})) {
      if (auto g = geometry(id); g && g->height == 24) return g;
    }
    return std::nullopt;
  }

  // The visible windows of a search with their places.
  std::vector<Geometry> placed(const std::vector<std::string>& search) {
    std::vector<Geometry> found;
    for (const auto& id : windows(search)) {
      if (auto g = geometry(id)) found.push_back(*g);
    }
    return found;
  }

  // The popover: the program's window "Ordovane AI", 400 pixels wide (the page sets its height).
  std::optional<std::string> popover_window() {
    for (const auto& id : windows({"--onlyvisible", "--name", "^Ordovane AI$"})) {
      if (auto g = geometry(id); g && g->width == 400) return id;
    }
    return std::nullopt;
  }
  std::optional<Geometry> popover() {
    auto id = popover_window();
    return id ? geometry(*id) : std::nullopt;
  }

  // The tray icon: the window "Ordovane AI" that the system tray holds.
  std::optional<Geometry> icon() {
    auto bar = trayer();
    if (!bar) return std::nullopt;
    for (const auto& g : placed({"--onlyvisible", "--name", "^Ordovane AI$"})) {
      if (g.width > 0 && bar->contains(g)) return g;
    }
    return std::nullopt;
  }

  // The tray menu: a window of the program's that is neither of the two.
  std::optional<Geometry> menu() {
    for (const auto& g : placed({"--onlyvisible", "--classname", "^ordovane-ai-desktop$"})) {
      if (g.width > 50 && g.height > 50 && g.width != 400) return g;
    }
    return std::nullopt;
  }

  void click(const Geometry& at, int button) {
    ASSERT_TRUE(xdotool({"mousemove", std::to_string(at.x + at.width / 2), std::to_string(at.y + at.height / 2), "click",
                         std::to_string(button)}));
  }

  // What GLib's checks wrote to the program's standard error, a line each: the criticals and
  // warnings of GLib, GDK, GTK and the web engine ("(ordovane-ai-desktop:12): Gdk-CRITICAL **: …").
  std::string glib_complaints() {
    std::istringstream lines(read_text(home_ / "program.err"));
    std::string found;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("-CRITICAL **") != std::string::npos || line.find("-WARNING **") != std::string::npos) found += line + "\n";
    }
    return found;
  }

  // The screen, saved as <name>.png among the build's artifacts.
  std::optional<Screenshot> shoot(const std::string& name) {
    auto shot = display_.screenshot();
    if (!shot) return shot;
    fs::create_directories(ORDOVANE_ARTIFACTS_DIR);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_TRUE(shot->save(fs::path(ORDOVANE_ARTIFACTS_DIR) / fmt::format("tray_{}_{}.png", test, name)));
    return shot;
  }

  // The enrolment view's one primary button ("組織にログインして接続") spans the page's width less
  // its margins, drawn in the page's ink colour of the light or the dark scheme.
  static bool shows_enrolment(const Screenshot& shot, const Geometry& popover) {
    return shot.longest_run(popover, 0x171717) >= 300 || shot.longest_run(popover, 0xededed) >= 300;
  }

  // Waits for the page to have drawn its enrolment view into the shown popover.
  bool page_shows_enrolment() {
    return testing::eventually([&] {
      auto p = popover();
      auto shot = display_.screenshot();
      return p && shot && shows_enrolment(*shot, *p);
    });
  }

  VirtualDisplay display_;
  testing::TempDir home_;
  process::Env env_;
  std::optional<process::Child> tray_, program_;
};

TEST_F(TrayDisplayTest, TheIconDocksThePageShowsEnrolmentAndALeftClickHidesAndPlacesThePopoverUnderIt) {
  // Start-up docks the icon and shows the popover centred, with the embedded page in it.
  ASSERT_TRUE(testing::eventually([&] { return icon().has_value(); })) << "the icon never docked in the system tray";
  ASSERT_TRUE(testing::eventually([&] { return popover().has_value(); })) << "the popover never showed";
  // Centred as the configuration makes it, 400 × 520, before the page fits its height.
  const Geometry centred = *popover();
  EXPECT_EQ(centred.x, (kScreenWidth - 400) / 2);
  EXPECT_EQ(centred.y, (kScreenHeight - 520) / 2);
  EXPECT_TRUE(page_shows_enrolment()) << "the page's enrolment view never showed";
  shoot("start");

  const Geometry tray_icon = *icon();
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return !popover().has_value(); })) << "a click did not hide the popover";
  shoot("hidden");
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return popover().has_value(); })) << "a second click did not show it";
  // Under the icon: centred on its left edge, 28 pixels below its top.
  const Geometry placed = *popover();
  EXPECT_EQ(placed.x, std::max(tray_icon.x - 200, 8));
  EXPECT_EQ(placed.y, tray_icon.y + 28);
  auto shot = shoot("under_icon");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shows_enrolment(*shot, placed)) << "the page is not what it was";
  // The icon's window has the application's identifier for its class, which trays may sort by.
  EXPECT_TRUE(xdotool({"search", "--class", fmt::format("^{}$", app_context::kIdentifier)}).has_value());
  // Docking the icon, showing, hiding and placing the popover: none of it trips a check of GTK's.
  EXPECT_EQ(glib_complaints(), "");
}

// The popover inside the screen, 8 pixels from its right and bottom edges at the most.
bool on_screen(const Geometry& popover) {
  return popover.x >= 8 && popover.y >= 0 && popover.x + popover.width <= kScreenWidth - 8 &&
         popover.y + popover.height <= kScreenHeight - 8;
}

// A tray at the screen's right edge, as under the run script's.
class RightTrayDisplayTest : public TrayDisplayTest {
 protected:
  std::string tray_align() const override { return "right"; }
};

TEST_F(RightTrayDisplayTest, TheClickedPopoverStaysOnTheScreenAndMovesUpWhenItGrowsPastItsBottom) {
  ASSERT_TRUE(testing::eventually([&] { return icon().has_value() && popover().has_value(); }))
      << "start-up did not finish";
  ASSERT_TRUE(page_shows_enrolment()) << "the page's enrolment view never showed";
  const Geometry tray_icon = *icon();
  ASSERT_GT(tray_icon.x - 200 + 400, kScreenWidth - 8) << "the icon is not at the right edge";
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return !popover().has_value(); })) << "a click did not hide the popover";
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return popover().has_value(); })) << "a second click did not show it";
  // As far right as leaves the margin, 28 pixels below the icon's top.
  ASSERT_TRUE(testing::eventually([&] {
    auto p = popover();
    return p && p->x == kScreenWidth - 8 - 400 && p->y == tray_icon.y + 28;
  })) << "placed at " << popover()->x << "," << popover()->y;
  EXPECT_TRUE(on_screen(*popover()));
  shoot("right_edge");

  // Made taller than the room below its top (the page's fit resizes it the same way), it moves up
  // until its bottom is 8 pixels above the screen's; its x stays. GTK then gives it back the one
  // size the page asked for, so where it went is what shows the move.
  auto id = popover_window();
  ASSERT_TRUE(id);
  ASSERT_TRUE(xdotool({"windowsize", *id, "400", "1060"}));
  EXPECT_TRUE(testing::eventually([&] {
    auto p = popover();
    return p && p->y == kScreenHeight - 8 - 1060 && p->x == kScreenWidth - 8 - 400;
  })) << "at " << popover()->x << "," << popover()->y << " " << popover()->width << "x" << popover()->height;
  shoot("grown");
  EXPECT_EQ(glib_complaints(), "");
}

// A tray at the bottom right corner: the popover under the icon would be off the screen.
class BottomTrayDisplayTest : public TrayDisplayTest {
 protected:
  std::string tray_edge() const override { return "bottom"; }
  std::string tray_align() const override { return "right"; }
};

TEST_F(BottomTrayDisplayTest, TheClickedPopoverStaysOnTheScreen) {
  ASSERT_TRUE(testing::eventually([&] { return icon().has_value() && popover().has_value(); }))
      << "start-up did not finish";
  ASSERT_TRUE(page_shows_enrolment()) << "the page's enrolment view never showed";
  const Geometry tray_icon = *icon();
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return !popover().has_value(); })) << "a click did not hide the popover";
  click(tray_icon, 1);
  ASSERT_TRUE(testing::eventually([&] { return popover().has_value(); })) << "a second click did not show it";
  EXPECT_TRUE(testing::eventually([&] {
    auto p = popover();
    return p && p->x == kScreenWidth - 8 - 400 && p->y + p->height == kScreenHeight - 8;
  })) << "at " << popover()->x << "," << popover()->y << " " << popover()->width << "x" << popover()->height;
  auto shot = shoot("bottom_edge");
  ASSERT_TRUE(shot);
  EXPECT_TRUE(shows_enrolment(*shot, *popover()));
}

TEST_F(TrayDisplayTest, ARightClickOpensTheMenuWhoseQuitEndsTheProgramWithNothingLeftRunning) {
  ASSERT_TRUE(testing::eventually([&] { return icon().has_value() && popover().has_value(); }))
      << "start-up did not finish";
  ASSERT_TRUE(page_shows_enrolment()) << "the page's enrolment view never showed";
  const Geometry tray_icon = *icon();
  const Geometry shown = *popover();
  const std::set<pid_t> web_processes = children(program_->pid());
  EXPECT_FALSE(web_processes.empty()) << "the web view runs its page in processes of its own";

  click(tray_icon, 3);
  ASSERT_TRUE(testing::eventually([&] { return menu().has_value(); })) << "a right click opened no menu";
  const Geometry entries = *menu();
  EXPECT_GE(entries.y, tray_icon.y + tray_icon.height) << "the menu opens under the icon";
  shoot("menu");
  // The right button neither hides nor moves the popover.
  auto still = popover();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->x, shown.x);
  EXPECT_EQ(still->y, shown.y);

  // "Ordovane AI を終了" is the last entry.
  ASSERT_TRUE(xdotool({"mousemove", std::to_string(entries.x + entries.width / 2),
                       std::to_string(entries.y + entries.height - 14), "click", "1"}));
  // The exit's bounds: 8 s for the capture program, 10 s for its readers, 35 s for the uploads.
  ASSERT_TRUE(program_->wait_for(8s + 10s + 35s + 10s)) << "quit did not end the program";
  auto status = program_->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(process::describe_status(*status), "exit status: 0") << read_text(home_ / "program.err");
  EXPECT_EQ(read_text(home_ / "program.err").find("LeakSanitizer"), std::string::npos) << "a leak report at exit";
  EXPECT_TRUE(testing::eventually([&] {
    for (pid_t pid : web_processes) {
      if (::kill(pid, 0) == 0) return false;
    }
    return true;
  })) << "the web engine's processes outlived the program";
  EXPECT_TRUE(testing::eventually([&] { return !icon().has_value(); })) << "the icon stayed in the tray";
}

}  // namespace
}  // namespace ordovane
