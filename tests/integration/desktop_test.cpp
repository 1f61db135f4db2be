// The main program as a whole process: ordovane-ai-desktop copied into a folder of its own with the
// fake outside helper beside it, run with a temporary home.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "common/process.h"
#include "fakes/fake_helper_script.h"
#include "unit/test_support.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;

// Every path below `root`, folders included.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(entry.path().string());
  return paths;
}

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bin = process::executable_dir();
    ASSERT_TRUE(bin.has_value()) << bin.error();
    fs::create_directories(app_);
    fs::create_directories(home_);
    fs::create_directories(work_);
    for (const char* name : {"ordovane-ai-desktop", "ordovane-helper"}) {
      ASSERT_TRUE(fs::exists(*bin / name)) << name;
      fs::copy_file(*bin / name, app_ / name);
    }
  }

  // The program in `work_` as its working folder, with no display and no session bus.
  process::Outcome<process::Output> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-C", work_.string(), "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                  "-u", "DBUS_SESSION_BUS_ADDRESS", (app_ / "ordovane-ai-desktop").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Options options;
    options.timeout = std::chrono::seconds(60);
    options.env = {{"HOME", home_.string()},
                   {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                   {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                   {fakes::kFakeHelperScriptEnv, script_.path().string()}};
    return process::run("env", argv, options);
  }

  testing::TempDir root_;
  fs::path app_ = root_ / "app";
  fs::path home_ = root_ / "home";
  fs::path work_ = root_ / "work";
  testing::TempDir script_dir_;
  fakes::FakeHelperScript script_{script_dir_ / "script.json"};
};

TEST_F(DesktopProgram, CaptureOncePrintsThePrettyJsonAndCreatesNothing) {
  script_.answer_text("context", R"({"appName":"Pages","windowTitle":"見積書","windowId":7,)"
                                 R"("url":"https://www.Example.com/q","idleSeconds":4})");
  script_.answer_text("ocr", R"({"lines":[{"text":"見積 MVP","confidence":0.5,"box":[0.1,0.4,0.5,0.1]},)"
                             R"({"text":"連絡 a@b.co","confidence":0.75,"box":[0.1,0.6,0.5,0.1]}],)"
                             R"("avgConfidence":0.6,"width":10,"height":10})");
  script_.answer_text("classify", R"({"available":false})");
  const auto before = tree(root_.path());

  auto ran = run({"--ignored", "--capture-once", "--never-read"});
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->exit_code(), 0) << ran->err;
  EXPECT_EQ(ran->err, "");
  EXPECT_EQ(ran->out, R"({
  "activeWindow": {
    "appName": "Pages",
    "windowTitle": "見積書"
  },
  "url": "https://www.Example.com/q",
  "domain": "example.com",
  "idleSeconds": 4.0,
  "ocrText": "見積 MVP\n連絡 a@b.co",
  "maskedText": "見積 MVP\n連絡 [EMAIL]",
  "piiDetected": true,
  "category": "document",
  "taskLabel": "資料作成",
  "keywords": [
    "MVP",
    "AI",
    "見積"
  ],
  "confidence": 0.625,
  "engine": "rule-based",
  "ocrLineCount": 2
}
)");
  EXPECT_EQ(tree(root_.path()), before) << "no database, cache, key or settings file";
}

TEST_F(DesktopProgram, CaptureOnceFailureGivesTheHelpersTextAndStatus1) {
  script_.answer("context", {{"stderr", "  front window unavailable\n"}, {"exit", 3}});
  const auto before = tree(root_.path());
  auto ran = run({"--capture-once"});
  ASSERT_TRUE(ran.has_value()) << ran.error().text;
  EXPECT_EQ(ran->exit_code(), 1);
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->err, "front window unavailable\n");
  EXPECT_EQ(tree(root_.path()), before);
}

}  // namespace
}  // namespace ordovane
