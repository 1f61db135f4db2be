// The main program as a whole process: ordovane-ai-desktop copied into a folder of its own with the
// fake outside helper beside it, run with a temporary home.
#include <signal.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/process.h"
#include "fakes/fake_helper_script.h"
#include "fakes/fake_service.h"
#include "integration/display_support.h"
#include "unit/test_support.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using display_test::alive;
using display_test::child_named;
using display_test::read_text;
using display_test::VirtualDisplay;

// The processes below `root` (children, their children, …), with their command names.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // (pid, ppid)
  std::map<pid_t, std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string stat = read_text(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const pid_t pid = std::atoi(stat.c_str());
    parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  std::vector<std::pair<pid_t, std::string>> found;
  std::set<pid_t> below{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (below.contains(ppid) && !below.contains(pid)) {
        below.insert(pid);
        found.emplace_back(pid, names[pid]);
        grew = true;
      }
    }
  }
  return found;
}

// The names of a process's environment variables.
std::set<std::string> environment_names(pid_t pid) {
  const std::string block = read_text(fs::path("/proc") / std::to_string(pid) / "environ");
  std::set<std::string> names;
  for (size_t at = 0; at < block.size();) {
    const size_t end = std::min(block.find('\0', at), block.size());
    const std::string entry = block.substr(at, end - at);
    names.insert(entry.substr(0, entry.find('=')));
    at = end + 1;
  }
  return names;
}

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
    for (const char* name : {"ordovane-ai-desktop", "ordovane-helper", "vistrel"}) {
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

// The program in a session bus of its own with a throw-away keyring (so the image cache has a
// key), its standard error kept in a file.
constexpr const char* kSession = R"(set -e
head -c 24 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
echo $$ > "$2.new"
mv "$2.new" "$2"
exec "$0" 2>"$1")";

TEST_F(DesktopProgram, UnderADisplayShowsOnlyThePopoverAndEndsOnSigtermAfterTheRecordingFinished) {
#ifndef ORDOVANE_DESKTOP_DISPLAY
  GTEST_SKIP() << "this build has no display backend";
#endif
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  fakes::FakeService service;
  const fs::path helper_runs = root_ / "helper-runs.jsonl";
  script_.answer("context", {{"stdout", R"({"appName":"Pages","bundleId":"com.apple.iWork.Pages","windowTitle":"見積書",)"
                                        R"("windowId":7,"idleSeconds":0})"},
                             {"record", helper_runs.string()}});
  // A click in the scripted desktop opens a trace session (its event and frame) at once; "finish"
  // then closes it with a manifest.
  const fs::path scenario = root_ / "scenario.json";
  testing::write_file(scenario, R"({"displays": [{"width": 64, "height": 48}], "durationMs": 1000,
    "timeline": [{"atMs": 500, "mouseDown": {"button": "left", "clickState": 1}}]})");
  const fs::path runtime = root_ / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path pid_file = root_ / "desktop.pid";
  const fs::path errors = root_ / "desktop.err";

  process::ChildOptions options;
  options.input_pipe = false;
  options.error_pipe = false;
  options.env = {{"HOME", home_.string()},
                 {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                 {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                 {"XDG_CACHE_HOME", (home_ / ".cache").string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"DISPLAY", display.name()},
                 {"NO_AT_BRIDGE", "1"},
                 {"VISTREL_SIM", scenario.string()},
                 {"KESTOVA_API_URL", service.base_url()},
                 {"KESTOVA_INGEST_TOKEN", fakes::kDeviceToken},
                 {"KESTOVA_ORGANIZATION_ID", fakes::kOrganizationId},
                 {"KESTOVA_USER_ID", fakes::kUserId},
                 {"KESTOVA_DEVICE_ID", fakes::kDeviceId},
                 {fakes::kFakeHelperScriptEnv, script_.path().string()}};
  auto session = process::Child::start(
      "dbus-run-session", {"--", "sh", "-c", kSession, (app_ / "ordovane-ai-desktop").string(), errors.string(),
                           pid_file.string()},
      options);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  pid_t desktop = 0;
  // The whole program runs on the real clock, so its steps can only be watched for.
  ASSERT_TRUE(testing::eventually(
      [&] { return (desktop = std::atoi(read_text(pid_file).c_str())) > 0; }, std::chrono::seconds(30)))
      << "the program never started: " << read_text(errors);
  // On a failure: the program goes first, so that the session ends on its own and takes its bus,
  // the keyring and the accessibility bus with it (killed, it could not).
  struct Reaper {
    pid_t& pid;
    process::Child& session;
    ~Reaper() {
      if (pid_t capture = child_named(pid, "vistrel")) ::kill(capture, SIGKILL);
      if (alive(pid)) ::kill(pid, SIGKILL);
      (void)session.wait_for(std::chrono::seconds(10));
    }
  } reaper{desktop, *session};

  // The supervisor starts the capture program at its first check, once the policy is in.
  pid_t capture = 0;
  ASSERT_TRUE(testing::eventually(
      [&] { return (capture = child_named(desktop, "vistrel")) != 0; }, std::chrono::seconds(90)))
      << "the capture program was never started: " << read_text(errors);
  // The session is open once its first frame is in; a "finish" before that closes nothing.
  auto uploaded = [&](std::string_view path) {
    for (const auto& request : service.requests()) {
      if (request.path() == path) return true;
    }
    return false;
  };
  auto sent = [&] {
    std::string list;
    for (const auto& request : service.requests()) list += request.method + " " + request.path() + "\n";
    return list;
  };
  ASSERT_TRUE(testing::eventually([&] { return uploaded("/v1/trace/frame"); }, std::chrono::seconds(60)))
      << "the service was sent:\n" << sent() << read_text(errors);

  // The device token came in the environment, but no child of the program sees it there: not the
  // capture program, not the helper, not the web engine's processes (which the program does not
  // start itself).
  const char* const credentials[] = {"KESTOVA_INGEST_TOKEN", "KESTOVA_ORGANIZATION_ID", "KESTOVA_USER_ID",
                                     "KESTOVA_DEVICE_ID"};
  bool web_engine_seen = false;
  for (const auto& [pid, name] : descendants(desktop)) {
    web_engine_seen |= name.starts_with("WebKit");
    const auto names = environment_names(pid);
    for (const char* variable : credentials) {
      EXPECT_FALSE(names.contains(variable)) << name << " (" << pid << ") inherited " << variable;
    }
  }
  EXPECT_TRUE(web_engine_seen) << "the web view's processes run below the program";
  const std::string runs = read_text(helper_runs);
  EXPECT_NE(runs.find("\"environment\""), std::string::npos) << "the helper ran and told its environment";
  EXPECT_NE(runs.find("\"KESTOVA_API_URL\""), std::string::npos) << "the rest of the environment is inherited";
  for (const char* variable : credentials) {
    EXPECT_EQ(runs.find(fmt::format("\"{}\"", variable)), std::string::npos) << "the helper inherited " << variable;
  }

  // The setup hook shows the popover (which hides again once it loses the focus while the device is
  // connected); no other window ever shows.
  const process::Options on_display{.env = {{"DISPLAY", display.name()}}};
  auto visible = process::run("xdotool", {"search", "--onlyvisible", "--name", "."}, on_display);
  ASSERT_TRUE(visible.has_value()) << visible.error().text;
  std::istringstream ids(visible->out);
  for (std::string id; std::getline(ids, id);) {
    auto name = process::run("xdotool", {"getwindowname", id}, on_display);
    ASSERT_TRUE(name.has_value()) << name.error().text;
    EXPECT_EQ(name->out, "Ordovane AI\n") << "only the popover shows";
  }

  ASSERT_EQ(::kill(desktop, SIGTERM), 0);
  // The exit's bounds: 8 s for the capture program, 10 s for its readers, 35 s for the uploads.
  ASSERT_TRUE(session->wait_for(std::chrono::seconds(8 + 10 + 35 + 10))) << read_text(errors);
  auto status = session->status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(process::describe_status(*status), "exit status: 0") << read_text(errors);
  EXPECT_FALSE(alive(capture));

  // "finish" reached the pipeline: the session's manifest went out.
  EXPECT_TRUE(uploaded("/v1/trace/manifest")) << "the service was sent:\n" << sent() << read_text(errors);
}

}  // namespace
}  // namespace ordovane
