// The recorder and the tap's dispatch over the Linux stand-in, in process: a scripted desktop, the
// parent's permit answers prepared in a file, and the frames read back from the output file.
#include "capture/core/recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "capture/core/ax_probe.h"
#include "capture/core/capture_stream.h"
#include "capture/core/screen_shooter.h"
#include "capture/core/tap.h"
#include "capture/platform/linux/sim_platform.h"
#include "common/files.h"
#include "common/json.h"
#include "test_support.h"

namespace vistrel {
namespace {

using ordovane::json::Value;
using platform::InputEvent;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int32_t kEditor = 10;
constexpr int32_t kBrowser = 20;
const std::string kAllow(512, '\x01');

sim::ScenarioElement element(std::string id, std::string role, platform::Rect frame,
                         std::vector<sim::ScenarioElement> children = {}) {
  sim::ScenarioElement e;
  e.id = std::move(id);
  e.attributes["AXRole"] = role;
  e.attributes["AXPosition"] = frame.origin;
  e.attributes["AXSize"] = frame.size;
  e.children = std::move(children);
  return e;
}

sim::ScenarioApp app(int32_t pid, std::string name, std::string bundle_id) {
  sim::ScenarioApp a;
  a.pid = pid;
  a.name = std::move(name);
  a.bundle_id = std::move(bundle_id);
  return a;
}

// An editor with a text field in its window, and a browser showing an address; one 1440×900 screen.
sim::Scenario desktop() {
  sim::Scenario s = sim::quiet_desktop();
  s.time = sim::TimeMode::virtual_time;
  s.at_end = sim::AtEnd::exit;
  s.start_ms = kStart;
  s.permissions = sim::ScenarioPermissions{};
  s.apps.clear();
  s.front.reset();
  s.pointer = platform::Point{100, 200};
  s.duration_ms = 60'000;
  // A small display keeps each picture cheap, so no capture nears its wait limit even under a
  // sanitizer on a loaded machine.
  s.displays = {sim::ScenarioDisplay{.id = 1, .width = 288, .height = 180}};

  auto doc = element("doc", "AXWindow", {{0, 0}, {1440, 900}},
                     {element("field", "AXTextField", {{50, 150}, {400, 100}})});
  doc.attributes["AXTitle"] = "Doc 1";
  sim::ScenarioApp editor = app(kEditor, "Editor", "com.example.editor");
  editor.attributes["AXFocusedWindow"] = sim::Ref{"doc"};
  editor.windows.push_back(std::move(doc));

  auto web = element("web", "AXWebArea", {{0, 0}, {1440, 900}});
  web.attributes["AXURL"] = platform::AXUrl{"https://example.com/a"};
  auto page = element("page", "AXWindow", {{0, 0}, {1440, 900}}, {std::move(web)});
  page.attributes["AXTitle"] = "Example";
  sim::ScenarioApp browser = app(kBrowser, "Browser", "com.example.browser");
  browser.attributes["AXFocusedWindow"] = sim::Ref{"page"};
  browser.windows.push_back(std::move(page));

  s.with_app(std::move(editor)).with_app(std::move(browser));
  return s;
}

struct Frame {
  Value message;
  std::string payload;
};

std::vector<Frame> decode(const std::string& bytes) {
  std::vector<Frame> out;
  size_t at = 0;
  namespace framing = ordovane::capture_framing;
  while (at + framing::kHeaderLength <= bytes.size()) {
    const auto header = framing::decode_header(std::string_view(bytes).substr(at, framing::kHeaderLength));
    const size_t json_length = header->json_length;
    const size_t payload_length = header->payload_length;
    at += framing::kHeaderLength;
    auto message = ordovane::json::parse(std::string_view(bytes).substr(at, json_length));
    EXPECT_TRUE(message.has_value()) << bytes.substr(at, json_length);
    out.push_back({message.value_or(Value()), bytes.substr(at + json_length, payload_length)});
    at += json_length + payload_length;
  }
  EXPECT_EQ(at, bytes.size()) << "torn frame at the end";
  return out;
}

// One recording run over the stand-in: the parent's answers come from `answers`, one byte per
// permit question, and end of input after them.
class Session {
 public:
  explicit Session(sim::Scenario scenario, std::string answers = kAllow)
      : sim_(std::move(scenario), std::nullopt),
        answers_(open_file("answers", answers, O_RDONLY)),
        output_(open_file("output", "", O_WRONLY)),
        error_(open_file("error", "", O_WRONLY)),
        stream_({.input_fd = answers_, .output_fd = output_, .stream = true, .on_broken_pipe = {}}),
        shooter_(stream_, sim_.platform().screen, sim_.platform().imaging,
                 {.error_fd = error_, .wait_limit = kCaptureWaitLimit}),
        probe_(sim_.platform().accessibility),
        recorder_({.clock = sim_.platform().clock,
                   .workspace = sim_.platform().workspace,
                   .loop = sim_.platform().loop,
                   .stream = stream_,
                   .shooter = shooter_,
                   .probe = probe_,
                   .error_fd = error_}) {}
  ~Session() {
    ::close(answers_);
    ::close(output_);
    ::close(error_);
  }

  Recorder& recorder() { return recorder_; }
  sim::World& world() { return sim_.world(); }
  // Feeds one event as the tap delivers it (and, for keys, the key monitor).
  void tap(const InputEvent& event) {
    tap::on_event(recorder_, sim_.platform().workspace, event);
    if (event.type == platform::kKeyDown) tap::on_monitored_key(recorder_, event);
  }
  void at(int64_t elapsed_ms) { sim_.world().set_virtual_elapsed(elapsed_ms); }
  // Runs what the loop holds (result frames) to the scenario's end.
  void run_loop() { sim_.platform().loop.run(); }

  std::vector<Frame> frames() const { return decode(ordovane::files::read_all(dir_ / "output").value_or("")); }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& f : frames()) out.push_back(f.message.value("type", ""));
    return out;
  }
  // The records of "events" (and "focus", with `focus`) messages, in order.
  std::vector<Value> records(bool focus = false) const {
    std::vector<Value> out;
    for (const auto& f : frames()) {
      if (f.message.value("type", "") == (focus ? "focus" : "events")) out.push_back(f.message["event"]);
    }
    return out;
  }
  std::string error_text() const { return ordovane::files::read_all(dir_ / "error").value_or(""); }

 private:
  int open_file(const char* name, std::string_view content, int mode) {
    ordovane::testing::write_file(dir_ / name, content);
    return ::open((dir_ / name).c_str(), mode | O_CLOEXEC);
  }

  ordovane::testing::TempDir dir_;
  sim::SimPlatform sim_;
  int answers_;
  int output_;
  int error_;
  CaptureStream stream_;
  ScreenShooter shooter_;
  AXProbe probe_;
  Recorder recorder_;
};

InputEvent key(int64_t code, uint64_t flags, std::string characters, std::string ignoring = "") {
  InputEvent e;
  e.type = platform::kKeyDown;
  e.key_code = code;
  e.flags = flags;
  e.characters = std::move(characters);
  e.characters_ignoring_modifiers = ignoring.empty() ? e.characters : std::move(ignoring);
  return e;
}

InputEvent click(int64_t state = 1, bool right = false) {
  InputEvent e;
  e.type = right ? platform::kRightMouseDown : platform::kLeftMouseDown;
  e.click_state = state;
  return e;
}

void type_text(Session& s, std::string_view text) {
  for (char c : text) s.tap(key(0, 0, std::string(1, c)));
}

TEST(VistrelRecorder, EpisodeIdentifierIsEpAndAnUpperCaseUuid) {
  Session s(desktop());
  const std::string& id = s.recorder().episode_id();
  ASSERT_EQ(id.size(), 39u);
  EXPECT_EQ(id.substr(0, 3), "ep-");
  for (char c : id.substr(3)) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << id;
}

TEST(VistrelRecorder, ClickRecordWithBeforeShotThenResultWithRefSeq) {
  Session s(desktop());
  s.at(1000);
  s.tap(click());
  s.at(1100);
  s.tap(key(8, platform::kFlagCommand, "c"));  // a shortcut written before the result frame
  s.run_loop();

  EXPECT_EQ(s.types(), (std::vector<std::string>{"permit", "permit", "frame", "events", "permit", "permit",
                                                 "frame", "events", "permit", "frame", "events"}));
  auto records = s.records();
  ASSERT_EQ(records.size(), 3u);
  Value& first = records[0];
  EXPECT_EQ(first["kind"], "click");
  EXPECT_EQ(first["seq"], 0);
  EXPECT_EQ(first["timestampMs"], kStart + 1000);
  EXPECT_EQ(first["dtMsFromPrev"], 0);
  EXPECT_EQ(first["app"], "Editor");
  EXPECT_EQ(first["bundleId"], "com.example.editor");
  EXPECT_EQ(first["cursor"], Value::parse("[100.0, 200.0]"));
  EXPECT_EQ(first["screenshotFull"], "frames/0-full.jpg");
  EXPECT_EQ(first["target"]["role"], "AXTextField");
  EXPECT_FALSE(first.contains("refSeq"));
  EXPECT_FALSE(first.contains("url"));

  EXPECT_EQ(records[1]["kind"], "shortcut");
  EXPECT_EQ(records[1]["key"], "cmd+c");
  EXPECT_EQ(records[1]["seq"], 1);
  EXPECT_EQ(records[1]["dtMsFromPrev"], 100);

  Value& result = records[2];
  EXPECT_EQ(result["kind"], "result");
  EXPECT_EQ(result["refSeq"], 0);
  EXPECT_EQ(result["seq"], 2);  // the shortcut took 1
  EXPECT_EQ(result["dtMsFromPrev"], 0);
  EXPECT_EQ(result["timestampMs"], kStart + 1450);
  EXPECT_EQ(result["screenshotFull"], "frames/2-full.jpg");
  EXPECT_FALSE(result.contains("target"));

  // Frames are named after the seq of the record that carries them, with the pointer as fractions.
  auto frames = s.frames();
  EXPECT_EQ(frames[2].message["seq"], 0);
  EXPECT_EQ(frames[2].message["kind"], "before");
  EXPECT_DOUBLE_EQ(frames[2].message["cursor"][0].get<double>(), 100.0 / 1440);
  EXPECT_DOUBLE_EQ(frames[2].message["cursor"][1].get<double>(), 200.0 / 900);
  EXPECT_EQ(frames[9].message["seq"], 2);
  EXPECT_EQ(frames[9].message["kind"], "after");
}

TEST(VistrelRecorder, RefusedPermitsAndTheTimeBetweenRecords) {
  // Answers: click allowed with its shot refused; click refused; click allowed and shot allowed;
  // the first result frame's shot refused, the second allowed.
  Session s(desktop(), std::string("\x01\x00\x00\x01\x01", 5) + std::string("\x00\x01", 2));
  s.at(1000);
  s.tap(click());
  s.at(1200);
  s.tap(click());  // refused: nothing written, the previous time stays
  s.at(1300);
  s.world().shift_clock(-5000);  // the wall clock is set back
  s.tap(click());
  s.run_loop();

  auto records = s.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["seq"], 0);
  EXPECT_FALSE(records[0].contains("screenshotFull"));
  EXPECT_EQ(records[1]["kind"], "click");
  EXPECT_EQ(records[1]["seq"], 1);
  EXPECT_EQ(records[1]["dtMsFromPrev"], 300 - 5000);
  EXPECT_EQ(records[1]["screenshotFull"], "frames/1-full.jpg");
  // Result frames are written whether or not their shot was allowed.
  EXPECT_EQ(records[2]["kind"], "result");
  EXPECT_EQ(records[2]["refSeq"], 0);
  EXPECT_FALSE(records[2].contains("screenshotFull"));
  EXPECT_EQ(records[3]["refSeq"], 1);
  EXPECT_EQ(records[3]["seq"], 3);
  EXPECT_EQ(records[3]["screenshotFull"], "frames/3-full.jpg");
}

TEST(VistrelRecorder, EndOfInputLeavesOnlyQuestionsAndFinish) {
  sim::Scenario scenario = desktop();
  Session s(scenario, "");
  s.tap(click());
  type_text(s, "ab");
  s.tap(click());
  s.recorder().poll_focus();
  s.recorder().finalize_episode("completed");
  // End of input answers every question no: only the questions and "finish" reach the parent.
  for (const auto& type : s.types()) EXPECT_TRUE(type == "permit" || type == "finish") << type;
  EXPECT_EQ(s.types().back(), "finish");
}

TEST(VistrelRecorder, PasteCarriesTheLastClipboardChange) {
  Session s(desktop());
  s.tap(key(9, platform::kFlagCommand, "v"));  // before any change since start-up
  s.world().change_pasteboard("日本語テキスト👍🏽");
  s.world().set_front(kBrowser);
  s.tap(key(9, platform::kFlagCommand | platform::kFlagShift, "V"));  // the change is noticed here
  s.world().change_pasteboard(std::nullopt);                          // an image
  s.world().set_front(std::nullopt);
  s.tap(key(9, platform::kFlagCommand, "v"));
  s.tap(key(48, platform::kFlagCommand, "\t"));

  auto records = s.records();
  ASSERT_EQ(records.size(), 4u);  // three pastes and the shortcut; the result frames have not run
  EXPECT_EQ(records[0]["kind"], "paste");
  EXPECT_EQ(records[0]["key"], "cmd+v");
  EXPECT_FALSE(records[0].contains("clipboardFromApp"));
  EXPECT_FALSE(records[0].contains("clipboardCharCount"));
  EXPECT_EQ(records[1]["key"], "cmd+v");
  EXPECT_EQ(records[1]["clipboardFromApp"], "Browser");
  EXPECT_EQ(records[1]["clipboardCharCount"], 8);
  EXPECT_EQ(records[1]["url"], "https://example.com/a");
  // No application in front at the change, nor at the paste.
  EXPECT_FALSE(records[2].contains("clipboardFromApp"));
  EXPECT_EQ(records[2]["clipboardCharCount"], 0);
  EXPECT_FALSE(records[2].contains("app"));
  EXPECT_FALSE(records[2].contains("bundleId"));
  EXPECT_FALSE(records[2].contains("url"));
  EXPECT_EQ(records[2]["target"]["role"], "AXTextField");  // still looked up at the cursor
  EXPECT_EQ(records[3]["kind"], "shortcut");
  EXPECT_EQ(records[3]["key"], "cmd+key48");
}

TEST(VistrelRecorder, TypingIsFlushedAsCountAndKind) {
  Session s(desktop());
  s.world().set_pointer({1000, 800});  // outside the text field
  type_text(s, "abc");
  s.at(500);
  s.tap(click());
  // Typed into the editor, then into the browser without a click: the first key there flushes.
  type_text(s, "12");
  s.world().set_front(kBrowser);
  s.tap(key(18, platform::kFlagShift, "１"));
  s.tap(key(19, 0, "2"));
  s.tap(key(8, platform::kFlagCommand, "c"));

  auto records = s.records();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0]["kind"], "type");
  EXPECT_EQ(records[0]["inputCharCount"], 3);
  EXPECT_EQ(records[0]["inputKind"], "text");
  EXPECT_EQ(records[0]["timestampMs"], kStart + 500);  // the flush's time, not the typing's
  EXPECT_EQ(records[0]["target"]["role"], "AXWindow");  // under the mouse at the flush
  EXPECT_FALSE(records[0].contains("screenshotFull"));
  EXPECT_FALSE(records[0].contains("text"));
  EXPECT_EQ(records[1]["kind"], "click");
  EXPECT_EQ(records[2]["inputCharCount"], 2);
  EXPECT_EQ(records[2]["inputKind"], "number");
  EXPECT_EQ(records[2]["app"], "Browser");  // in front at the flush
  EXPECT_EQ(records[3]["inputKind"], "number");  // full-width digit and digit, flushed by Command
  EXPECT_EQ(records[4]["kind"], "shortcut");
  for (const auto& r : records) EXPECT_FALSE(r.contains("text"));
  // The type records asked no screenshot: one permit each.
  EXPECT_EQ(s.types()[0], "permit");
  EXPECT_EQ(s.types()[1], "events");
}

TEST(VistrelRecorder, MouseKindsAndTheTabKey) {
  Session s(desktop());
  s.tap(click(1));
  s.tap(click(2));
  s.tap(click(3));
  s.tap(click(1, true));
  s.tap(key(0, platform::kFlagControl | platform::kFlagOption, "a"));  // not a shortcut: typing
  InputEvent other;
  other.type = 5;  // never in the tap's mask, and ignored if delivered
  s.tap(other);
  std::vector<std::string> kinds;
  for (const auto& r : s.records()) kinds.push_back(r["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"click", "doubleclick", "doubleclick", "rightclick"}));
}

TEST(VistrelRecorder, PauseKeepsTypingAndDropsActions) {
  Session s(desktop());
  const InputEvent pause = key(35, platform::kFlagControl | platform::kFlagOption, "π", "p");
  const InputEvent pause_shift =
      key(35, platform::kFlagControl | platform::kFlagOption | platform::kFlagShift, "∏", "P");
  s.tap(click());  // its result frame will find the recorder paused
  s.tap(pause);    // also typed: "π"
  EXPECT_TRUE(s.recorder().paused());
  s.tap(pause_shift);  // Shift: no toggle, but typed
  EXPECT_TRUE(s.recorder().paused());
  s.run_loop();  // result frame while paused: not written
  type_text(s, "xy");
  s.tap(click());  // paused: the flush discards the buffered characters, the click is dropped
  type_text(s, "z");
  s.tap(pause);  // resumes; "π" typed
  EXPECT_FALSE(s.recorder().paused());
  s.tap(click(1, true));

  auto records = s.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["kind"], "click");
  EXPECT_EQ(records[1]["kind"], "type");
  EXPECT_EQ(records[1]["inputCharCount"], 2);  // "z" and "π" typed after the paused flush
  EXPECT_EQ(records[1]["inputKind"], "text");
  EXPECT_EQ(records[1]["seq"], 1);
  EXPECT_EQ(records[2]["kind"], "rightclick");
  EXPECT_EQ(s.error_text(), "⏸ 一時停止\n▶\uFE0E 再開\n");
}

TEST(VistrelRecorder, NoScreenLeavesTheCursorUndivided) {
  sim::Scenario scenario = desktop();
  scenario.screens.clear();
  Session s(std::move(scenario));
  s.tap(click(1, true));
  auto frames = s.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].message["cursor"], Value::parse("[100.0, 200.0]"));
  EXPECT_EQ(frames[3].message["event"]["cursor"], Value::parse("[100.0, 200.0]"));
}

// A text view's value is its whole text, and a window can hold many long texts: whatever the screen
// shows, the click's record goes out, with each text cut to its bound.
TEST(VistrelRecorder, LongScreenTextsStillFitTheClicksRecord) {
  std::string megabyte;
  for (int i = 0; i < 350'000; ++i) megabyte += "\u3042";
  sim::Scenario text_view = desktop();
  text_view.apps[0].windows[0].children[0].attributes["AXValue"] = megabyte;

  // Every text the probe reads at its bound, each character a control character (six bytes once
  // written): the deepest path, six nearby texts, a window title and an address.
  const std::string worst(5000, '\x01');
  sim::Scenario crowded = desktop();
  sim::ScenarioElement& doc = crowded.apps[0].windows[0];
  doc.attributes["AXTitle"] = worst;
  sim::ScenarioElement tv;
  tv.id = "tv";
  for (const char* name : {"AXRole", "AXSubrole", "AXValue", "AXIdentifier", "AXRoleDescription", "AXHelp"}) {
    tv.attributes[name] = worst;
  }
  sim::ScenarioElement group;
  group.attributes["AXRole"] = worst;
  group.children.push_back(std::move(tv));
  for (int i = 0; i < 7; ++i) {
    sim::ScenarioElement sibling;
    sibling.attributes["AXRole"] = worst;
    sibling.attributes["AXTitle"] = worst;
    group.children.push_back(std::move(sibling));
  }
  for (int level = 1; level < 18; ++level) {  // 18 groups: the window is the 20th element up
    sim::ScenarioElement up;
    up.attributes["AXRole"] = worst;
    up.children.push_back(std::move(group));
    group = std::move(up);
  }
  sim::ScenarioElement web;
  web.attributes["AXRole"] = "AXWebArea";
  web.attributes["AXURL"] = worst;
  doc.children = {std::move(web), std::move(group)};
  crowded.hits.push_back({platform::Rect{{0, 0}, {1440, 900}}, "tv"});

  struct Case {
    const char* name;
    sim::Scenario scenario;
    std::string label;
    std::optional<std::string> url;
    size_t path;
    size_t nearby;
  };
  const Case cases[] = {
      {"a text view holding a megabyte", text_view, megabyte.substr(0, 3 * AXProbe::kMaxLabelLength), std::nullopt,
       3, 0},
      {"every text at its bound", crowded, worst.substr(0, AXProbe::kMaxLabelLength),
       worst.substr(0, AXProbe::kMaxUrlLength), 20, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.scenario);
    s.tap(click(1, true));
    EXPECT_EQ(s.types(), (std::vector<std::string>{"permit", "permit", "frame", "events"}));
    auto records = s.records();
    ASSERT_EQ(records.size(), 1u);
    const Value& target = records[0]["target"];
    EXPECT_EQ(target["label"], c.label);
    EXPECT_EQ(records[0].contains("url") ? std::optional<std::string>(records[0]["url"]) : std::nullopt, c.url);
    EXPECT_EQ(target["path"].size(), c.path);
    EXPECT_EQ(target["nearbyText"].size(), c.nearby);
  }
}

TEST(VistrelRecorder, FocusSpans) {
  Session s(desktop());
  auto poll = [&](int64_t at) {
    s.at(at);
    s.recorder().poll_focus();
  };
  poll(1500);  // opens the first span, writes nothing
  s.world().set_attribute("doc", "AXTitle", sim::Value("Doc 2"));
  poll(3000);  // new title: closes the span
  poll(4500);  // nothing changed
  s.world().set_front(kBrowser);
  poll(6000);
  s.world().set_front(std::nullopt);
  poll(7500);  // no application: closes the browser span
  poll(9000);  // the period without one writes nothing
  s.world().set_front(kEditor);
  poll(10500);
  s.world().shift_clock(-20'000);
  s.recorder().finalize_episode("completed");

  auto spans = s.records(true);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0]["app"], "Editor");
  EXPECT_EQ(spans[0]["bundleId"], "com.example.editor");
  EXPECT_EQ(spans[0]["windowTitle"], "Doc 1");
  EXPECT_EQ(spans[0]["enterAtMs"], kStart + 1500);
  EXPECT_EQ(spans[0]["exitAtMs"], kStart + 3000);
  EXPECT_EQ(spans[0]["durationMs"], 1500);
  EXPECT_FALSE(spans[0].contains("url"));
  EXPECT_EQ(spans[1]["windowTitle"], "Doc 2");
  EXPECT_EQ(spans[1]["durationMs"], 3000);
  EXPECT_EQ(spans[2]["app"], "Browser");
  EXPECT_EQ(spans[2]["url"], "https://example.com/a");
  EXPECT_EQ(spans[2]["exitAtMs"], kStart + 7500);
  EXPECT_EQ(spans[3]["enterAtMs"], kStart + 10500);
  EXPECT_EQ(spans[3]["durationMs"], -20'000);  // the clock was set back
  EXPECT_EQ(s.types().back(), "finish");
  EXPECT_EQ(s.frames().back().message["sessionId"], s.recorder().episode_id());
}

TEST(VistrelRecorder, FocusPollsWithoutLeaveChangeNothing) {
  // Allowed, refused twice, allowed.
  Session s(desktop(), std::string("\x01\x00\x00\x01", 4));
  s.at(1500);
  s.recorder().poll_focus();
  s.world().set_front(kBrowser);
  s.at(3000);
  s.recorder().poll_focus();
  s.world().set_front(kEditor);
  s.at(4500);
  s.recorder().poll_focus();
  s.at(6000);
  s.recorder().poll_focus();  // the same as before the refused polls: the span goes on
  s.recorder().finalize_episode("completed");
  auto spans = s.records(true);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["enterAtMs"], kStart + 1500);
  EXPECT_EQ(spans[0]["exitAtMs"], kStart + 6000);
}

TEST(VistrelRecorder, BundleAloneMakesNoNewSpan) {
  sim::Scenario scenario = desktop();
  // A second process with the same name and window title but another bundle identifier.
  sim::ScenarioApp twin = app(30, "Editor", "com.example.editor2");
  auto doc = element("doc2", "AXWindow", {{0, 0}, {1440, 900}});
  doc.attributes["AXTitle"] = "Doc 1";
  twin.attributes["AXFocusedWindow"] = sim::Ref{"doc2"};
  twin.windows.push_back(std::move(doc));
  scenario.with_app(std::move(twin));
  Session s(std::move(scenario));
  s.at(1500);
  s.recorder().poll_focus();
  s.world().set_front(30);
  s.at(3000);
  s.recorder().poll_focus();
  s.recorder().finalize_episode("completed");
  auto spans = s.records(true);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["bundleId"], "com.example.editor");
}

TEST(VistrelRecorder, FinishKeepsTypingBackAndWritesTheSpanEvenWhilePaused) {
  Session s(desktop());
  s.at(1500);
  s.recorder().poll_focus();
  type_text(s, "secret");
  s.recorder().toggle_pause();
  s.at(2000);
  s.recorder().finalize_episode("completed");
  EXPECT_EQ(s.types(), (std::vector<std::string>{"permit", "focus", "finish"}));
  EXPECT_TRUE(s.records().empty());
}

}  // namespace
}  // namespace vistrel
