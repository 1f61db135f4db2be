// The real `vistrel` binary under scripted desktops: each mode's standard output, standard error
// and exit status byte for byte, and in record mode exactly the permits and records a scenario
// implies, answered by the fake parent.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "fakes/vistrel_parent.h"
#include "test_support.h"

namespace vistrel {
namespace {

using ordovane::json::Value;
using ordovane::testing::ParentOptions;
using ordovane::testing::ParentRun;
using ordovane::testing::PermitScript;

constexpr int64_t kStart = 1'700'000'000'000;

const std::string kBanner =
    "✓ トレース記録を開始しました → クラウド画像送信\n"
    "  そのまま普段の業務をしてください(業務の区切り・命名は不要。後で自動分割します)。\n"
    "  Ctrl+Opt+P: 一時停止・再開 / Ctrl+C: 終了\n"
    "  ※ 入力内容は記録しません(文字数・種別のみ)\n"
    "  ※ 画面テキストのOCRは無効(--ocr で有効化)\n"
    "  記録: 操作イベント + 操作後フレーム + フォーカス滞在 → analyze.py --interpret で業務分割+フロー生成\n";
const std::string kStopLine = "\n■ 記録を終了しました → クラウド画像送信\n";
const std::string kTapFailure =
    "✗ イベントタップを作成できません。Input Monitoring と アクセシビリティ権限を確認してください。\n";

std::string gate_refusal(const std::string& accessibility, const std::string& screen, const std::string& input) {
  return "⚠︎ 権限が不足しています(accessibility=" + accessibility + " screen_recording=" + screen +
         " input_monitoring=" + input + ")。\n   ./setup.sh を実行して3つの権限を付与してください。\n";
}

// One editor whose window fills the 1440×900-point screen; a small display keeps pictures cheap.
Value desktop() {
  return Value::parse(R"({
    "startMs": 1700000000000,
    "permissions": {},
    "apps": [{"pid": 10, "name": "Editor", "bundleId": "com.example.editor",
              "attributes": {"AXFocusedWindow": {"ref": "doc"}},
              "windows": [{"id": "doc", "attributes": {"AXRole": "AXWindow", "AXTitle": "Plan/2025",
                            "AXPosition": {"point": [0, 0]}, "AXSize": {"size": [1440, 900]}}}]}],
    "pointer": [360, 450],
    "displays": [{"id": 1, "width": 64, "height": 40}]
  })");
}

class VistrelEntry : public ::testing::Test {
 protected:
  std::string scenario_path(const Value& scenario) {
    const auto path = dir_ / ("scenario-" + std::to_string(count_++) + ".json");
    ordovane::testing::write_file(path, scenario.dump());
    return path.string();
  }

  // A one-shot run with plain output.
  ordovane::process::Output run_plain(const Value& scenario, std::vector<std::string> args) {
    const auto dir = ordovane::process::executable_dir();
    auto out = ordovane::process::run((dir ? *dir : std::filesystem::path(".")) / "vistrel", args,
                                      {.input = std::nullopt,
                                       .timeout = std::chrono::milliseconds(20'000),
                                       .env = {{"VISTREL_SIM", scenario_path(scenario)}}});
    EXPECT_TRUE(out.has_value()) << out.error().text;
    return out.value_or(ordovane::process::Output{});
  }

  ParentRun run_framed(const Value& scenario, std::vector<std::string> args,
                       PermitScript permits = PermitScript::always(1)) {
    ParentOptions options;
    options.args = std::move(args);
    options.env = {{"VISTREL_SIM", scenario_path(scenario)}};
    options.serve.permits = std::move(permits);
    auto run = ordovane::testing::run_vistrel(options);
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(run.killed);
    return run;
  }

  ordovane::testing::TempDir dir_;
  int count_ = 0;
};

std::vector<Value> events(const ParentRun& run) {
  std::vector<Value> out;
  for (const auto& m : run.of_type("events")) out.push_back(m.message["event"]);
  return out;
}

TEST_F(VistrelEntry, OneShotModesPrintTheirLinesAndTheEarliestFlagWins) {
  Value scenario = desktop();
  scenario["permissions"] = Value::parse(R"({"screenRecording": "denied", "inputMonitoring": 5})");
  scenario["executablePath"] = "/Applications/Ordovane AI.app/Contents/MacOS/vistrel";
  const std::string states = "accessibility=granted\nscreen_recording=denied\ninput_monitoring=unknown\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"--check"}, states},
      {{"--check", "--stream"}, states},
      {{"--path", "--check"}, states},
      {{"--once", "--check"}, states},
      {{"--selftest-ocr", "--request"}, states},
      {{"--path"}, "/Applications/Ordovane AI.app/Contents/MacOS/vistrel\n"},
      {{"--once", "--selftest-ocr", "--path"}, "/Applications/Ordovane AI.app/Contents/MacOS/vistrel\n"},
      {{"--selftest-ocr"}, "full=nil textLines=-1 center=nil\n"},
  };
  for (const auto& c : cases) {
    const auto out = run_plain(scenario, c.args);
    EXPECT_EQ(out.out, c.out) << c.args.front();
    EXPECT_EQ(out.err, "") << c.args.front();
    EXPECT_EQ(out.describe(), "exit status: 0") << c.args.front();
  }

  // Without a path from the bundle, the first argument stands in.
  scenario["executablePath"] = nullptr;
  const auto dir = ordovane::process::executable_dir();
  const auto out = run_plain(scenario, {"--path"});
  EXPECT_EQ(out.out, ((dir ? *dir : std::filesystem::path(".")) / "vistrel").string() + "\n");
}

TEST_F(VistrelEntry, RequestAsksAllThreeThenReportsWithoutWaiting) {
  Value scenario = desktop();
  scenario["permissions"] =
      Value::parse(R"({"accessibility": "denied", "screenRecording": "undetermined", "inputMonitoring": "denied"})");
  scenario["callLog"] = (dir_ / "calls").string();
  const auto out = run_plain(scenario, {"--request"});
  // An undetermined permission is granted by the stand-in's prompt; a denied one stays denied.
  EXPECT_EQ(out.out, "accessibility=denied\nscreen_recording=granted\ninput_monitoring=denied\n");
  EXPECT_EQ(out.describe(), "exit status: 0");
  EXPECT_EQ(ordovane::files::read_all(dir_ / "calls").value_or(""),
            "request accessibility\nrequest screenRecording\nrequest inputMonitoring\n");
}

TEST_F(VistrelEntry, GateRefusesWithTheStatesAndStatusOne) {
  struct Case {
    std::string permissions;
    std::string text;
  };
  const Case cases[] = {
      {R"({"inputMonitoring": "undetermined"})", gate_refusal("granted", "granted", "unknown")},
      {R"({"accessibility": "denied", "inputMonitoring": 1})", gate_refusal("denied", "granted", "denied")},
      {R"({"screenRecording": "denied"})", gate_refusal("granted", "denied", "granted")},
  };
  for (const auto& c : cases) {
    Value scenario = desktop();
    scenario["permissions"] = Value::parse(c.permissions);
    for (const auto& args : {std::vector<std::string>{"--stream"}, std::vector<std::string>{"--stream", "--once"}}) {
      const auto out = run_plain(scenario, args);
      EXPECT_EQ(out.out, "") << c.permissions;  // not a single frame
      EXPECT_EQ(out.err, c.text) << c.permissions;
      EXPECT_EQ(out.describe(), "exit status: 1") << c.permissions;
    }
  }
}

TEST_F(VistrelEntry, TapThatCannotBeMadeEndsWithStatusOne) {
  Value scenario = desktop();
  scenario["eventTapFails"] = true;
  const auto out = run_plain(scenario, {"--stream"});
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err, kTapFailure);
  EXPECT_EQ(out.describe(), "exit status: 1");

  // The one navigation record needs no tap.
  const auto once = run_framed(scenario, {"--stream", "--once"});
  EXPECT_TRUE(once.exited_with(0));
  EXPECT_EQ(once.types().back(), "finish");
}

TEST_F(VistrelEntry, OnceWithoutStreamWritesOnlyFinish) {
  const auto out = run_plain(desktop(), {"--once"});
  ASSERT_GE(out.out.size(), 8u);
  const std::string json = out.out.substr(8);
  const Value finish = Value::parse(json);
  ASSERT_EQ(finish.size(), 2u);
  EXPECT_EQ(finish["type"], "finish");
  const std::string id = finish["sessionId"];
  EXPECT_EQ(out.out, std::string("\0\0\0", 3) + static_cast<char>(json.size()) + std::string(4, '\0') +
                         R"({"sessionId":")" + id + R"(","type":"finish"})");
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.describe(), "exit status: 0");
}

TEST_F(VistrelEntry, OnceWithStreamRecordsOneNavigation) {
  const Value scenario = desktop();
  {
    const auto run = run_framed(scenario, {"--stream", "--once"});
    ASSERT_EQ(run.types(), (std::vector<std::string>{"permit", "permit", "frame", "events", "finish"}));
    const std::string id = run.messages.back().message["sessionId"];
    EXPECT_EQ(run.messages[2].json_text,
              R"({"cursor":[0.25,0.5],"height":40,"kind":"before","seq":0,"sessionId":")" + id +
                  R"(","targetBounds":null,"type":"frame","width":64})");
    EXPECT_EQ(run.messages[2].payload.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_EQ(run.messages[3].json_text,
              R"({"event":{"app":"Editor","bundleId":"com.example.editor","cursor":[360.0,450.0],)"
              R"("dtMsFromPrev":0,"episodeId":")" + id + R"(","kind":"navigate","schema":"ordovane.trace.v0",)"
              R"("screenshotFull":"frames\/0-full.jpg","seq":0,"target":{"frame":[0.0,0.0,1440.0,900.0],)"
              R"("label":"Plan\/2025","nearbyText":["Plan\/2025"],"path":["AXApplication","AXWindow"],)"
              R"("role":"AXWindow","secure":false,"windowTitle":"Plan\/2025"},)"
              R"("timestampMs":1700000000000},"sessionId":")" + id + R"(","type":"events"})");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.exited_with(0));
  }
  struct Case {
    PermitScript permits;
    std::vector<std::string> types;
  };
  const Case cases[] = {
      // The picture refused: the record goes without its name.
      {PermitScript::sequence({1, 0}), {"permit", "permit", "events", "finish"}},
      // The action refused: nothing but "finish".
      {PermitScript::always(0), {"permit", "finish"}},
      {PermitScript::always(2), {"permit", "finish"}},
      {PermitScript::close_input(), {"permit", "finish"}},
  };
  for (const auto& c : cases) {
    const auto run = run_framed(scenario, {"--stream", "--once"}, c.permits);
    EXPECT_EQ(run.types(), c.types);
    for (const auto& e : events(run)) EXPECT_FALSE(e.contains("screenshotFull"));
    EXPECT_TRUE(run.exited_with(0));
  }
}

// The timeline of a short working session, and what the parent must see of it.
TEST_F(VistrelEntry, RecordModeWritesExactlyWhatTheScenarioImplies) {
  Value scenario = desktop();
  scenario["timeline"] = Value::parse(R"([
    {"atMs": 100, "keyDown": {"keyCode": 17, "characters": "t"}},
    {"atMs": 150, "keyDown": {"keyCode": 18, "characters": "1"}},
    {"atMs": 1000, "mouseDown": {"button": "left", "clickState": 1}},
    {"atMs": 1100, "mouseDown": {"button": "left", "clickState": 2}},
    {"atMs": 1200, "keyDown": {"keyCode": 8, "flags": ["command"], "characters": "c"}},
    {"atMs": 2000, "pasteboard": {"text": "copied"}},
    {"atMs": 2100, "keyDown": {"keyCode": 9, "flags": ["command", "shift"], "characters": "V"}},
    {"atMs": 2200, "keyDown": {"keyCode": 48, "flags": ["command"], "characters": "\t"}},
    {"atMs": 2300, "mouseDown": {"button": "right"}},
    {"atMs": 2400, "attribute": {"element": "doc", "name": "AXTitle", "value": "Plan/2026"}},
    {"atMs": 3100, "keyDown": {"keyCode": 0, "characters": "a"}},
    {"atMs": 3200, "sigint": true}
  ])");
  const auto run = run_framed(scenario, {"--stream"});
  // A picture and its permit for every action but typing; the result frames 0.45 s after the
  // clicks and the paste; a focus question at 1.5 s and 3 s; then the last span and "finish".
  const std::vector<std::string> action{"permit", "permit", "frame", "events"};
  const std::vector<std::string> type{"permit", "events"};
  const std::vector<std::string> result{"permit", "frame", "events"};
  std::vector<std::string> want;
  auto add = [&](const std::vector<std::string>& part) { want.insert(want.end(), part.begin(), part.end()); };
  add(type);    // 1000: the click flushes "t1"
  add(action);  // 1000 click
  add(action);  // 1100 doubleclick
  add(action);  // 1200 cmd+c
  add(result);  // 1450 after the click
  add({"permit"});  // 1500 focus: opens the span
  add(result);  // 1550 after the doubleclick
  add(action);  // 2100 paste
  add(action);  // 2200 cmd+tab
  add(action);  // 2300 rightclick
  add(result);  // 2550 after the paste
  add({"permit", "focus"});  // 3000 focus: the title changed
  add({"focus", "finish"});  // 3200 SIGINT; the buffered "a" is not reported
  EXPECT_EQ(run.types(), want);

  const auto records = events(run);
  std::vector<std::string> summary;
  for (const auto& r : records) {
    std::string line = r["kind"].get<std::string>() + " " + std::to_string(r["seq"].get<int64_t>());
    if (r.contains("refSeq")) line += " ref " + std::to_string(r["refSeq"].get<int64_t>());
    if (r.contains("key")) line += " " + r["key"].get<std::string>();
    if (r.contains("inputKind")) line += " " + std::to_string(r["inputCharCount"].get<int64_t>()) + " " +
                                         r["inputKind"].get<std::string>();
    if (r.contains("clipboardCharCount")) line += " clip " + std::to_string(r["clipboardCharCount"].get<int64_t>());
    line += " +" + std::to_string(r["dtMsFromPrev"].get<int64_t>());
    summary.push_back(line);
  }
  EXPECT_EQ(summary, (std::vector<std::string>{
                         "type 0 2 mixed +0", "click 1 +0", "doubleclick 2 +100", "shortcut 3 cmd+c +100",
                         "result 4 ref 1 +0", "result 5 ref 2 +0", "paste 6 cmd+v clip 6 +900",
                         "shortcut 7 cmd+key48 +100", "rightclick 8 +100", "result 9 ref 6 +0"}));
  EXPECT_EQ(records[6]["clipboardFromApp"], "Editor");

  const auto spans = run.of_type("focus");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].message["event"]["windowTitle"], "Plan/2025");
  EXPECT_EQ(spans[0].message["event"]["enterAtMs"], kStart + 1500);
  EXPECT_EQ(spans[0].message["event"]["exitAtMs"], kStart + 3000);
  EXPECT_EQ(spans[1].message["event"]["windowTitle"], "Plan/2026");
  EXPECT_EQ(spans[1].message["event"]["durationMs"], 200);
  EXPECT_NE(spans[0].json_text.find(R"("windowTitle":"Plan\/2025")"), std::string::npos);

  EXPECT_EQ(run.err, kBanner + kStopLine);
  EXPECT_TRUE(run.exited_with(0));
}

TEST_F(VistrelEntry, PauseKeyAndTheFirstFocusTick) {
  Value scenario = desktop();
  scenario["timeline"] = Value::parse(R"([
    {"atMs": 100, "keyDown": {"keyCode": 35, "flags": ["control", "option", "shift"], "characters": "∏",
                              "charactersIgnoringModifiers": "P"}},
    {"atMs": 200, "keyDown": {"keyCode": 35, "flags": ["control", "option"], "characters": "π",
                              "charactersIgnoringModifiers": "p"}},
    {"atMs": 300, "mouseDown": {"button": "left"}},
    {"atMs": 1400, "keyDown": {"keyCode": 35, "flags": ["control", "option"], "characters": "π",
                               "charactersIgnoringModifiers": "p"}},
    {"atMs": 1450, "sigint": true}
  ])");
  const auto run = run_framed(scenario, {"--stream"});
  // Paused from 200 ms: the click, its typing flush and its result are dropped; no focus tick yet.
  EXPECT_EQ(run.types(), (std::vector<std::string>{"finish"}));
  EXPECT_EQ(run.err, kBanner + "⏸ 一時停止\n▶\uFE0E 再開\n" + kStopLine);
  EXPECT_TRUE(run.exited_with(0));
}

TEST_F(VistrelEntry, WithoutStreamRecordModeAsksNothingAndStillFinishes) {
  Value scenario = desktop();
  scenario["timeline"] = Value::parse(R"([
    {"atMs": 500, "mouseDown": {"button": "left"}},
    {"atMs": 4000, "sigint": true}
  ])");
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"--ocr", "--checks", "-stream"}}) {
    const auto run = run_framed(scenario, args);
    EXPECT_EQ(run.types(), (std::vector<std::string>{"finish"}));
    EXPECT_EQ(run.err, kBanner + kStopLine);
    EXPECT_TRUE(run.exited_with(0));
  }
}

TEST_F(VistrelEntry, SigintFromTheParentEndsTheRunWithFinish) {
  // The scenario ends at once and waits; the parent interrupts when the banner is out.
  ParentOptions options;
  options.args = {"--stream"};
  options.env = {{"VISTREL_SIM", scenario_path(desktop())}};
  options.interrupt_on_stderr = "フロー生成\n";
  const auto run = ordovane::testing::run_vistrel(options);
  // Time stands still before the first focus tick: no span was opened.
  EXPECT_EQ(run.types(), (std::vector<std::string>{"finish"}));
  EXPECT_EQ(run.err, kBanner + kStopLine);
  EXPECT_TRUE(run.exited_with(0));
}

TEST_F(VistrelEntry, OnceKeepsTheDefaultSigint) {
  // A slow picture holds the run; SIGINT then ends it at once, without "finish".
  Value scenario = desktop();
  scenario["screenshot"] = Value::parse(R"({"delayMs": 3000})");
  ParentOptions options;
  options.args = {"--stream", "--once"};
  options.env = {{"VISTREL_SIM", scenario_path(scenario)}};
  size_t permits = 0;
  options.interrupt_when = [&](const ordovane::testing::ParentMessage& m) {
    return m.type() == "permit" && ++permits == 2;
  };
  // Even when its parent ignored SIGINT, which an exec passes on.
  for (const bool parent_ignores : {false, true}) {
    permits = 0;
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    if (parent_ignores) ::sigaction(SIGINT, &ignore, &saved);
    const auto run = ordovane::testing::run_vistrel(options);
    if (parent_ignores) ::sigaction(SIGINT, &saved, nullptr);
    EXPECT_TRUE(run.signaled_with(SIGINT)) << ordovane::process::describe_status(run.wait_status);
    EXPECT_EQ(run.types(), (std::vector<std::string>{"permit", "permit"}));
  }
}

}  // namespace
}  // namespace vistrel
