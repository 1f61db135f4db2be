// The scripted desktop the Linux stand-in plays: permissions, applications with their
// accessibility trees, screens and displays, screenshot failure knobs, and a timeline of input and
// changes, run in virtual or real time. Loaded from the JSON file named by VISTREL_SIM, or built
// in C++ by unit tests. Plain values; read once when the stand-in is made.
//
// The JSON form (every key optional; unknown keys are skipped, repeated keys refused):
//   "startMs": wall clock at the start (ms since 1970; default: the real clock)
//   "time": "virtual" (default: jump to the next due item without sleeping) | "real"
//   "permissions": {"accessibility", "screenRecording": "granted"|"denied"|"undetermined",
//                   "inputMonitoring": the same or the raw access type (integer)};
//                  a missing key is granted; without the object the shared permission state file
//                  decides
//   "apps": [{"pid", "name", "bundleId", "unresponsive": bool, "attributes": {…}, "windows": [element…]}]
//   "front": pid or null (default: the first app)
//   "pointer": [x, y] in global points, origin top left (default: centre of the first screen)
//   "screens": [[x, y, width, height] …] in points (default: one 1440×900 screen)
//   "displays": [{"id", "width", "height", "color": "#rrggbb"}] in pixels (default: one 2880×1800)
//   "pasteboard": {"changeCount": int, "text": text or null}
//   "executablePath": text or null (default: the running executable)
//   "eventTapFails": bool
//   "screenshot": {"contentFails", "captureFails", "redrawFails", "encoderCreateFails", "encodeFails"}:
//                 each true (every attempt) or a list of 1-based attempt numbers ("encodeFails":
//                 the encoder cannot be finished); "delayMs": real time each capture takes (a long
//                 one is a capture that hangs); without screen recording no content can be read
//   "hits": [{"rect": [x, y, width, height], "element": id}]: the element at a point, first match
//           first, before any element's own frame is tried
//   "callLog": a file to which each logged call is appended as one line
//   "timeline": [{"atMs": ms after the start, and exactly one action}], actions:
//       "front": pid or null | "pointer": [x, y] | "mouseDown": {"button": "left"|"right", "clickState"}
//       | "keyDown": {"keyCode", "flags": int or ["shift","control","option","command"],
//                     "characters", "charactersIgnoringModifiers"}
//       | "pasteboard": {"text": text or null} (the change count grows by one)
//       | "clock": {"setMs": ms} or {"shiftMs": ms} | "sigint": true
//       | "attribute": {"element": id, "name": "AXTitle", "value": value (absent or null removes it)}
//   "durationMs": virtual length (default: the last item's "atMs")
//   "atEnd": "wait" (default: for a real SIGINT) | "exit" (the main loop returns)
// Keys left out take the quiet desktop's values (below), except that time is virtual.
// An element is {"id", "attributes": {name: value}, "children": [element…], "failing": [name…]};
// copying a failing attribute fails, even "AXParent" and "AXChildren". "AXParent" and
// "AXChildren" follow the nesting unless given. Values: text, integer, float, Boolean, array,
// {"ref": id}, {"url": text}, {"point": [x, y]}, {"size": [w, h]}, {"unknown": type name}.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "capture/platform/events.h"
#include "capture/platform/geometry.h"
#include "capture/platform/permissions.h"
#include "capture/platform/accessibility.h"
#include "common/permission_state.h"
#include "common/result.h"

namespace vistrel::sim {

// A state word as the shared permission state file and the scenario write it.
using PermissionState = ordovane::permission_state::State;

// The input-monitoring answer the system would give for a state.
int64_t hid_access(PermissionState state);

struct ScenarioPermissions {
  PermissionState accessibility = PermissionState::granted;
  PermissionState screen_recording = PermissionState::granted;
  int64_t input_monitoring = platform::kHidAccessGranted;  // raw access type
};

// An element reference inside the scenario, by its "id".
struct Ref {
  std::string id;
  bool operator==(const Ref&) const = default;
};

// An attribute value as the scenario writes it; `Ref` becomes an element when read.
struct Value {
  using List = std::vector<Value>;
  std::variant<std::string, bool, int64_t, double, Ref, List, platform::Point, platform::Size, platform::AXUrl,
               platform::AXUnknown>
      value;

  Value() = default;
  Value(const char* text) : value(std::string(text)) {}           // NOLINT: implicit on purpose
  Value(std::string text) : value(std::move(text)) {}             // NOLINT
  Value(bool b) : value(b) {}                                     // NOLINT
  Value(int v) : value(int64_t{v}) {}                             // NOLINT
  Value(int64_t v) : value(v) {}                                  // NOLINT
  Value(double v) : value(v) {}                                   // NOLINT
  Value(Ref r) : value(std::move(r)) {}                           // NOLINT
  Value(List l) : value(std::move(l)) {}                          // NOLINT
  Value(platform::Point p) : value(p) {}                          // NOLINT
  Value(platform::Size s) : value(s) {}                           // NOLINT
  Value(platform::AXUrl u) : value(std::move(u)) {}               // NOLINT
  Value(platform::AXUnknown u) : value(std::move(u)) {}           // NOLINT
};

struct ScenarioElement {
  std::string id;  // empty: not referable
  std::map<std::string, Value> attributes;
  std::vector<ScenarioElement> children;
  std::vector<std::string> failing;  // attributes whose copy fails
};

struct ScenarioApp {
  int32_t pid = 0;
  std::optional<std::string> name;
  std::optional<std::string> bundle_id;
  bool unresponsive = false;  // every accessibility exchange with it fails, as on a time-out
  std::map<std::string, Value> attributes;  // of the application element
  std::vector<ScenarioElement> windows;         // its children
};

struct ScenarioDisplay {
  uint32_t id = 1;
  int64_t width = 2880;
  int64_t height = 1800;
  std::array<uint8_t, 3> color{0x4a, 0x6f, 0x8c};
};

// A failure that strikes every attempt or the listed ones (counted from 1).
struct Knob {
  bool always = false;
  std::vector<int64_t> attempts;
  bool strikes(int64_t attempt) const;
};

struct ScreenshotKnobs {
  Knob content_fails;
  Knob capture_fails;
  Knob redraw_fails;
  Knob encoder_create_fails;
  Knob encode_fails;  // the encoder cannot be finished
  int64_t delay_ms = 0;
};

// A rectangle of the screen (points, origin top left) whose element the hit test answers.
struct Hit {
  platform::Rect rect;
  std::string element;
};

struct SetFront {
  std::optional<int32_t> pid;
};
struct MovePointer {
  platform::Point to;  // origin top left
};
struct PasteboardChange {
  std::optional<std::string> text;
};
struct ClockChange {
  std::optional<int64_t> set_ms;
  int64_t shift_ms = 0;
};
struct SetAttribute {
  std::string element;
  std::string name;
  std::optional<Value> value;  // none removes it
};
struct Sigint {};
// A mouse-down or key-down delivered to the tap (and, for keys, to the key monitor).
struct Input {
  platform::InputEvent event;
};

using Action = std::variant<SetFront, MovePointer, Input, PasteboardChange, ClockChange, SetAttribute, Sigint>;

struct TimelineItem {
  int64_t at_ms = 0;
  Action action;
};

enum class TimeMode { virtual_time, real_time };
enum class AtEnd { wait, exit };

struct Scenario {
  std::optional<int64_t> start_ms;
  TimeMode time = TimeMode::virtual_time;
  std::optional<ScenarioPermissions> permissions;  // none: the shared permission state file
  std::vector<ScenarioApp> apps;
  std::optional<int32_t> front;
  std::optional<platform::Point> pointer;          // none: centre of the first screen
  std::vector<platform::Rect> screens;
  std::vector<ScenarioDisplay> displays;
  int64_t pasteboard_change_count = 0;
  std::optional<std::string> pasteboard_text;
  std::optional<std::string> executable_path;
  bool event_tap_fails = false;
  ScreenshotKnobs screenshot;
  std::vector<Hit> hits;
  std::optional<std::filesystem::path> call_log;
  std::vector<TimelineItem> timeline;
  std::optional<int64_t> duration_ms;
  AtEnd at_end = AtEnd::wait;

  // Builder steps for tests.
  Scenario& with_app(ScenarioApp app);
  Scenario& at(int64_t at_ms, Action action);
  // When the timeline ends: `duration_ms` if set, else the last item's time.
  int64_t end_ms() const;
};

// What runs without a scenario: the shared permission state file, one 1440×900-point screen shown
// by one 2880×1800-pixel display, one front application, the pointer at the centre, an empty
// accessibility tree, no input; real time, waiting for SIGINT.
Scenario quiet_desktop();

// Timeline actions for tests.
Action mouse_down(bool right, int64_t click_state);
Action key_down(int64_t key_code, uint64_t flags, std::string characters,
                std::optional<std::string> characters_ignoring_modifiers = std::nullopt);

ordovane::Result<Scenario> parse_scenario(std::string_view json_text);
// "scenario {path}: {reason}" on failure.
ordovane::Result<Scenario> load_scenario(const std::filesystem::path& path);

}  // namespace vistrel::sim
