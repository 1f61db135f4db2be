#include "shell/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/status.h"
#include "agent_access.h"
#include "common/files.h"
#include "common/json.h"
#include "common/time.h"
#include "fakes/fake_backend.h"
#include "fakes/fake_helper_script.h"
#include "fakes/fake_platform.h"
#include "shell/app_context.h"
#include "test_support.h"
#include "trace/channel.h"
#include "trace/trace_recorder.h"
#include "trace/trace_transport.h"

namespace ordovane {
namespace {

using framework::Answer;
using platform::Access;

// Stand-ins of the capture program; each run first notes its arguments in the file "runs" beside it.
constexpr const char* kStays = "read line";  // until SIGINT
constexpr const char* kLeaves = "exit 0";

// Upload service slots are never emptied, so each test that puts a service in one takes a fresh slot
// that lives (with its service) until the process ends.
trace_transport::ServiceSlot& fresh_slot() {
  static auto& slots = *new std::deque<trace_transport::ServiceSlot>;
  return slots.emplace_back();
}

// The capture recorder scripted, for outcomes the real one gives only after long waits.
struct FakeRecorder {
  Result<bool> stop_outcome = false;

  shell::RecorderControls controls() {
    return {
        .start = []() -> Result<void> { return {}; },
        .is_recording = [] { return false; },
        .stop = [this] { return stop_outcome; },
    };
  }
};

// A keychain in memory that can be told to refuse writes.
struct FakeKeychain {
  std::map<std::string, std::string> items;
  std::optional<std::string> refuse;
};

// An update check whose answer the test holds back until it releases it.
struct HeldUpdate {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int waiting = 0;
  std::set<std::thread::id> threads;
  Answer answer = json::Value(nullptr);

  Answer run() {
    std::unique_lock lock(mutex);
    threads.insert(std::this_thread::get_id());
    ++waiting;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    return answer;
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// The application with the page commands registered over a real agent on a temporary queue file,
// the real recorder, the fake helper, a fake platform (a scripted computer-name tool) and fakes of
// the other modules' bodies.
class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest()
      : clock_(time::utc(2025, 6, 10, 12, 0, 0)),
        helper_(dir_ / "helper.json"),
        agent_(agent::Agent::create("https://api.example.test", queue::Queue::open(dir_ / "queue.sqlite3"),
                                    std::nullopt, clock_)),
        platform_(platform::SystemTools{
            .computer_name = {testing::write_script(dir_ / "computer-name", "cat \"$0.out\" || exit 1").string(), {}},
            .opener = {}}) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    agent_->set_running();
    trace_recorder::Setup setup;
    setup.program_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    setup.permitted = [this] { return gate_.load(); };
    setup.check_permissions = [this] { return permissions::check(platform_.permissions()); };
    setup.read = [](fd::Fd output, fd::Fd input) {
      char buffer[512];
      while (::read(output.get(), buffer, sizeof buffer) > 0 || errno == EINTR) {
      }
      input.reset();
    };
    recorder_ = trace_recorder::TraceRecorder::create(setup);
    recording_ = shell::recorder_controls(recorder_);
  }
  ~CommandsTest() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // The status the page sees: the agent's with a marker in the transfer state, so a test can tell
  // the reader was used.
  shell::PageStatus page_status() {
    shell::PageStatus status{agent_->status()};
    status.image_transfer.queued_images = 7;
    return status;
  }
  std::string page_status_text() { return json::dump(shell::to_ordered(page_status())); }

  shell::CommandDeps deps() {
    shell::CommandDeps d;
    d.agent = agent_;
    d.recorder = recording_;
    d.uploads = uploads_;
    d.platform = &platform_.platform();
    d.icons = &icons_;
    d.status = [this] { return page_status(); };
    d.keychain_get = [this](const std::string& account) -> std::optional<std::string> {
      body_threads_.insert(std::this_thread::get_id());
      auto it = keychain_.items.find(account);
      if (it == keychain_.items.end()) return std::nullopt;
      return it->second;
    };
    d.keychain_set = [this](const std::string& account, const std::string& secret) -> Result<void> {
      if (keychain_.refuse) return fail(*keychain_.refuse);
      keychain_.items[account] = secret;
      return {};
    };
    d.keychain_delete = [this](const std::string& account) { keychain_.items.erase(account); };
    d.open_url = [this](const std::string& url) -> Result<void> {
      opened_urls_.push_back(url);
      if (!url.starts_with("https://")) return fail("only https URLs can be opened");
      return {};
    };
    d.collect_real_context = [this] { return capture_; };
    d.check_for_update = [this](framework::App& app) -> Answer {
      EXPECT_EQ(&app, app_.get());
      return update_.run();
    };
    d.install_update = [this](framework::App&) -> Result<void> {
      std::lock_guard lock(install_mutex_);
      install_threads_.insert(std::this_thread::get_id());
      return install_outcome_;
    };
    return d;
  }

  std::shared_ptr<framework::App> build(shell::CommandDeps d) {
    framework::Builder builder;
    builder.executable(dir_ / "ordovane-ai-desktop").commands([d](framework::App& app, framework::Router& router) {
      return shell::register_commands(app, router, d);
    });
    auto app = framework::App::build(std::move(builder), app_context::build(), backend_);
    if (!app) throw std::runtime_error(app.error());
    return *app;
  }
  void build() { app_ = build(deps()); }

  // Calls the command as the embedded page does and waits for its one answer: "ok {json}" or
  // "err {text}".
  std::string call(const std::string& command, json::Value args = json::Value::object()) {
    auto c = fakes::page_invoke(*app_, command, std::move(args));
    loop_.run_until([&] { return c->answers > 0; });
    loop_.drain();
    if (c->answers != 1) return fmt::format("{} answers", c->answers);
    return *c->answer ? "ok " + (*c->answer)->text : "err " + c->answer->error();
  }

  void vistrel(const char* body) {
    const std::string note = fmt::format("echo \"$@\" >> '{}'", (dir_ / "runs").string());
    testing::write_script(dir_ / "vistrel", note + "\nprintf x\n" + body);
  }
  // Waits until `count` runs of the capture program have begun, so a stop finds the last one started.
  void wait_for_runs(size_t count) {
    auto runs = [&] {
      auto text = files::read_all(dir_ / "runs").value_or("");
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    };
    EXPECT_TRUE(testing::eventually([&] { return runs() >= count; }))
        << "the capture program began " << runs() << " times, not " << count;
  }

  // Asks the page's way until the capture program is found gone.
  void wait_until_not_recording() {
    EXPECT_TRUE(testing::eventually([&] { return call("trace_recording_status") == "ok false"; }))
        << "the capture program is still reported as running";
  }

  void seed(const std::function<Result<void>(queue::Queue&)>& write) {
    auto r = agent::TestAccess::with_inner(*agent_, [&](agent::TestAccess::Inner& in) { return write(in.queue); });
    ASSERT_TRUE(r) << r.error();
  }

  config::DeviceCredentials credentials(const std::string& device) {
    return {.device_token = "tok-" + device, .organization_id = "org-1", .user_id = "user-1", .device_id = device};
  }

  testing::TempDir dir_;
  time::ManualClock clock_;
  fakes::FakeHelperScript helper_;
  std::shared_ptr<agent::Agent> agent_;
  fakes::FakePlatform platform_;
  // The real recorder over stand-ins of the capture program: shell scripts named "vistrel".
  std::atomic<bool> gate_{true};
  std::shared_ptr<trace_recorder::TraceRecorder> recorder_;
  shell::RecorderControls recording_;
  FakeKeychain keychain_;
  trace_transport::ServiceSlot* uploads_ = &fresh_slot();
  shell::IconCache icons_;
  std::vector<std::string> opened_urls_;
  std::set<std::thread::id> body_threads_;
  Answer capture_ = json::Value(nullptr);
  HeldUpdate update_;
  std::mutex install_mutex_;
  std::set<std::thread::id> install_threads_;
  Result<void> install_outcome_ = fail("利用可能な更新がありません");

  std::shared_ptr<fakes::FakeBackend> backend_ = std::make_shared<fakes::FakeBackend>();
  fakes::FakeLoop& loop_ = backend_->fake_loop();
  std::shared_ptr<framework::App> app_;
};

// One session of page calls over all 23 commands: their answers, the argument errors that stop a
// call before its body, and the bodies' errors passed through unchanged.
TEST_F(CommandsTest, EveryCommandAnswersThroughTheRouter) {
  build();
  const std::string status = "<the page's status>";
  struct Row {
    std::string command;
    json::Value args;
    std::string expected;  // "ok {json}", "err {text}", or `status`: the page's status when answered
    std::function<void()> before = {};
  };
  const std::vector<Row> rows = {
      {"Hostname", {}, "err Command Hostname not found"},
      {"hostname ", {}, "err Command hostname  not found"},
      {"hostname", {}, R"(ok "Studio Mac")",
       [&] { testing::write_file(dir_ / "computer-name.out", "  Studio Mac \n"); }},
      {"hostname", {}, R"(ok "Mac")", [&] { testing::write_file(dir_ / "computer-name.out", " \n"); }},
      {"agent_status", {}, status},
      {"configure_agent",
       {{"apiUrl", "https://api.example.test/"}, {"token", "t"}, {"organizationId", "o"}, {"userId", "u"}},
       "err invalid args `deviceId` for command `configure_agent`: command configure_agent missing required key "
       "deviceId"},
      {"configure_agent",
       {{"apiUrl", "https://api.example.test/"}, {"token", "tok-1"}, {"organizationId", "org-1"},
        {"userId", "user-1"}, {"deviceId", "dev-1"}, {"unused", 5}},
       status},
      {"disconnect_agent", {}, status},
      {"keychain_set", {{"secret", "s"}}, "err invalid args `account` for command `keychain_set`: "
                                          "command keychain_set missing required key account"},
      {"keychain_set", {{"account", "device-token"}, {"secret", nullptr}},
       "err invalid args `secret` for command `keychain_set`: invalid type: null, expected a string"},
      {"keychain_set", {{"account", "device-token"}, {"secret", "tok-1"}}, "ok null"},
      {"keychain_get", {{"account", "device-token"}}, R"(ok "tok-1")"},
      {"keychain_get", {{"account", 5}},
       "err invalid args `account` for command `keychain_get`: invalid type: integer `5`, expected a string"},
      {"keychain_set", {{"account", "device-token"}, {"secret", "tok-2"}}, "err keychain locked",
       [&] { keychain_.refuse = "keychain locked"; }},
      {"keychain_delete", {{"account", "device-token"}}, "ok null"},
      {"keychain_delete", {{"account", "device-token"}}, "ok null"},
      {"keychain_get", {{"account", "device-token"}}, "ok null"},
      {"open_url", {{"url", "https://example.test/login"}}, "ok null"},
      {"open_url", {{"url", "file:///etc/passwd"}}, "err only https URLs can be opened"},
      {"open_url", {{"url", json::Value::array()}},
       "err invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
      {"today_summary", {},
       R"(ok {"totalSeconds":300,"activeSeconds":320,"yesterdaySeconds":0,"apps":[{"appName":"Mail","seconds":300}],)"
       R"("saas":[{"name":"GitHub","domain":"github.com","seconds":120}]})",
       [&] {
         helper_.answer_text("running-apps", "[]");
         seed([](queue::Queue& q) { return q.record_usage("2025-06-10", "Mail", 300); });
         seed([](queue::Queue& q) { return q.record_domain_usage("2025-06-10", "github.com", 120); });
         seed([](queue::Queue& q) { return q.record_active_seconds("2025-06-10", 320); });
       }},
      {"check_permissions", {}, R"(ok {"screenRecording":true,"accessibility":false,"inputMonitoring":false})",
       [&] { platform_.permissions().set(Access::kGranted, Access::kDenied, Access::kUndetermined); }},
      {"check_permissions", {}, R"(ok {"screenRecording":false,"accessibility":true,"inputMonitoring":false})",
       [&] { platform_.permissions().set(Access::kDenied, Access::kGranted, Access::kDenied); }},
      {"request_screen_recording_permission", {}, "ok false"},
      {"request_input_monitoring_permission", {}, "ok false"},
      {"request_input_monitoring_permission", {}, "ok true",
       [&] { platform_.permissions().set(Access::kDenied, Access::kGranted, Access::kUndetermined); }},
      {"open_accessibility_settings", {}, "ok null"},
      {"open_input_monitoring_settings", {}, "ok null"},
      {"open_apple_intelligence_settings", {}, "ok null"},
      {"open_accessibility_settings", {}, "err xdg-open exited with 4",
       [&] { platform_.opener().answer(fail("xdg-open exited with 4")); }},
      {"collect_real_context", {}, R"(ok {"engine":"rule-based"})",
       [&] { capture_ = json::Value{{"engine", "rule-based"}}; }},
      {"collect_real_context", {}, "err invalid ocr output: missing field `lines`",
       [&] { capture_ = fail("invalid ocr output: missing field `lines`"); }},
      {"check_llm_status", {}, R"(ok {"available":false,"reason":null})",
       [&] { helper_.answer_text("llm-status", R"({"available":false})"); }},
      {"check_llm_status", {}, R"(ok {"available":true,"reason":"ready"})",
       [&] { helper_.answer_text("llm-status", R"({"available":true,"reason":"ready","extra":1})"); }},
      {"check_llm_status", {}, "err model store locked",
       [&] { helper_.answer("llm-status", {{"stderr", " model store locked\n"}, {"exit", 2}}); }},
      {"trace_recording_status", {}, "ok false"},
      {"start_trace_recording", {}, "err クラウド画像OCRの設定・接続・空き容量を確認してください", [&] { gate_ = false; }},
      {"start_trace_recording", {}, "err 権限が不足しています(画面収録=true アクセシビリティ=false 入力監視=false)",
       [&] {
         gate_ = true;
         platform_.permissions().set(Access::kGranted, Access::kDenied, Access::kDenied);
       }},
      {"start_trace_recording", {}, "err vistrel が実行ファイルの隣に見つかりません: " + dir_.path().string(),
       [&] { platform_.permissions().set(Access::kGranted, Access::kGranted, Access::kGranted); }},
      {"start_trace_recording", {}, "ok true", [&] { vistrel(kStays); }},
      {"start_trace_recording", {}, "ok true"},
      {"trace_recording_status", {}, "ok true"},
      // Capture no longer permitted: refused, and the running program goes on.
      {"start_trace_recording", {}, "err クラウド画像OCRの設定・接続・空き容量を確認してください", [&] { gate_ = false; }},
      {"trace_recording_status", {}, "ok true"},
      {"stop_trace_recording", {}, "ok []", [&] { wait_for_runs(1); }},
      {"trace_recording_status", {}, "ok false"},
      {"stop_trace_recording", {}, "ok []"},
      // A program that ends by itself is found gone, and the next start starts a new one.
      {"start_trace_recording", {}, "ok true",
       [&] {
         gate_ = true;
         vistrel(kLeaves);
       }},
      {"trace_recording_status", {}, "ok false", [&] { wait_until_not_recording(); }},
      {"start_trace_recording", {}, "ok true", [&] { vistrel(kStays); }},
      {"stop_trace_recording", {}, "ok []", [&] { wait_for_runs(3); }},
      {"upload_trace_sessions", {}, "ok []"},
      {"check_for_update", {}, R"(ok {"available":false,"current_version":"0.1.31","latest_version":null})",
       [&] {
         update_.answer = json::Ordered{{"available", false}, {"current_version", "0.1.31"}, {"latest_version", nullptr}};
         update_.release();
       }},
      {"install_update", {}, "err 利用可能な更新がありません"},
      {"install_update", {}, "ok null", [&] { install_outcome_ = {}; }},
  };

  std::set<std::string> covered;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command + " " + row.args.dump());
    if (row.before) row.before();
    const std::string got = call(row.command, row.args);
    EXPECT_EQ(got, row.expected == status ? "ok " + page_status_text() : row.expected);
    covered.insert(row.command);
  }
  for (auto name : shell::kCommandNames) EXPECT_TRUE(covered.contains(std::string(name))) << name;

  // What the calls did: the connection with its address as given, the settings panes in order,
  // one start of the recorder per accepted call, and no body run for a refused argument.
  EXPECT_EQ(agent_->status().api_url, "https://api.example.test/");
  EXPECT_FALSE(agent_->is_connected());
  EXPECT_EQ(platform_.opener().opened(),
            (std::vector<std::string>{std::string(shell::kAccessibilityPane), std::string(shell::kInputMonitoringPane),
                                      std::string(shell::kAppleIntelligencePane),
                                      std::string(shell::kAccessibilityPane)}));
  EXPECT_EQ(platform_.permissions().requests(), (std::vector<std::string>{"screenRecording", "inputMonitoring",
                                                                          "inputMonitoring"}));
  EXPECT_EQ(files::read_all(dir_ / "runs").value_or(""), "--stream\n--stream\n--stream\n")
      << "one program per start that found none running";
  EXPECT_EQ(opened_urls_, (std::vector<std::string>{"https://example.test/login", "file:///etc/passwd"}));
  // Synchronous bodies ran on the main thread; the install ran on a task thread of its own.
  EXPECT_EQ(body_threads_, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_FALSE(install_threads_.contains(std::this_thread::get_id()));
  EXPECT_FALSE(update_.threads.contains(std::this_thread::get_id()));
}

TEST_F(CommandsTest, ArgumentsAreReadInTheirOrderAndTheFirstBadOneStopsTheCall) {
  build();
  agent_->configure("https://first.example.test", credentials("dev-1"));
  const json::Value full = {{"apiUrl", "https://second.example.test"}, {"token", "tok-2"},
                            {"organizationId", "org-2"}, {"userId", "user-2"}, {"deviceId", "dev-2"}};
  for (const auto* key : {"apiUrl", "token", "organizationId", "userId", "deviceId"}) {
    SCOPED_TRACE(key);
    json::Value args = full;
    args.erase(key);
    EXPECT_EQ(call("configure_agent", args),
              fmt::format("err invalid args `{0}` for command `configure_agent`: command configure_agent missing "
                          "required key {0}",
                          key));
    // A wrong type earlier in the order is reported before a missing key later.
    args["apiUrl"] = true;
    EXPECT_EQ(call("configure_agent", args),
              "err invalid args `apiUrl` for command `configure_agent`: invalid type: boolean `true`, expected a "
              "string");
  }
  auto status = agent_->status();
  EXPECT_EQ(status.api_url, "https://first.example.test");
  EXPECT_EQ(status.device_id, "dev-1");

  // keychain_set without either key names the account; the secret is not looked at, nothing is stored.
  EXPECT_EQ(call("keychain_set", {{"secret", 1}}),
            "err invalid args `account` for command `keychain_set`: command keychain_set missing required key account");
  EXPECT_TRUE(keychain_.items.empty());

  // Empty texts are arguments like any other: what they mean is the body's affair.
  const std::string empty = call("configure_agent", {{"apiUrl", ""}, {"token", ""}, {"organizationId", ""},
                                                     {"userId", ""}, {"deviceId", ""}});
  EXPECT_EQ(empty, "ok " + page_status_text());
  EXPECT_EQ(agent_->status().device_id, "");
  EXPECT_EQ(agent_->status().api_url, "");
}

TEST_F(CommandsTest, ConnectingAgainReplacesTheCredentialsAndClearsThePolicySync) {
  build();
  agent_->configure("https://api.example.test", credentials("dev-1"));
  agent::TestAccess::with_inner(*agent_, [](agent::TestAccess::Inner& in) { in.policy_synced = true; });
  auto answer = nlohmann::json::parse(call("configure_agent", {{"apiUrl", "https://api.example.test"},
                                                               {"token", "tok-9"},
                                                               {"organizationId", "org-1"},
                                                               {"userId", "user-1"},
                                                               {"deviceId", "dev-9"}})
                                          .substr(3));
  EXPECT_EQ(answer["connected"], true);
  EXPECT_EQ(answer["deviceId"], "dev-9");
  EXPECT_EQ(answer["policySynced"], false);
  EXPECT_EQ(answer["imageTransfer"]["queuedImages"], 7) << "the page's status, not the agent's alone";

  auto off = nlohmann::json::parse(call("disconnect_agent").substr(3));
  EXPECT_EQ(off["connected"], false);
  EXPECT_EQ(off["deviceId"], nullptr);
  EXPECT_EQ(off["apiUrl"], "https://api.example.test");
  // Disconnecting an unconnected agent is no error either.
  EXPECT_EQ(nlohmann::json::parse(call("disconnect_agent").substr(3))["connected"], false);
}

TEST_F(CommandsTest, BadLlmStatusAnswersNameTheParsersFault) {
  build();
  for (const std::string bad : {"", "[]", R"({"reason":"x"})", R"({"available":"yes"})"}) {
    SCOPED_TRACE(bad);
    helper_.answer_text("llm-status", bad);
    EXPECT_TRUE(call("check_llm_status").starts_with("err invalid llm-status output: "));
  }
}

TEST_F(CommandsTest, StoppingResumesUploadsOnlyForAConnectedDeviceAndOnlyAfterAStop) {
  auto [sender, receiver] = trace_transport::bounded_channel<trace_transport::Job>(1);
  auto service = std::make_shared<trace_transport::Service>(std::move(sender), agent_, nullptr);
  ASSERT_TRUE(uploads_->set(service));
  FakeRecorder recorder;
  recording_ = recorder.controls();
  build();

  service->paused = true;
  EXPECT_EQ(call("stop_trace_recording"), "ok []");
  EXPECT_TRUE(service->paused) << "no device connected";

  agent_->configure("https://api.example.test", credentials("dev-1"));
  recorder.stop_outcome = fail("vistrel の終了待ちに失敗: No child processes");
  EXPECT_EQ(call("stop_trace_recording"), "err vistrel の終了待ちに失敗: No child processes");
  EXPECT_TRUE(service->paused) << "a failed stop leaves the pause";

  recorder.stop_outcome = false;  // nothing was recording
  EXPECT_EQ(call("stop_trace_recording"), "ok []");
  EXPECT_FALSE(service->paused);

  // The page's resume needs no device.
  agent_->disconnect();
  service->paused = true;
  EXPECT_EQ(call("upload_trace_sessions"), "ok []");
  EXPECT_FALSE(service->paused);
}

TEST_F(CommandsTest, WithoutAnUploadServiceStopAndResumeStillAnswer) {
  build();
  agent_->configure("https://api.example.test", credentials("dev-1"));
  EXPECT_EQ(call("stop_trace_recording"), "ok []");
  EXPECT_EQ(call("upload_trace_sessions"), "ok []");
  EXPECT_FALSE(uploads_->is_set());
}

TEST_F(CommandsTest, UpdateChecksRunAsTasksAndEachGetsItsOwnAnswer) {
  build();
  auto first = fakes::page_invoke(*app_, "check_for_update");
  auto second = fakes::page_invoke(*app_, "check_for_update");
  update_.wait_for(2);
  // Both tasks are held, yet the main thread answers other calls.
  testing::write_file(dir_ / "computer-name.out", "Studio");
  EXPECT_EQ(call("hostname"), R"(ok "Studio")");
  EXPECT_EQ(first->answers + second->answers, 0);

  update_.answer = fail("update endpoint did not respond with a successful status code");
  update_.release();
  ASSERT_TRUE(loop_.run_until([&] { return first->answers > 0 && second->answers > 0; }));
  for (const auto& c : {first, second}) {
    EXPECT_EQ(c->answers, 1);
    ASSERT_FALSE(*c->answer);
    EXPECT_EQ(c->answer->error(), "update endpoint did not respond with a successful status code");
    EXPECT_EQ(c->answered_on, std::this_thread::get_id()) << "answers reach the page on the main thread";
  }
  EXPECT_EQ(update_.threads.size(), 2u);
  EXPECT_FALSE(update_.threads.contains(std::this_thread::get_id()));
}

TEST_F(CommandsTest, RegistrationRefusesAMissingBody) {
  auto d = deps();
  d.install_update = nullptr;
  framework::Builder builder;
  builder.executable(dir_ / "ordovane-ai-desktop").commands([d](framework::App& app, framework::Router& router) {
    return shell::register_commands(app, router, d);
  });
  auto app = framework::App::build(std::move(builder), app_context::build(), backend_);
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error(), "page commands: `install_update` is not wired");
}

}  // namespace
}  // namespace ordovane
