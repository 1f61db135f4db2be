// The real `vistrel` binary as a child, under a scenario, against the fake parent: what the parent
// sees on the stream, on standard error and as the exit status.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include "common/files.h"
#include "fakes/vistrel_parent.h"
#include "test_support.h"

namespace {

using ordovane::testing::ParentOptions;
using ordovane::testing::ParentRun;
using ordovane::testing::run_vistrel;
using ordovane::testing::TempDir;
using ordovane::testing::write_file;

class VistrelChild : public ::testing::Test {
 protected:
  // The main program ignores SIGPIPE before it starts the child; so does this parent.
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous_);
  }
  void TearDown() override { ::sigaction(SIGPIPE, &previous_, nullptr); }

  ParentOptions under(std::string_view scenario, std::vector<std::string> args) {
    write_file(dir / "scenario.json", scenario);
    ParentOptions o;
    o.args = std::move(args);
    o.env = {{"VISTREL_SIM", (dir / "scenario.json").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
    return o;
  }

  TempDir dir;

 private:
  struct sigaction previous_ {};
};

TEST_F(VistrelChild, DiesAtItsNextWriteOnceTheParentStoppedReading) {
  auto options = under(R"({"timeline": [{"atMs": 1000, "sigint": true}]})", {"--stream"});
  options.close_output_at_start = true;
  ParentRun run = run_vistrel(options);
  EXPECT_FALSE(run.killed);
  EXPECT_TRUE(run.signaled_with(SIGPIPE)) << "wait status " << run.wait_status << ", stderr: " << run.err;
}

TEST_F(VistrelChild, AMinuteOfScenarioRunsInAMomentAndEndsWithFinish) {
  auto options = under(R"({"startMs": 1700000000000, "timeline": [{"atMs": 60000, "sigint": true}]})", {"--stream"});
  const auto started = std::chrono::steady_clock::now();
  ParentRun run = run_vistrel(options);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(run.error, "");
  // A focus question every 1.5 s before the interrupt at the minute, which comes before that
  // tick; the first answer opened a span for the front application, written before "finish".
  std::vector<std::string> want(39, "permit");
  want.insert(want.end(), {"focus", "finish"});
  ASSERT_EQ(run.types(), want);
  const std::string session = run.messages.back().message["sessionId"];
  EXPECT_EQ(session.size(), 39u);
  EXPECT_TRUE(session.starts_with("ep-"));
  EXPECT_NE(run.err.find("✓ トレース記録を開始しました"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with("\n■ 記録を終了しました → クラウド画像送信\n")) << run.err;
  EXPECT_LT(took, std::chrono::seconds(15)) << "virtual time must not wait out the minute";
}

TEST_F(VistrelChild, WaitsAtTheEndForTheParentsInterrupt) {
  // Over before the first focus tick, so the run has asked nothing when it starts to wait.
  auto options = under(R"({"durationMs": 1000})", {"--stream"});
  options.interrupt_on_stderr = "Ctrl+C: 終了";
  ParentRun run = run_vistrel(options);
  EXPECT_FALSE(run.killed);
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(run.types(), std::vector<std::string>{"finish"});
}

// The parent kills a child that has not ended 8 s after its SIGINT. A screenshot that hangs must not
// keep "finish" from going out in that time: the signal gives the picture up as lost at once, and
// the hung capture does not hold the exit up.
TEST_F(VistrelChild, AnInterruptDuringAHungScreenshotStillEndsWithFinishInTime) {
  // The call log goes to standard error, so the parent sees the capture start before it hangs.
  auto options = under(R"({"displays": [{"width": 64, "height": 48}], "screenshot": {"delayMs": 600000},
                           "callLog": "/dev/stderr",
                           "timeline": [{"atMs": 1000, "mouseDown": {"button": "left", "clickState": 1}}]})",
                       {"--stream"});
  options.interrupt_on_stderr = "capture 1 64x48 cursor\n";
  options.serve.timeout = std::chrono::seconds(8);
  ParentRun run = run_vistrel(options);
  EXPECT_FALSE(run.killed) << run.err;
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(run.error, "");
  ASSERT_EQ(run.types(), (std::vector<std::string>{"permit", "permit", "loss", "events", "finish"}));
  EXPECT_EQ(run.messages[3].message["event"]["kind"], "click");
  EXPECT_FALSE(run.messages[3].message["event"].contains("screenshotFull"));
  EXPECT_NE(run.err.find("スクリーンショット取得に失敗しました"), std::string::npos) << run.err;
}

TEST_F(VistrelChild, AScenarioThatEndsWithExitLeavesWithoutFinish) {
  ParentRun run = run_vistrel(under(R"({"durationMs": 1000, "atEnd": "exit"})", {"--stream"}));
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_TRUE(run.messages.empty());
}

TEST_F(VistrelChild, RefusedGateWritesNoFrame) {
  auto options = under(R"({})", {"--stream"});
  std::filesystem::create_directories(dir / "config" / "ordovane-ai");
  write_file(dir / "config" / "ordovane-ai" / "permissions.json", R"({"screenRecording":"denied"})");
  ParentRun run = run_vistrel(options);
  EXPECT_TRUE(run.exited_with(1));
  EXPECT_TRUE(run.messages.empty());
  EXPECT_NE(run.err.find("screen_recording=denied"), std::string::npos) << run.err;
}

TEST_F(VistrelChild, OneShotModesPrintPlainLines) {
  auto run = [&](std::string_view scenario, std::vector<std::string> args) {
    write_file(dir / "scenario.json", scenario);
    ordovane::process::Options options;
    options.env = {{"VISTREL_SIM", (dir / "scenario.json").string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}};
    options.timeout = std::chrono::seconds(20);
    auto out = ordovane::process::run(ordovane::testing::vistrel_path().string(), args, options);
    EXPECT_TRUE(out.has_value());
    EXPECT_TRUE(out && out->success()) << (out ? out->describe() + out->err : out.error().text);
    return out ? out->out : std::string();
  };
  EXPECT_EQ(run(R"({"permissions": {"inputMonitoring": 2}})", {"--stream", "--check"}),
            "accessibility=granted\nscreen_recording=granted\ninput_monitoring=unknown\n");
  EXPECT_EQ(run(R"({"executablePath": "/Applications/Vistrel.app/Contents/MacOS/vistrel"})", {"--path"}),
            "/Applications/Vistrel.app/Contents/MacOS/vistrel\n");
  EXPECT_EQ(run(R"({"executablePath": null})", {"--path"}), ordovane::testing::vistrel_path().string() + "\n")
      << "without a bundle path, the program's first argument";
}

TEST_F(VistrelChild, ABrokenScenarioStopsTheProgramWithItsReason) {
  ParentRun run = run_vistrel(under(R"({"time": "fast"})", {"--check"}));
  EXPECT_TRUE(run.exited_with(2));
  EXPECT_NE(run.err.find("vistrel: scenario "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("time \"fast\""), std::string::npos) << run.err;
}

// Input nested far deeper than any real file is refused with a reason; neither the readers nor the
// writer of the permission file may walk it and run out of stack.
TEST_F(VistrelChild, DeeplyNestedInputIsRefusedNotFatal) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  std::filesystem::create_directories(dir / "config" / "ordovane-ai");
  const auto state_file = dir / "config" / "ordovane-ai" / "permissions.json";
  const std::string state = R"({"accessibility":"undetermined","extra":)" + deep + "}";
  write_file(state_file, state);
  ParentRun request = run_vistrel(under(R"({})", {"--request"}));
  EXPECT_FALSE(request.killed);
  EXPECT_TRUE(request.exited_with(0)) << "wait status " << request.wait_status << ", stderr: " << request.err;
  EXPECT_NE(request.err.find("nested more than 256 levels deep at line 1 column 296"), std::string::npos) << request.err;
  EXPECT_EQ(ordovane::files::read_all(state_file).value_or(""), state) << "an unreadable file is left alone";

  const std::string nested_value = std::string(10000, '[') + std::string(10000, ']');
  ParentRun scenario = run_vistrel(under(R"({"apps": [{"pid": 1, "attributes": {"AXValue": )" + nested_value + "}}]}", {"--check"}));
  EXPECT_TRUE(scenario.exited_with(2)) << "wait status " << scenario.wait_status << ", stderr: " << scenario.err;
  EXPECT_NE(scenario.err.find("nested more than 256 levels deep"), std::string::npos) << scenario.err;
}

}  // namespace
