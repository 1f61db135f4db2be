#include "shell/tray.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "fakes/fake_backend.h"
#include "shell/app_context.h"

namespace ordovane {
namespace {

using framework::ButtonState;
using framework::MouseButton;
using framework::TrayEvent;
using framework::TrayEventKind;
using framework::WindowEvent;
using framework::WindowEventKind;
using Calls = std::vector<std::string>;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TrayEvent left_release(int32_t x, int32_t y) {
  TrayEvent e;
  e.rect.position = {x, y};
  e.rect.size = {36, 24};
  e.pointer = {x + 10, y + 10};
  return e;
}

class TrayTest : public ::testing::Test {
 protected:
  // The application over the fake backend, with or without the popover.
  std::shared_ptr<framework::App> build(bool with_window = true, bool with_setup = false) {
    auto context = app_context::build();
    if (!with_window) context.windows.clear();
    framework::Builder builder;
    if (with_setup) builder.setup(shell::setup_hook(deps()));
    auto app = framework::App::build(std::move(builder), std::move(context), backend_);
    if (!app) throw std::runtime_error(app.error());
    return *app;
  }

  shell::TrayDeps deps() {
    shell::TrayDeps d;
    d.device_connected = [this] { return connected_; };
    d.stop_recorder = [this]() -> Result<bool> {
      // Anything already asked of the loop (an exit request) runs now, so its record would come
      // first if the exit had been asked before the recorder stopped.
      backend_->fake_loop().drain();
      log_.push_back("stop");
      if (stop_fails_) return fail("reader still running");
      return true;
    };
    d.start_updates = [this](framework::App&) -> Result<void> {
      log_.push_back(backend_->tray ? "updates after tray" : "updates before tray");
      return {};
    };
    return d;
  }

  fakes::FakeWindow& popover() { return *backend_->window("main"); }
  void menu(std::string_view id) { backend_->tray->on_menu(id); }
  void click(const TrayEvent& e) { backend_->tray->on_event(e); }

  std::shared_ptr<fakes::FakeBackend> backend_ = std::make_shared<fakes::FakeBackend>();
  fakes::FakeLoop& loop_ = backend_->fake_loop();
  Calls log_;
  bool connected_ = true;
  bool stop_fails_ = false;
};

TEST(TrayIcon, IsA36By36BlackTemplateShapeInTheAlphaChannelInsideAClearBorder) {
  const auto& px = shell::tray_icon_rgba();
  ASSERT_EQ(px.size(), 5184u);
  size_t opaque = 0, partial = 0;
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 36; ++x) {
      const uint8_t* p = &px[(y * 36 + x) * 4];
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << x << "," << y;
      const bool border = x < 2 || y < 2 || x >= 34 || y >= 34;
      if (border) {
        EXPECT_EQ(p[3], 0) << x << "," << y;
      }
      opaque += p[3] == 255;
      partial += p[3] > 0 && p[3] < 255;
    }
  }
  EXPECT_GT(opaque, 100u);
  EXPECT_GT(partial, 50u);  // anti-aliased edges
  // The ring is hollow: between the mark and the ring the glass is clear.
  EXPECT_EQ(px[(14 * 36 + 20) * 4 + 3], 0);
  // The handle reaches towards the lower right corner.
  EXPECT_EQ(px[(29 * 36 + 29) * 4 + 3], 255);
}

TEST(PopoverPosition, CentresUnderTheIconKeepsTheMarginAndClampsTo32Bits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double left, top, width;
    int32_t x, y;
  };
  const std::vector<Case> cases = {
      {1500, 0, 800, 1100, 28},
      {300, 0, 800, 8, 28},
      {1500, 0, 801, 1099, 28},  // 1099.5, towards zero
      {409, 0, 801, 8, 28},      // 8.5 → 8
      {407, 0, 799, 8, 28},      // 7.5 is below the margin
      {-5000, -40, 10, 8, -12},
      {3e9, 3e9, 0, kMax, kMax},
      {0, -3e9, 0, 8, kMin},
      {1500, static_cast<double>(kMax), 800, 1100, kMax},  // y overflows past the top of int32
      {1500, nan, 800, 1100, 0},
      {nan, 0, 800, 8, 28},
      {1500, 0, nan, 8, 28},
  };
  for (const auto& c : cases) {
    const auto p = shell::popover_position(c.left, c.top, c.width);
    EXPECT_EQ(p.x, c.x) << c.left << " " << c.top << " " << c.width;
    EXPECT_EQ(p.y, c.y) << c.left << " " << c.top << " " << c.width;
  }
}

TEST(PopoverPosition, KeepsAWindowInsideTheWorkAreaAndLeavesOneThatFitsWhereItIs) {
  using framework::PhysicalPosition;
  using framework::PhysicalRect;
  using framework::PhysicalSize;
  const PhysicalRect full_hd{{0, 0}, {1920, 1080}};
  const PhysicalRect small{{0, 0}, {1280, 800}};
  // A second screen to the right of the first, with a panel of 24 pixels at its top.
  const PhysicalRect beside{{1920, 24}, {1280, 776}};
  const PhysicalRect left_of_main{{-1280, 0}, {1280, 1024}};
  struct Case {
    PhysicalPosition position;
    PhysicalSize size;
    PhysicalRect area;
    PhysicalPosition kept;
  };
  const std::vector<Case> cases = {
      // Placements that fit are left alone, at the margins too.
      {{1100, 28}, {800, 600}, full_hd, {1100, 28}},
      {{8, 28}, {400, 520}, full_hd, {8, 28}},
      {{1512, 552}, {400, 520}, full_hd, {1512, 552}},
      {{760, 280}, {400, 520}, full_hd, {760, 280}},
      {{1940, 24}, {400, 520}, beside, {1940, 24}},
      // Past the right edge (an icon at the right of the screen) or the bottom.
      {{1700, 28}, {400, 520}, full_hd, {1512, 28}},
      {{1513, 28}, {400, 520}, full_hd, {1512, 28}},
      {{760, 1084}, {400, 520}, full_hd, {760, 552}},
      {{1700, 1084}, {400, 520}, full_hd, {1512, 552}},
      // Centred at start-up as 400 × 520, then fitted to 720: up until its bottom is 8 above the edge.
      {{440, 140}, {400, 720}, small, {440, 72}},
      {{440, 73}, {400, 720}, small, {440, 72}},
      {{440, 72}, {400, 720}, small, {440, 72}},
      // Too big for the area: its left and top edges stay inside.
      {{100, 300}, {400, 900}, small, {100, 0}},
      {{100, 28}, {2000, 520}, full_hd, {8, 28}},
      // Left of or above the area.
      {{-5000, -40}, {10, 10}, full_hd, {8, 0}},
      {{1700, 28}, {400, 520}, beside, {1928, 28}},
      {{2000, 10}, {400, 520}, beside, {2000, 24}},
      {{-200, 28}, {400, 520}, left_of_main, {-408, 28}},
      {{-1300, 28}, {400, 520}, left_of_main, {-1272, 28}},
      // The 32-bit extremes the placement under the icon can give.
      {{kMax, kMax}, {400, 520}, full_hd, {1512, 552}},
      {{kMin, kMin}, {400, 520}, full_hd, {8, 0}},
  };
  for (const auto& c : cases) {
    const auto p = shell::keep_on_screen(c.position, c.size, c.area);
    const std::string what = fmt::format("({},{}) {}x{} in ({},{}) {}x{}", c.position.x, c.position.y, c.size.width, c.size.height,
                                         c.area.position.x, c.area.position.y, c.area.size.width, c.area.size.height);
    EXPECT_EQ(p.x, c.kept.x) << what;
    EXPECT_EQ(p.y, c.kept.y) << what;
  }
}

TEST_F(TrayTest, SetupIsMenuBarOnlyBuildsTheTrayShowsThePopoverThenStartsUpdates) {
  auto app = build();
  ASSERT_TRUE(shell::setup(*app, deps()));
  EXPECT_EQ(backend_->policy, framework::ActivationPolicy::accessory);
  ASSERT_TRUE(backend_->tray);
  const auto& t = *backend_->tray;
  EXPECT_EQ(t.width, 36u);
  EXPECT_EQ(t.height, 36u);
  EXPECT_EQ(t.rgba, shell::tray_icon_rgba());
  EXPECT_TRUE(t.is_template);
  EXPECT_EQ(t.tooltip, "Ordovane AI");
  EXPECT_FALSE(t.menu_on_left_click);
  ASSERT_EQ(t.menu.size(), 4u);
  EXPECT_EQ(t.menu[0].id, "show_widget");
  EXPECT_EQ(t.menu[0].label, "ウィジェットを開く");
  EXPECT_EQ(t.menu[1].id, "open_settings");
  EXPECT_EQ(t.menu[1].label, "設定を開く");
  EXPECT_TRUE(t.menu[2].separator);
  EXPECT_EQ(t.menu[3].id, "quit");
  EXPECT_EQ(t.menu[3].label, "Ordovane AI を終了");
  for (const auto& item : t.menu) EXPECT_TRUE(item.enabled);
  EXPECT_EQ(popover().calls, (Calls{"center", "show", "focus"}));
  EXPECT_EQ(log_, Calls{"updates after tray"});
}

TEST_F(TrayTest, ATrayThatCannotBeMadeEndsSetupBeforeThePopoverAndTheUpdates) {
  auto app = build();
  backend_->fail_tray = "no status notifier";
  auto r = shell::setup(*app, deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no status notifier");
  EXPECT_TRUE(popover().calls.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(TrayTest, WithoutThePopoverSetupStillMakesTheTrayAndTheHandlersDoNothing) {
  auto app = build(/*with_window=*/false);
  ASSERT_TRUE(shell::setup(*app, deps()));
  ASSERT_TRUE(backend_->tray);
  EXPECT_EQ(log_, Calls{"updates after tray"});
  app->events().listen("main", "open-settings", 1).value();
  menu("show_widget");
  menu("open_settings");
  click(left_release(1500, 0));
  loop_.drain();
  EXPECT_FALSE(loop_.quit_called());
}

TEST_F(TrayTest, OnlyTheReleaseOfTheLeftButtonActs) {
  auto app = build();
  ASSERT_TRUE(shell::setup(*app, deps()));
  popover().calls.clear();
  ASSERT_TRUE(popover().hide());
  popover().calls.clear();
  auto with = [](TrayEventKind kind, MouseButton button, ButtonState state) {
    TrayEvent e = left_release(1500, 0);
    e.kind = kind;
    e.button = button;
    e.state = state;
    return e;
  };
  for (const auto& e : {with(TrayEventKind::click, MouseButton::left, ButtonState::down),
                        with(TrayEventKind::click, MouseButton::right, ButtonState::up),
                        with(TrayEventKind::click, MouseButton::middle, ButtonState::up),
                        with(TrayEventKind::double_click, MouseButton::left, ButtonState::up),
                        with(TrayEventKind::enter, MouseButton::left, ButtonState::up),
                        with(TrayEventKind::move, MouseButton::left, ButtonState::up),
                        with(TrayEventKind::leave, MouseButton::left, ButtonState::up)}) {
    click(e);
  }
  EXPECT_TRUE(popover().calls.empty());

  popover().outer_ = {800, 600};
  click(left_release(1500, 0));
  EXPECT_EQ(popover().calls, (Calls{"position 1100,28", "show", "focus"}));
}

TEST_F(TrayTest, AClickHidesAShownPopoverWhereItIsAndShowsAHiddenOneEvenWhenItsStateIsUnknown) {
  auto app = build();
  ASSERT_TRUE(shell::setup(*app, deps()));  // shown and focused
  popover().calls.clear();
  click(left_release(1500, 0));
  EXPECT_EQ(popover().calls, Calls{"hide"});

  // An unanswered visibility question counts as hidden.
  popover().calls.clear();
  popover().fail_visibility = true;
  popover().outer_ = {801, 600};
  click(left_release(1500, 0));
  EXPECT_EQ(popover().calls, (Calls{"position 1099,28", "show", "focus"}));

  // An unreadable outer size leaves it where it was, still shown and focused.
  popover().calls.clear();
  popover().fail_visibility = false;
  ASSERT_TRUE(popover().hide());
  popover().calls.clear();
  popover().fail_outer_size = true;
  click(left_release(300, 0));
  EXPECT_EQ(popover().calls, (Calls{"show", "focus"}));
}

TEST_F(TrayTest, AClickKeepsThePopoverOnTheIconsScreenWhenItsWorkAreaIsKnown) {
  auto app = build();
  ASSERT_TRUE(shell::setup(*app, deps()));
  struct Case {
    TrayEvent click;
    bool area_known;
    std::string position;
  };
  const std::vector<Case> cases = {
      {left_release(1500, 0), true, "position 1300,28"},    // fits: as the Part places it
      {left_release(1890, 0), true, "position 1512,28"},    // a tray at the right edge
      {left_release(1890, 1056), true, "position 1512,552"},  // and at the bottom
      {left_release(100, 0), true, "position 8,28"},
      {left_release(1890, 0), false, "position 1690,28"},   // no work area: the Part's place alone
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(popover().hide());
    popover().calls.clear();
    popover().fail_work_area = !c.area_known;
    click(c.click);
    EXPECT_EQ(popover().calls, (Calls{c.position, "show", "focus"})) << c.click.rect.position.x << "," << c.click.rect.position.y;
  }
}

TEST_F(TrayTest, ANewSizeThatEndsBelowTheScreenMovesThePopoverUpAndOneThatFitsMovesNothing) {
  auto app = build();
  auto handler = shell::window_event_handler([this] { return connected_; });
  popover().work_area_ = {{0, 0}, {1280, 800}};
  popover().position_ = {440, 140};
  struct Case {
    framework::PhysicalSize size;
    bool area_known;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {{400, 520}, true, {}},
      {{400, 652}, true, {}},  // its bottom 8 above the edge
      {{400, 720}, true, {"position 440,72"}},
      {{400, 720}, true, {}},  // moved already
      {{400, 900}, false, {}},
  };
  for (const auto& c : cases) {
    popover().calls.clear();
    popover().outer_ = c.size;
    popover().fail_work_area = !c.area_known;
    WindowEvent e(WindowEventKind::resized);
    handler(popover(), e);
    EXPECT_EQ(popover().calls, c.calls) << c.size.height;
  }
}

TEST_F(TrayTest, MenuEntriesShowWithoutMovingTellThePageAndIgnoreUnknownIds) {
  auto app = build();
  ASSERT_TRUE(shell::setup(*app, deps()));
  app->events().listen("main", "open-settings", 7).value();
  app->events().listen("main", "other", 8).value();
  popover().calls.clear();

  menu("show_widget");
  EXPECT_EQ(popover().calls, (Calls{"show", "focus"}));
  EXPECT_TRUE(popover().scripts.empty());

  popover().calls.clear();
  menu("open_settings");
  loop_.drain();
  EXPECT_EQ(popover().calls, (Calls{"show", "focus"}));
  ASSERT_EQ(popover().scripts.size(), 1u);
  EXPECT_NE(popover().scripts[0].find("\"event\":\"open-settings\""), std::string::npos) << popover().scripts[0];
  EXPECT_NE(popover().scripts[0].find("\"payload\":null"), std::string::npos) << popover().scripts[0];

  popover().calls.clear();
  log_.clear();
  for (std::string_view id : {"", "Quit", "quit ", "settings", "show-widget"}) menu(id);
  loop_.drain();
  EXPECT_TRUE(popover().calls.empty());
  EXPECT_EQ(popover().scripts.size(), 1u);
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(loop_.quit_called());
}

TEST_F(TrayTest, QuitStopsTheRecorderBeforeAskingForTheExitEvenWhenTheStopFails) {
  for (bool stop_fails : {false, true}) {
    SCOPED_TRACE(stop_fails);
    backend_ = std::make_shared<fakes::FakeBackend>();
    auto& loop = backend_->fake_loop();
    log_.clear();
    stop_fails_ = stop_fails;
    auto app = build(true, /*with_setup=*/true);
    loop.post([this] { menu("quit"); });
    auto code = app->run([this](framework::App&, framework::RunEvent& e) {
      if (e.kind == framework::RunEventKind::exit_requested) log_.push_back(fmt::format("exit requested {}", e.exit_request->code()));
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(loop.run_gave_up());
    EXPECT_EQ(log_, (Calls{"updates after tray", "stop", "exit requested 0"}));
  }
}

TEST_F(TrayTest, ACloseRequestHidesAndLosingTheFocusHidesOnlyWhileConnected) {
  auto app = build();
  auto handler = shell::window_event_handler([this] { return connected_; });
  struct Case {
    WindowEventKind kind;
    bool connected;
    Calls calls;
    bool close_prevented;
  };
  const std::vector<Case> cases = {
      {WindowEventKind::close_requested, false, {"hide"}, true},
      {WindowEventKind::close_requested, true, {"hide"}, true},
      {WindowEventKind::unfocused, true, {"hide"}, false},
      {WindowEventKind::unfocused, false, {}, false},
      {WindowEventKind::focused, true, {}, false},
      {WindowEventKind::moved, true, {}, false},
      {WindowEventKind::resized, true, {}, false},
      {WindowEventKind::destroyed, true, {}, false},
  };
  for (const auto& c : cases) {
    popover().calls.clear();
    connected_ = c.connected;
    WindowEvent e(c.kind);
    handler(popover(), e);
    EXPECT_EQ(popover().calls, c.calls) << static_cast<int>(c.kind) << " " << c.connected;
    EXPECT_EQ(e.close_prevented(), c.close_prevented) << static_cast<int>(c.kind);
  }
}

}  // namespace
}  // namespace ordovane
