// The Linux stand-in of the capture program's platform: the scenario file, the main loop in
// virtual time, and the simulated desktop, accessibility and screen.
#include <signal.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/platform/linux/sim_platform.h"
#include "common/files.h"
#include "common/json.h"
#include "test_support.h"

namespace vistrel::sim {
namespace {

using ordovane::testing::TempDir;
using ordovane::testing::write_file;
using platform::AXValue;
using platform::Point;

Scenario parsed(std::string_view text) {
  auto s = parse_scenario(text);
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : Scenario{};
}

TEST(VistrelScenario, ReadsEverySection) {
  Scenario s = parsed(R"({
    "startMs": 1700000000000, "time": "real",
    "permissions": {"screenRecording": "denied", "inputMonitoring": 5},
    "apps": [{"pid": 10, "name": "Safari", "bundleId": "com.apple.Safari",
              "attributes": {"AXFocusedWindow": {"ref": "w"}},
              "windows": [{"id": "w", "attributes": {"AXRole": "AXWindow", "AXTitle": "Home"}}]},
             {"pid": 11, "unresponsive": true}],
    "pointer": [10, 20], "screens": [[0, 0, 800, 600], [800, 0, 1024, 768]],
    "displays": [{"width": 1600, "height": 1200, "color": "#FF0080"}, {"id": 9, "width": 10, "height": 10}],
    "pasteboard": {"changeCount": 4, "text": "hi"},
    "executablePath": null, "eventTapFails": true,
    "screenshot": {"captureFails": [2, 3], "encodeFails": true},
    "callLog": "/tmp/calls",
    "timeline": [
      {"atMs": 500, "keyDown": {"keyCode": 9, "flags": ["command", "shift"], "characters": "V"}},
      {"atMs": 100, "front": 11},
      {"atMs": 500, "mouseDown": {"button": "right"}},
      {"atMs": 700, "clock": {"shiftMs": -3600000}},
      {"atMs": 800, "attribute": {"element": "w", "name": "AXTitle"}},
      {"atMs": 900, "sigint": true}],
    "durationMs": 2000, "atEnd": "exit"})");
  EXPECT_EQ(s.start_ms, 1700000000000);
  EXPECT_EQ(s.time, TimeMode::real_time);
  ASSERT_TRUE(s.permissions.has_value());
  EXPECT_EQ(s.permissions->accessibility, PermissionState::granted);
  EXPECT_EQ(s.permissions->screen_recording, PermissionState::denied);
  EXPECT_EQ(s.permissions->input_monitoring, 5);
  ASSERT_EQ(s.apps.size(), 2u);
  EXPECT_EQ(s.front, 10) << "the first app is in front unless the scenario says otherwise";
  EXPECT_TRUE(s.apps[1].unresponsive);
  EXPECT_EQ(s.pointer, (Point{10, 20}));
  EXPECT_EQ(s.screens.size(), 2u);
  ASSERT_EQ(s.displays.size(), 2u);
  EXPECT_EQ(s.displays[0].id, 1u);
  EXPECT_EQ(s.displays[0].color, (std::array<uint8_t, 3>{0xff, 0x00, 0x80}));
  EXPECT_EQ(s.displays[1].id, 9u);
  EXPECT_EQ(s.pasteboard_change_count, 4);
  EXPECT_EQ(s.pasteboard_text, "hi");
  EXPECT_FALSE(s.executable_path.has_value());
  EXPECT_TRUE(s.event_tap_fails);
  EXPECT_TRUE(s.screenshot.capture_fails.strikes(2));
  EXPECT_FALSE(s.screenshot.capture_fails.strikes(1));
  EXPECT_TRUE(s.screenshot.encode_fails.strikes(7));
  EXPECT_FALSE(s.screenshot.content_fails.strikes(1));
  EXPECT_EQ(s.call_log, std::filesystem::path("/tmp/calls"));
  EXPECT_EQ(s.at_end, AtEnd::exit);
  EXPECT_EQ(s.end_ms(), 2000);
  ASSERT_EQ(s.timeline.size(), 6u);
  EXPECT_EQ(s.timeline[0].at_ms, 100) << "items run in time order";
  const auto& key = std::get<Input>(s.timeline[1].action).event;
  EXPECT_EQ(key.type, platform::kKeyDown);
  EXPECT_EQ(key.flags, platform::kFlagCommand | platform::kFlagShift);
  EXPECT_EQ(key.characters_ignoring_modifiers, "V");
  EXPECT_EQ(std::get<Input>(s.timeline[2].action).event.type, platform::kRightMouseDown)
      << "items of one time keep the file's order";
  EXPECT_FALSE(std::get<SetAttribute>(s.timeline[4].action).value.has_value());
}

TEST(VistrelScenario, DefaultsAreTheQuietDesktopInVirtualTime) {
  Scenario s = parsed("{}");
  EXPECT_EQ(s.time, TimeMode::virtual_time);
  EXPECT_FALSE(s.permissions.has_value()) << "the shared permission file decides";
  ASSERT_EQ(s.apps.size(), 1u);
  EXPECT_EQ(s.front, s.apps[0].pid);
  EXPECT_EQ(s.screens, (std::vector<platform::Rect>{{{0, 0}, {1440, 900}}}));
  ASSERT_EQ(s.displays.size(), 1u);
  EXPECT_EQ(s.displays[0].width, 2880);
  EXPECT_EQ(s.displays[0].height, 1800);
  EXPECT_TRUE(s.timeline.empty());
  EXPECT_EQ(s.at_end, AtEnd::wait);
  EXPECT_FALSE(parsed(R"({"front": null})").front.has_value());
}

TEST(VistrelScenario, RefusesWhatItCannotPlay) {
  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"time": "fast"})", "time \"fast\" is neither"},
           Case{R"({"atEnd": "stop"})", "atEnd \"stop\""},
           Case{R"({"timeline": [{"atMs": 1}]})", "timeline[0]: no action"},
           Case{R"({"timeline": [{"atMs": 1, "sigint": true, "front": null}]})", "both"},
           Case{R"({"timeline": [{"atMs": -1, "sigint": true}]})", "before the start"},
           Case{R"({"timeline": [{"atMs": 1, "front": 77}]})", "no app with pid 77"},
           Case{R"({"timeline": [{"atMs": 1, "keyDown": {"keyCode": 1, "flags": ["hyper"]}}]})", "unknown modifier"},
           Case{R"({"timeline": [{"atMs": 1, "clock": {"setMs": 1, "shiftMs": 2}}]})", "exactly one of"},
           Case{R"({"timeline": [{"atMs": 1, "attribute": {"element": "nope", "name": "AXTitle"}}]})", "no element with id \"nope\""},
           Case{R"({"apps": [{"pid": 1, "attributes": {"AXFocusedWindow": {"ref": "w"}}}]})", "no element with id \"w\""},
           Case{R"({"apps": [{"pid": 1, "windows": [{"id": "a"}, {"id": "a"}]}]})", "two elements with id \"a\""},
           Case{R"({"apps": [{"pid": 1}, {"pid": 1}]})", "two apps with pid 1"},
           Case{R"({"apps": [{"pid": 1, "attributes": {"AXValue": {"range": [1, 2]}}}]})", "invalid attribute value"},
           Case{R"({"displays": [{"width": 10, "height": 10, "color": "red"}]})", "is not #rrggbb"},
           Case{R"({"displays": [{"width": 0, "height": 10}]})", "is not between"},
           Case{R"({"startMs": 1, "startMs": 2})", "duplicate field `startMs` at line 1 column 16"},
           // Fields read outside `Reader::field` name themselves before the place, like the rest.
           Case{R"({"front": "x"})", "invalid type: string, expected u32 for field `front` at line 1 column 11"},
           Case{R"({"timeline": 5})", "invalid type: integer `5`, expected a sequence for field `timeline` at line 1 column 14"},
       }) {
    auto s = parse_scenario(c.json);
    ASSERT_FALSE(s.has_value()) << c.json;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.json << " gave: " << s.error();
  }
}

// The reader walks attribute values recursively: the deepest value the JSON reader lets through
// reads, anything deeper is refused before the walk starts.
TEST(VistrelScenario, NestingIsBoundedBeforeTheRecursiveReaders) {
  auto with_value = [](int depth) {
    return R"({"apps": [{"pid": 1, "attributes": {"AXValue": )" + std::string(depth, '[') + std::string(depth, ']') + "}}]}";
  };
  // Four levels are the scenario's own: the document, "apps", the app, "attributes".
  EXPECT_TRUE(parse_scenario(with_value(ordovane::json::kMaxDepth - 4)).has_value());
  for (int depth : {ordovane::json::kMaxDepth - 3, 10000}) {
    auto s = parse_scenario(with_value(depth));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), "nested more than 256 levels deep at line 1 column 300") << depth;
  }
}

TEST(VistrelScenario, LoadNamesTheFileInItsErrors) {
  TempDir dir;
  write_file(dir / "s.json", "[]");
  auto s = load_scenario(dir / "s.json");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "scenario " + (dir / "s.json").string() + ": invalid type: sequence, expected a map at line 1 column 1");
  EXPECT_FALSE(load_scenario(dir / "missing.json").has_value());
}

Scenario virtual_scenario() {
  Scenario s = quiet_desktop();
  s.time = TimeMode::virtual_time;
  s.start_ms = 1'700'000'000'000;
  return s;
}

TEST(VistrelSimLoop, RunsTimelineTimersAndBlocksInDueOrder) {
  Scenario s = virtual_scenario();
  s.at(1000, SetFront{std::nullopt}).at(3000, PasteboardChange{"x"});
  s.duration_ms = 4000;
  s.at_end = AtEnd::exit;
  SimPlatform sim(s, std::nullopt);
  auto& loop = sim.platform().loop;
  auto& clock = sim.platform().clock;
  std::vector<std::pair<int64_t, std::string>> seen;
  auto note = [&](std::string what) { seen.emplace_back(clock.now_ms() - 1'700'000'000'000, std::move(what)); };
  loop.add_repeating_timer(std::chrono::milliseconds(1000), [&] {
    note(sim.platform().workspace.front_application() ? "tick front" : "tick none");
  });
  loop.run_after(std::chrono::milliseconds(2500), [&] {
    note("block");
    loop.run_after(std::chrono::milliseconds(450), [&] { note("nested"); });
  });
  loop.run();
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, std::string>>{{1000, "tick none"},
                                                                 {2000, "tick none"},
                                                                 {2500, "block"},
                                                                 {2950, "nested"},
                                                                 {3000, "tick none"},
                                                                 {4000, "tick none"}}))
      << "a timeline item runs before a timer due at the same time";
  EXPECT_EQ(sim.platform().workspace.pasteboard_change_count(), 1);
  EXPECT_EQ(clock.now_ms(), 1'700'000'004'000);
}

TEST(VistrelSimLoop, AMinuteOfVirtualTimePassesWithoutWaiting) {
  Scenario s = virtual_scenario();
  s.at(60'000, Sigint{});
  std::promise<std::thread::id> arrival;  // outlives the loop, which may tell it until its end
  SimPlatform sim(s, std::nullopt);
  auto& loop = sim.platform().loop;
  int ticks = 0;
  int interrupts = 0;
  loop.add_repeating_timer(std::chrono::milliseconds(1500), [&] { ++ticks; });
  loop.install_sigint_handler(
      [&] {
        ++interrupts;
        loop.stop();
      },
      [&, once = std::make_shared<std::once_flag>()] {
        std::call_once(*once, [&] { arrival.set_value(std::this_thread::get_id()); });
      });
  const auto started = std::chrono::steady_clock::now();
  loop.run();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(interrupts, 1);
  EXPECT_NE(arrival.get_future().get(), std::this_thread::get_id()) << "told on a thread of the loop's own";
  EXPECT_EQ(ticks, 39) << "the timer due with the interrupt at 60 s comes after it";
  EXPECT_EQ(sim.platform().clock.now_ms(), 1'700'000'060'000);
  EXPECT_LT(took, std::chrono::seconds(15)) << "virtual time must not sleep";
}

TEST(VistrelSimLoop, ClockChangesMoveTheWallClockOnly) {
  Scenario s = virtual_scenario();
  s.at(1000, ClockChange{1'600'000'000'000, 0}).at(2000, ClockChange{std::nullopt, -500});
  s.at_end = AtEnd::exit;
  s.duration_ms = 3000;
  SimPlatform sim(s, std::nullopt);
  std::vector<int64_t> seen;
  sim.platform().loop.add_repeating_timer(std::chrono::milliseconds(1000),
                                          [&] { seen.push_back(sim.platform().clock.now_ms()); });
  sim.platform().loop.run();
  EXPECT_EQ(seen, (std::vector<int64_t>{1'600'000'000'000, 1'600'000'000'500, 1'600'000'001'500}));
}

TEST(VistrelSimLoop, InputReachesTheTapByMaskAndKeysTheMonitors) {
  Scenario s = virtual_scenario();
  platform::InputEvent other;
  other.type = 5;
  s.at(1, mouse_down(false, 2)).at(2, mouse_down(true, 1)).at(3, key_down(35, platform::kFlagControl, "p"));
  s.at(4, Input{other});
  s.at_end = AtEnd::exit;
  SimPlatform sim(s, std::nullopt);
  std::vector<int64_t> tapped, monitored;
  ASSERT_TRUE(sim.platform().events.create_tap((1u << 1) | (1u << 10),
                                               [&](const platform::InputEvent& e) { tapped.push_back(e.type); }));
  sim.platform().events.add_key_down_monitor([&](const platform::InputEvent& e) {
    monitored.push_back(e.key_code);
    EXPECT_EQ(e.characters_ignoring_modifiers, "p");
  });
  sim.platform().loop.run();
  EXPECT_EQ(tapped, (std::vector<int64_t>{1, 10}));
  EXPECT_EQ(monitored, (std::vector<int64_t>{35}));

  Scenario failing = virtual_scenario();
  failing.event_tap_fails = true;
  SimPlatform no_tap(failing, std::nullopt);
  EXPECT_FALSE(no_tap.platform().events.create_tap(~0ull, [](const platform::InputEvent&) {}));
}

TEST(VistrelSimDesktop, PointerScreensAndPasteboardAsTheSystemReportsThem) {
  Scenario s = virtual_scenario();
  s.pointer = Point{100, 150};
  SimPlatform sim(s, std::nullopt);
  auto& ws = sim.platform().workspace;
  EXPECT_EQ(ws.mouse_location(), (Point{100, 750})) << "origin at the bottom left of the 900-point screen";
  EXPECT_EQ(ws.first_screen_frame(), (platform::Rect{{0, 0}, {1440, 900}}));
  auto front = ws.front_application();
  ASSERT_TRUE(front.has_value());
  EXPECT_EQ(front->bundle_id, "com.apple.TextEdit");
  EXPECT_EQ(ws.pasteboard_change_count(), 0);
  sim.world().change_pasteboard(std::nullopt);
  EXPECT_EQ(ws.pasteboard_change_count(), 1);
  EXPECT_FALSE(ws.pasteboard_text().has_value());

  Scenario empty = virtual_scenario();
  empty.screens.clear();
  SimPlatform headless(empty, std::nullopt);
  EXPECT_FALSE(headless.platform().workspace.first_screen_frame().has_value());
  EXPECT_EQ(headless.platform().workspace.mouse_location(), (Point{0, 0}));
}

TEST(VistrelSimDesktop, PermissionsFromTheScenarioAndRequestsLogged) {
  Scenario s = virtual_scenario();
  s.permissions = ScenarioPermissions{PermissionState::undetermined, PermissionState::denied, platform::kHidAccessUnknown};
  SimPlatform sim(s, std::nullopt);
  auto& p = sim.platform().permissions;
  EXPECT_FALSE(p.accessibility_trusted());
  EXPECT_EQ(p.input_monitoring_access(), platform::kHidAccessUnknown);
  p.request_accessibility();
  p.request_screen_capture();
  p.request_input_monitoring();
  EXPECT_TRUE(p.accessibility_trusted());
  EXPECT_FALSE(p.screen_capture_allowed()) << "a refusal stays a refusal";
  EXPECT_EQ(p.input_monitoring_access(), platform::kHidAccessGranted);
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"request accessibility", "request screenRecording",
                                                   "request inputMonitoring"}));
}

// A browser with a window holding a toolbar button and a web area, and an unresponsive app.
Scenario desktop_with_tree() {
  return parsed(R"({
    "startMs": 0,
    "apps": [
      {"pid": 10, "name": "Safari", "bundleId": "com.apple.Safari",
       "attributes": {"AXFocusedWindow": {"ref": "win"}},
       "windows": [{"id": "win", "attributes": {"AXRole": "AXWindow", "AXTitle": "Start",
                                                "AXPosition": {"point": [0, 0]}, "AXSize": {"size": [800, 600]}},
         "children": [
           {"id": "button", "attributes": {"AXRole": "AXButton", "AXValue": true, "AXHelp": 2.5,
                                           "AXPosition": {"point": [10, 10]}, "AXSize": {"size": [40, 20]}}},
           {"id": "group", "attributes": {"AXRole": "AXGroup"},
            "children": [{"id": "web", "attributes": {"AXRole": "AXWebArea", "AXURL": {"url": "https://example.com/"},
                                                      "AXPosition": {"point": [0, 100]}, "AXSize": {"size": [800, 500]}}}]}]}]},
      {"pid": 20, "name": "Frozen", "unresponsive": true,
       "windows": [{"id": "frozen", "attributes": {"AXRole": "AXWindow",
                                                   "AXPosition": {"point": [1000, 0]}, "AXSize": {"size": [100, 100]}}}]}],
    "timeline": [{"atMs": 10, "attribute": {"element": "win", "name": "AXTitle", "value": "Moved on"}}],
    "atEnd": "exit"})");
}

std::string text(const std::optional<AXValue>& v) {
  if (!v) return "<none>";
  if (const auto* s = std::get_if<std::string>(&v->value)) return *s;
  return "<not text>";
}

TEST(VistrelSimAccessibility, ElementsAnswerTheirTypedAttributes) {
  SimPlatform sim(desktop_with_tree(), std::nullopt);
  auto& ax = sim.platform().accessibility;
  auto app = ax.application(10);
  ax.set_messaging_timeout(app, 0.2f);
  EXPECT_EQ(text(ax.copy_attribute(app, "AXRole")), "AXApplication");
  EXPECT_EQ(text(ax.copy_attribute(app, "AXTitle")), "Safari");
  auto window = ax.copy_attribute(app, "AXFocusedWindow");
  ASSERT_TRUE(window.has_value());
  auto window_ref = std::get<platform::ElementRef>(window->value);
  EXPECT_EQ(text(ax.copy_attribute(window_ref, "AXTitle")), "Start");
  EXPECT_FALSE(ax.copy_attribute(app, "AXMainWindow").has_value());

  auto children = ax.copy_attribute(window_ref, "AXChildren");
  ASSERT_TRUE(children.has_value());
  const auto& list = std::get<AXValue::List>(children->value);
  ASSERT_EQ(list.size(), 2u);
  auto button = std::get<platform::ElementRef>(list[0].value);
  EXPECT_EQ(std::get<bool>(ax.copy_attribute(button, "AXValue")->value), true);
  EXPECT_EQ(std::get<double>(ax.copy_attribute(button, "AXHelp")->value), 2.5);
  auto parent = ax.copy_attribute(button, "AXParent");
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(text(ax.copy_attribute(std::get<platform::ElementRef>(parent->value), "AXRole")), "AXWindow");
  auto app_parent = ax.copy_attribute(window_ref, "AXParent");
  ASSERT_TRUE(app_parent.has_value()) << "a window's parent is its application";
  EXPECT_FALSE(ax.copy_attribute(std::get<platform::ElementRef>(app_parent->value), "AXParent").has_value());

  EXPECT_FALSE(ax.copy_attribute(ax.application(20), "AXRole").has_value()) << "unresponsive";
  EXPECT_FALSE(ax.copy_attribute(ax.application(99), "AXRole").has_value()) << "unknown process";
  EXPECT_FALSE(ax.copy_attribute(ax.system_wide(), "AXRole").has_value());
  ax.set_messaging_timeout(ax.system_wide(), 0.3f);
  ax.set_messaging_timeout(ax.application(99), 0.2f);
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"timeout app 10 0.2", "timeout system 0.3", "timeout app 99 0.2"}));
}

TEST(VistrelSimAccessibility, ElementAtAPointIsTheDeepestHit) {
  SimPlatform sim(desktop_with_tree(), std::nullopt);
  auto& ax = sim.platform().accessibility;
  auto system = ax.system_wide();
  auto role_at = [&](float x, float y) {
    auto e = ax.element_at_position(system, x, y);
    return e ? text(ax.copy_attribute(e, "AXRole")) : "<none>";
  };
  EXPECT_EQ(role_at(20, 15), "AXButton");
  EXPECT_EQ(role_at(300, 300), "AXWebArea") << "found through a group without a frame";
  EXPECT_EQ(role_at(300, 50), "AXWindow");
  EXPECT_EQ(role_at(900, 50), "<none>");
  EXPECT_EQ(role_at(1050, 50), "<none>") << "the application under the point does not answer";
}

TEST(VistrelSimAccessibility, TimelineChangesAttributes) {
  SimPlatform sim(desktop_with_tree(), std::nullopt);
  auto& ax = sim.platform().accessibility;
  sim.platform().loop.run();
  auto window = std::get<platform::ElementRef>(ax.copy_attribute(ax.application(10), "AXFocusedWindow")->value);
  EXPECT_EQ(text(ax.copy_attribute(window, "AXTitle")), "Moved on");
}

TEST(VistrelSimScreen, PicturesOfTheListedDisplaysWithFailuresOnChosenAttempts) {
  TempDir dir;
  Scenario s = virtual_scenario();
  s.displays = {ScenarioDisplay{7, 400, 200, {0, 0, 255}}, ScenarioDisplay{8, 10, 10, {0, 0, 0}}};
  s.screens = {platform::Rect{{0, 0}, {200, 100}}};
  s.pointer = Point{100, 50};
  s.screenshot.content_fails = Knob{false, {2}};
  s.screenshot.capture_fails = Knob{false, {2}};
  s.call_log = dir / "calls";
  SimPlatform sim(s, std::nullopt);
  auto& screen = sim.platform().screen;
  auto displays = screen.displays();
  ASSERT_TRUE(displays.has_value());
  EXPECT_EQ(*displays, (std::vector<platform::Display>{{7, 400, 200}, {8, 10, 10}}));
  EXPECT_FALSE(screen.displays().has_value());
  EXPECT_TRUE(screen.displays().has_value());

  auto image = screen.capture(displays->front(), 400, 200, true);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->width, 400);
  EXPECT_EQ(image->height, 200);
  auto pixel = [&](int64_t x, int64_t y) { return image->rgba[static_cast<size_t>((y * 400 + x) * 4 + 2)]; };
  EXPECT_EQ(pixel(5, 5), 255);
  EXPECT_NE(pixel(205, 105), 255) << "the pointer is drawn where it is, in proportion";
  EXPECT_FALSE(screen.capture(displays->front(), 400, 200, true).has_value());
  EXPECT_TRUE(screen.capture(displays->front(), 400, 200, false).has_value());
  EXPECT_EQ(sim.calls(), (std::vector<std::string>{"capture 7 400x200 cursor", "capture 7 400x200 cursor",
                                                   "capture 7 400x200"}));
  EXPECT_EQ(ordovane::files::read_all(dir / "calls").value_or(""),
            "capture 7 400x200 cursor\ncapture 7 400x200 cursor\ncapture 7 400x200\n");
}

TEST(VistrelSimScreen, RedrawAndJpegEncoding) {
  Scenario s = virtual_scenario();
  s.screenshot.redraw_fails = Knob{false, {2}};
  s.screenshot.encode_fails = Knob{false, {2}};
  SimPlatform sim(s, std::nullopt);
  auto& imaging = sim.platform().imaging;
  auto image = sim.platform().screen.capture(sim.platform().screen.displays()->front(), 2880, 1800, true);
  ASSERT_TRUE(image.has_value());
  auto reduced = imaging.redraw(*image, 2048, 1280);
  ASSERT_TRUE(reduced.has_value());
  EXPECT_EQ(reduced->width, 2048);
  EXPECT_EQ(reduced->rgba.size(), size_t{2048} * 1280 * 4);
  EXPECT_EQ(reduced->rgba[0], image->rgba[0]) << "a flat colour stays that colour";
  EXPECT_FALSE(imaging.redraw(*image, 10, 10).has_value());

  auto jpeg = imaging.encode_jpeg(*reduced, 0.85);
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error();
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  ASSERT_EQ(tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size(), &width,
                                &height, &subsampling, &colorspace),
            0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 2048);
  EXPECT_EQ(height, 1280);
  EXPECT_FALSE(imaging.encode_jpeg(*reduced, 0.85).has_value());
}

}  // namespace
}  // namespace vistrel::sim
