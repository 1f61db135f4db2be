#include "capture/platform/linux/scenario.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "common/files.h"
#include "common/json.h"

namespace vistrel::sim {
namespace {

using ordovane::fail;
using ordovane::Result;
namespace json = ordovane::json;
using json::Reader;

using ordovane::permission_state::read_state;

// Input monitoring also takes the raw access type, so tests can give answers the system rarely does.
Result<int64_t> read_hid_access(const json::Value& v) {
  if (v.is_number_integer()) return json::as_i64(v);
  auto state = read_state(v);
  if (!state) return fail(state.error());
  return hid_access(*state);
}

Result<ScenarioPermissions> read_permissions(const json::Value& v) {
  Reader r(v);
  ScenarioPermissions p;
  namespace ps = ordovane::permission_state;
  p.accessibility = r.optional(ps::kAccessibilityKey, read_state).value_or(PermissionState::granted);
  p.screen_recording = r.optional(ps::kScreenRecordingKey, read_state).value_or(PermissionState::granted);
  p.input_monitoring = r.optional(ps::kInputMonitoringKey, read_hid_access).value_or(platform::kHidAccessGranted);
  if (auto done = r.finish(); !done) return fail(done.error());
  return p;
}

Result<std::array<double, 2>> read_pair(const json::Value& v) { return Reader::fixed_list_of<2>(v, json::as_f64); }

Result<platform::Point> read_point(const json::Value& v) {
  auto pair = read_pair(v);
  if (!pair) return fail(pair.error());
  return platform::Point{(*pair)[0], (*pair)[1]};
}

Result<platform::Rect> read_rect(const json::Value& v) {
  auto four = Reader::fixed_list_of<4>(v, json::as_f64);
  if (!four) return fail(four.error());
  return platform::Rect{{(*four)[0], (*four)[1]}, {(*four)[2], (*four)[3]}};
}

Result<Value> read_value(const json::Value& v);

Result<Value> read_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::string:
      return Value(v.get<std::string>());
    case json::Value::value_t::boolean:
      return Value(v.get<bool>());
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: {
      auto n = json::as_i64(v);
      if (!n) return fail(n.error());
      return Value(*n);
    }
    case json::Value::value_t::number_float:
      return Value(v.get<double>());
    case json::Value::value_t::array: {
      auto list = Reader::list_of(v, read_value);
      if (!list) return fail(list.error());
      return Value(std::move(*list));
    }
    case json::Value::value_t::object: {
      if (v.size() != 1) break;
      const auto first = v.begin();
      const std::string& kind = first.key();
      const json::Value& inner = first.value();
      if (kind == "ref") {
        auto id = json::as_text(inner);
        if (!id) return fail(id.error());
        return Value(Ref{*id});
      }
      if (kind == "url") {
        auto text = json::as_text(inner);
        if (!text) return fail(text.error());
        return Value(platform::AXUrl{*text});
      }
      if (kind == "unknown") {
        auto text = json::as_text(inner);
        if (!text) return fail(text.error());
        return Value(platform::AXUnknown{*text});
      }
      if (kind == "point") {
        auto p = read_point(inner);
        if (!p) return fail(p.error());
        return Value(*p);
      }
      if (kind == "size") {
        auto pair = read_pair(inner);
        if (!pair) return fail(pair.error());
        return Value(platform::Size{(*pair)[0], (*pair)[1]});
      }
      break;
    }
    default:
      break;
  }
  return fail(fmt::format("invalid attribute value {}", json::dump(v)));
}

Result<std::map<std::string, Value>> read_attributes(const json::Value& v) {
  if (!v.is_object()) return fail(Reader::type_error(v, "a map"));
  std::map<std::string, Value> out;
  for (const auto& [name, value] : v.items()) {
    auto read = read_value(value);
    if (!read) return fail(fmt::format("attribute {}: {}", name, read.error()));
    out.emplace(name, std::move(*read));
  }
  return out;
}

Result<ScenarioElement> read_element(const json::Value& v) {
  Reader r(v);
  ScenarioElement e;
  e.id = r.opt_text("id").value_or("");
  e.attributes = r.optional("attributes", read_attributes).value_or(std::map<std::string, Value>{});
  e.children = r.opt_list("children", read_element).value_or(std::vector<ScenarioElement>{});
  e.failing = r.opt_list("failing", json::as_text).value_or(std::vector<std::string>{});
  if (auto done = r.finish(); !done) return fail(done.error());
  return e;
}

Result<ScenarioApp> read_app(const json::Value& v) {
  Reader r(v);
  ScenarioApp a;
  a.pid = static_cast<int32_t>(r.field("pid", json::as_u32));
  a.name = r.opt_text("name");
  a.bundle_id = r.opt_text("bundleId");
  a.unresponsive = r.opt_boolean("unresponsive").value_or(false);
  a.attributes = r.optional("attributes", read_attributes).value_or(std::map<std::string, Value>{});
  a.windows = r.opt_list("windows", read_element).value_or(std::vector<ScenarioElement>{});
  if (auto done = r.finish(); !done) return fail(done.error());
  if (a.pid <= 0) return fail(fmt::format("invalid pid {}", a.pid));
  return a;
}

Result<std::array<uint8_t, 3>> read_color(const json::Value& v) {
  auto text = json::as_text(v);
  if (!text) return fail(text.error());
  auto bad = [&] { return fail(fmt::format("colour \"{}\" is not #rrggbb", *text)); };
  if (text->size() != 7 || (*text)[0] != '#') return bad();
  std::array<uint8_t, 3> rgb{};
  for (size_t i = 0; i < 3; ++i) {
    unsigned byte = 0;
    for (char c : text->substr(1 + 2 * i, 2)) {
      int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (digit < 0) return bad();
      byte = byte * 16 + static_cast<unsigned>(digit);
    }
    rgb[i] = static_cast<uint8_t>(byte);
  }
  return rgb;
}

Result<ScenarioDisplay> read_display(const json::Value& v) {
  Reader r(v);
  ScenarioDisplay d;
  d.id = r.opt_u32("id").value_or(0);
  d.width = r.i64("width");
  d.height = r.i64("height");
  if (auto color = r.optional("color", read_color)) d.color = *color;
  if (auto done = r.finish(); !done) return fail(done.error());
  if (d.width <= 0 || d.height <= 0 || d.width > 8192 || d.height > 8192) {
    return fail(fmt::format("display size {}x{} is not between 1 and 8192", d.width, d.height));
  }
  return d;
}

Result<Knob> read_knob(const json::Value& v) {
  if (v.is_boolean()) return Knob{v.get<bool>(), {}};
  auto attempts = Reader::list_of(v, json::as_i64);
  if (!attempts) return fail(Reader::type_error(v, "a boolean or a list of attempt numbers"));
  return Knob{false, std::move(*attempts)};
}

Result<ScreenshotKnobs> read_knobs(const json::Value& v) {
  Reader r(v);
  ScreenshotKnobs k;
  k.content_fails = r.optional("contentFails", read_knob).value_or(Knob{});
  k.capture_fails = r.optional("captureFails", read_knob).value_or(Knob{});
  k.redraw_fails = r.optional("redrawFails", read_knob).value_or(Knob{});
  k.encoder_create_fails = r.optional("encoderCreateFails", read_knob).value_or(Knob{});
  k.encode_fails = r.optional("encodeFails", read_knob).value_or(Knob{});
  k.delay_ms = r.opt_i64("delayMs").value_or(0);
  if (auto done = r.finish(); !done) return fail(done.error());
  if (k.delay_ms < 0) return fail(fmt::format("delayMs {} is negative", k.delay_ms));
  return k;
}

Result<Hit> read_hit(const json::Value& v) {
  Reader r(v);
  Hit hit;
  hit.rect = r.field("rect", read_rect);
  hit.element = r.text("element");
  if (auto done = r.finish(); !done) return fail(done.error());
  return hit;
}

Result<std::optional<int32_t>> read_front(const json::Value& v) {
  if (v.is_null()) return std::optional<int32_t>{};
  auto pid = json::as_u32(v);
  if (!pid) return fail(pid.error());
  return std::optional<int32_t>{static_cast<int32_t>(*pid)};
}

Result<uint64_t> read_flags(const json::Value& v) {
  if (v.is_number_integer()) return json::as_u64(v);
  auto names = Reader::list_of(v, json::as_text);
  if (!names) return fail(Reader::type_error(v, "an integer or a list of modifier names"));
  uint64_t flags = 0;
  for (const auto& name : *names) {
    if (name == "shift") flags |= platform::kFlagShift;
    else if (name == "control") flags |= platform::kFlagControl;
    else if (name == "option") flags |= platform::kFlagOption;
    else if (name == "command") flags |= platform::kFlagCommand;
    else return fail(fmt::format("unknown modifier \"{}\"", name));
  }
  return flags;
}

Result<Action> read_mouse_down(const json::Value& v) {
  Reader r(v);
  std::string button = r.opt_text("button").value_or("left");
  int64_t click_state = r.opt_i64("clickState").value_or(1);
  if (auto done = r.finish(); !done) return fail(done.error());
  if (button != "left" && button != "right") return fail(fmt::format("unknown mouse button \"{}\"", button));
  return mouse_down(button == "right", click_state);
}

Result<Action> read_key_down(const json::Value& v) {
  Reader r(v);
  int64_t key_code = r.i64("keyCode");
  uint64_t flags = r.optional("flags", read_flags).value_or(0);
  std::string characters = r.opt_text("characters").value_or("");
  auto ignoring = r.opt_text("charactersIgnoringModifiers");
  if (auto done = r.finish(); !done) return fail(done.error());
  return key_down(key_code, flags, std::move(characters), std::move(ignoring));
}

Result<Action> read_pasteboard_change(const json::Value& v) {
  Reader r(v);
  PasteboardChange change{r.opt_text("text")};
  if (auto done = r.finish(); !done) return fail(done.error());
  return Action{std::move(change)};
}

Result<Action> read_clock_change(const json::Value& v) {
  Reader r(v);
  ClockChange change{r.opt_i64("setMs"), r.opt_i64("shiftMs").value_or(0)};
  if (auto done = r.finish(); !done) return fail(done.error());
  if (change.set_ms.has_value() == r.has("shiftMs")) return fail("a clock change needs exactly one of setMs and shiftMs");
  return Action{change};
}

Result<Action> read_set_attribute(const json::Value& v) {
  Reader r(v);
  SetAttribute set;
  set.element = r.text("element");
  set.name = r.text("name");
  set.value = r.optional("value", read_value);
  if (auto done = r.finish(); !done) return fail(done.error());
  return Action{std::move(set)};
}

constexpr std::string_view kActions[] = {"front", "pointer", "mouseDown", "keyDown", "pasteboard", "clock",
                                         "attribute", "sigint"};

Result<TimelineItem> read_item(const json::Value& v) {
  Reader r(v);
  TimelineItem item;
  item.at_ms = r.i64("atMs");
  if (auto done = r.finish(); !done) return fail(done.error());
  if (item.at_ms < 0) return fail(fmt::format("atMs {} is before the start", item.at_ms));
  std::string_view found;
  for (auto name : kActions) {
    if (!v.contains(name)) continue;
    if (!found.empty()) return fail(fmt::format("both \"{}\" and \"{}\" in one item", found, name));
    found = name;
  }
  if (found.empty()) return fail("no action");
  const json::Value& arg = v.at(std::string(found));
  Result<Action> action = fail("");
  if (found == "front") {
    auto pid = read_front(arg);
    action = pid ? Result<Action>(Action{SetFront{*pid}}) : fail(pid.error());
  } else if (found == "pointer") {
    auto p = read_point(arg);
    action = p ? Result<Action>(Action{MovePointer{*p}}) : fail(p.error());
  } else if (found == "mouseDown") {
    action = read_mouse_down(arg);
  } else if (found == "keyDown") {
    action = read_key_down(arg);
  } else if (found == "pasteboard") {
    action = read_pasteboard_change(arg);
  } else if (found == "clock") {
    action = read_clock_change(arg);
  } else if (found == "attribute") {
    action = read_set_attribute(arg);
  } else {
    action = Action{Sigint{}};
  }
  if (!action) return fail(fmt::format("{}: {}", found, action.error()));
  item.action = std::move(*action);
  return item;
}

Result<void> collect_ids(const ScenarioElement& e, std::set<std::string>& ids) {
  if (!e.id.empty() && !ids.insert(e.id).second) return fail(fmt::format("two elements with id \"{}\"", e.id));
  for (const auto& child : e.children) {
    if (auto done = collect_ids(child, ids); !done) return done;
  }
  return {};
}

Result<void> check_value(const Value& v, const std::set<std::string>& ids) {
  if (const auto* ref = std::get_if<Ref>(&v.value); ref && !ids.contains(ref->id)) {
    return fail(fmt::format("no element with id \"{}\"", ref->id));
  }
  if (const auto* list = std::get_if<Value::List>(&v.value)) {
    for (const auto& element : *list) {
      if (auto done = check_value(element, ids); !done) return done;
    }
  }
  return {};
}

Result<void> check_attributes(const std::map<std::string, Value>& attributes, const std::set<std::string>& ids) {
  for (const auto& [name, value] : attributes) {
    if (auto done = check_value(value, ids); !done) return fail(fmt::format("attribute {}: {}", name, done.error()));
  }
  return {};
}

Result<void> check_element(const ScenarioElement& e, const std::set<std::string>& ids) {
  if (auto done = check_attributes(e.attributes, ids); !done) return done;
  for (const auto& child : e.children) {
    if (auto done = check_element(child, ids); !done) return done;
  }
  return {};
}

// A scenario must not point at what it does not define: the stand-in would have to invent it.
Result<void> check_references(const Scenario& s) {
  std::set<std::string> ids;
  for (const auto& app : s.apps) {
    for (const auto& window : app.windows) {
      if (auto done = collect_ids(window, ids); !done) return done;
    }
  }
  for (const auto& app : s.apps) {
    if (auto done = check_attributes(app.attributes, ids); !done) return fail(fmt::format("app {}: {}", app.pid, done.error()));
    for (const auto& window : app.windows) {
      if (auto done = check_element(window, ids); !done) return fail(fmt::format("app {}: {}", app.pid, done.error()));
    }
  }
  auto known_pid = [&](int32_t pid) {
    return std::any_of(s.apps.begin(), s.apps.end(), [&](const ScenarioApp& a) { return a.pid == pid; });
  };
  for (size_t i = 0; i < s.apps.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (s.apps[i].pid == s.apps[j].pid) return fail(fmt::format("two apps with pid {}", s.apps[i].pid));
    }
  }
  if (s.front && !known_pid(*s.front)) return fail(fmt::format("front: no app with pid {}", *s.front));
  for (size_t i = 0; i < s.hits.size(); ++i) {
    if (!ids.contains(s.hits[i].element)) {
      return fail(fmt::format("hits[{}]: no element \"{}\"", i, s.hits[i].element));
    }
  }
  for (size_t i = 0; i < s.timeline.size(); ++i) {
    if (auto* front = std::get_if<SetFront>(&s.timeline[i].action); front && front->pid && !known_pid(*front->pid)) {
      return fail(fmt::format("timeline[{}]: front: no app with pid {}", i, *front->pid));
    }
    if (auto* set = std::get_if<SetAttribute>(&s.timeline[i].action)) {
      if (!ids.contains(set->element)) {
        return fail(fmt::format("timeline[{}]: attribute: no element with id \"{}\"", i, set->element));
      }
      if (set->value) {
        if (auto done = check_value(*set->value, ids); !done) return fail(fmt::format("timeline[{}]: attribute: {}", i, done.error()));
      }
    }
  }
  return {};
}

}  // namespace

int64_t hid_access(PermissionState state) {
  switch (state) {
    case PermissionState::granted:
      return platform::kHidAccessGranted;
    case PermissionState::denied:
      return platform::kHidAccessDenied;
    case PermissionState::undetermined:
      break;
  }
  return platform::kHidAccessUnknown;
}

bool Knob::strikes(int64_t attempt) const {
  return always || std::find(attempts.begin(), attempts.end(), attempt) != attempts.end();
}

Scenario& Scenario::with_app(ScenarioApp app) {
  if (apps.empty() && !front) front = app.pid;
  apps.push_back(std::move(app));
  return *this;
}

Scenario& Scenario::at(int64_t at_ms, Action action) {
  timeline.push_back(TimelineItem{at_ms, std::move(action)});
  return *this;
}

int64_t Scenario::end_ms() const {
  if (duration_ms) return *duration_ms;
  int64_t end = 0;
  for (const auto& item : timeline) end = std::max(end, item.at_ms);
  return end;
}

Action mouse_down(bool right, int64_t click_state) {
  platform::InputEvent e;
  e.type = right ? platform::kRightMouseDown : platform::kLeftMouseDown;
  e.click_state = click_state;
  return Input{e};
}

Action key_down(int64_t key_code, uint64_t flags, std::string characters,
                std::optional<std::string> characters_ignoring_modifiers) {
  platform::InputEvent e;
  e.type = platform::kKeyDown;
  e.key_code = key_code;
  e.flags = flags;
  e.characters_ignoring_modifiers = characters_ignoring_modifiers.value_or(characters);
  e.characters = std::move(characters);
  return Input{e};
}

Scenario quiet_desktop() {
  Scenario s;
  s.time = TimeMode::real_time;
  ScenarioApp app;
  app.pid = 501;
  app.name = "TextEdit";
  app.bundle_id = "com.apple.TextEdit";
  s.with_app(std::move(app));
  s.screens = {platform::Rect{{0, 0}, {1440, 900}}};
  s.displays = {ScenarioDisplay{}};
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.executable_path = exe.string();
  return s;
}

Result<Scenario> parse_scenario(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return fail(value.error());
  const json::Value& v = *value;
  Reader r(v);
  Scenario s = quiet_desktop();
  s.time = TimeMode::virtual_time;
  s.start_ms = r.opt_i64("startMs");
  if (auto time = r.opt_text("time")) {
    if (*time == "real") s.time = TimeMode::real_time;
    else if (*time != "virtual") r.set_error(fmt::format("time \"{}\" is neither \"virtual\" nor \"real\"", *time));
  }
  s.permissions = r.optional("permissions", read_permissions);
  if (auto apps = r.opt_list("apps", read_app)) {
    s.apps = std::move(*apps);
    s.front = s.apps.empty() ? std::nullopt : std::optional<int32_t>(s.apps.front().pid);
  }
  if (const json::Value* front = r.raw("front")) {
    auto pid = read_front(*front);
    if (pid) s.front = *pid;
    else r.set_error(Reader::for_field("front", pid.error(), *front));
  }
  s.pointer = r.optional("pointer", read_point);
  if (auto screens = r.opt_list("screens", read_rect)) s.screens = std::move(*screens);
  if (auto displays = r.opt_list("displays", read_display)) {
    s.displays = std::move(*displays);
    for (size_t i = 0; i < s.displays.size(); ++i) {
      if (s.displays[i].id == 0) s.displays[i].id = static_cast<uint32_t>(i + 1);
    }
  }
  if (r.has("pasteboard")) {
    auto pasteboard = r.field("pasteboard", [](const json::Value& p) -> Result<std::pair<int64_t, std::optional<std::string>>> {
      Reader pr(p);
      auto count = pr.opt_i64("changeCount").value_or(0);
      auto content = pr.opt_text("text");
      if (auto done = pr.finish(); !done) return fail(done.error());
      return std::pair{count, content};
    });
    s.pasteboard_change_count = pasteboard.first;
    s.pasteboard_text = pasteboard.second;
  }
  if (const json::Value* path = r.raw("executablePath")) {
    if (path->is_null()) s.executable_path.reset();
    else s.executable_path = r.text("executablePath");
  }
  s.event_tap_fails = r.opt_boolean("eventTapFails").value_or(false);
  s.screenshot = r.optional("screenshot", read_knobs).value_or(ScreenshotKnobs{});
  s.hits = r.opt_list("hits", read_hit).value_or(std::vector<Hit>{});
  if (auto log = r.opt_text("callLog")) s.call_log = std::filesystem::path(*log);
  if (r.has("timeline")) {
    const json::Value& items = *r.raw("timeline");
    if (!items.is_array()) {
      r.set_error(Reader::for_field("timeline", Reader::type_error(items, "a sequence"), items));
    } else {
      s.timeline.clear();
      for (size_t i = 0; i < items.size() && r.ok(); ++i) {
        auto item = read_item(items[i]);
        if (item) s.timeline.push_back(std::move(*item));
        else r.set_error(fmt::format("timeline[{}]: {}", i, item.error()));
      }
    }
  }
  s.duration_ms = r.opt_i64("durationMs");
  if (auto end = r.opt_text("atEnd")) {
    if (*end == "exit") s.at_end = AtEnd::exit;
    else if (*end != "wait") r.set_error(fmt::format("atEnd \"{}\" is neither \"wait\" nor \"exit\"", *end));
  }
  if (auto done = r.finish(); !done) return fail(done.error());
  if (auto refs = check_references(s); !refs) return fail(refs.error());
  // Items run in time order; items of the same time keep the file's order.
  std::stable_sort(s.timeline.begin(), s.timeline.end(),
                   [](const TimelineItem& a, const TimelineItem& b) { return a.at_ms < b.at_ms; });
  return s;
}

Result<Scenario> load_scenario(const std::filesystem::path& path) {
  auto text = ordovane::files::read_all(path);
  if (!text) return fail(fmt::format("scenario {}: {}", path.string(), text.error()));
  auto scenario = parse_scenario(*text);
  if (!scenario) return fail(fmt::format("scenario {}: {}", path.string(), scenario.error()));
  return scenario;
}

}  // namespace vistrel::sim
