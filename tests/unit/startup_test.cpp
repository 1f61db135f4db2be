#include "shell/startup.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "fakes/fake_backend.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_secret_store.h"
#include "framework/core/plugins.h"
#include "shell/app_context.h"
#include "shell/commands.h"
#include "test_support.h"
#include "trace/upload_service.h"

namespace ordovane {
namespace {

using testing::FakeSecretStore;

// Slots live as long as the process, as the real one does, since the threads of the services they
// hold do.
trace_transport::ServiceSlot& fresh_slot() {
  static auto& slots = *new std::deque<trace_transport::ServiceSlot>;
  return slots.emplace_back();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CommandLine, OnlyTheExactSwitchSelectsTheOneShotMode) {
  using Args = std::vector<const char*>;
  struct Case {
    Args args;
    bool one_shot;
  };
  const Case cases[] = {
      {{"/opt/ordovane-ai-desktop"}, false},
      {{"/opt/ordovane-ai-desktop", "--capture-once"}, true},
      {{"/opt/ordovane-ai-desktop", "-psn_0_1", "--capture-once", "--later"}, true},
      {{"--capture-once"}, true},  // the program's own path is scanned too
      {{"/opt/ordovane-ai-desktop", "--capture-once=1"}, false},
      {{"/opt/ordovane-ai-desktop", "--Capture-Once"}, false},
      {{"/opt/ordovane-ai-desktop", "--capture-onc"}, false},
      {{"/opt/ordovane-ai-desktop", " --capture-once"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::wants_capture_once(c.args), c.one_shot) << (c.args.size() > 1 ? c.args[1] : "");
  }
}

// A temporary home with the options start-up takes from the process, threads kept instead of run.
class StartServicesTest : public ::testing::Test {
 protected:
  // The platform's folders below the temporary home; the old episodes' folder is the data folder.
  StartServicesTest() { platform_.places().set(home_.path(), home_ / "data", home_ / "config"); }

  shell::ServiceOptions options() {
    shell::ServiceOptions o;
    o.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    o.clock = &clock_;
    o.slot = &slot_;
    o.system = &platform_.platform();
    o.start_thread = [this](std::function<void()> body) { bodies_.push_back(std::move(body)); };
    return o;
  }

  shell::Services start() {
    ::testing::internal::CaptureStderr();
    auto services = shell::start_services(options());
    stderr_ = ::testing::internal::GetCapturedStderr();
    return services;
  }

  testing::TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  std::map<std::string, std::string> env_{{"HOME", home_.path().string()}};
  time::ManualClock clock_{time::TimePoint{}};
  FakeSecretStore store_;
  fakes::FakePlatform platform_{{}, &store_};
  trace_transport::ServiceSlot& slot_ = fresh_slot();
  std::vector<std::function<void()>> bodies_;
  std::string stderr_;
};

constexpr const char* kOldQueue = R"({"events":[)"
    R"({"id":"e1","organizationId":"o","userId":"u","deviceId":"d","startedAt":"2026-01-01T00:00:00.000Z",)"
    R"("endedAt":"2026-01-01T00:00:10.000Z","durationSeconds":10,"appName":"Pages","isActive":true},)"
    R"({"id":"e2","organizationId":"o","userId":"u","deviceId":"d","startedAt":"2026-01-01T00:01:00.000Z",)"
    R"("endedAt":"2026-01-01T00:01:10.000Z","durationSeconds":10,"appName":"Mail","isActive":false}]})";

TEST_F(StartServicesTest, EverythingOnAFreshHome) {
  testing::write_file(home_ / ".kestova-agent-queue.json", kOldQueue);
  env_["KESTOVA_INGEST_TOKEN"] = "tok";
  env_["KESTOVA_DEVICE_ID"] = "mac-1";
  env_["KESTOVA_API_URL"] = "https://api.example.test/";

  auto services = start();
  EXPECT_EQ(stderr_, "");
  ASSERT_TRUE(services.agent);
  EXPECT_TRUE(services.agent->running());
  EXPECT_EQ(services.old_queue, queue::ImportOutcome::kImported);
  EXPECT_FALSE(std::filesystem::exists(home_ / ".kestova-agent-queue.json"));
  EXPECT_TRUE(std::filesystem::exists(home_ / ".kestova-agent-queue.sqlite3"));
  EXPECT_EQ(bodies_.size(), 2u) << "the agent thread and the supervisor thread";
  ASSERT_TRUE(services.recorder);
  EXPECT_FALSE(services.recorder->is_recording());

  auto status = shell::page_status(*services.agent, slot_);
  EXPECT_TRUE(status.agent.connected);
  EXPECT_EQ(status.agent.device_id, "mac-1");
  EXPECT_EQ(status.agent.api_url, "https://api.example.test/");
  EXPECT_EQ(status.agent.queued_events, 2u);
  EXPECT_EQ(status.agent.policy, agent::startup_policy());

  EXPECT_TRUE(services.image_transfer);
  EXPECT_TRUE(slot_.is_set());
  EXPECT_TRUE(std::filesystem::is_directory(home_ / "data/com.kestova.ordovane-ai/image-cache"));
  EXPECT_EQ(store_.size(), 1u) << "the cache key was made and kept";
  EXPECT_FALSE(status.image_transfer.paused);
  EXPECT_EQ(status.image_transfer.last_error, std::nullopt);
}

TEST_F(StartServicesTest, OldEpisodesInThePlatformsLegacyFolderAreFoundByTheUploadService) {
  // An episode an earlier version left, not yet marked migrated.
  std::filesystem::create_directories(home_ / "data/OrdovaneTrace/ep-0A1B/frames");
  testing::write_file(home_ / "data/OrdovaneTrace/ep-0A1B/episode.json", R"({"status":"completed","endedAtMs":1})");
  auto services = start();
  ASSERT_TRUE(services.image_transfer) << stderr_;
  EXPECT_TRUE(shell::page_status(*services.agent, slot_).image_transfer.legacy_pending);

  testing::write_file(home_ / "data/OrdovaneTrace/ep-0A1B/.migrated-v2", "");
  EXPECT_FALSE(shell::page_status(*services.agent, slot_).image_transfer.legacy_pending);
}

TEST_F(StartServicesTest, WithoutAWorkingSecretStoreTheProgramRunsWithoutImages) {
  store_.set_mode(FakeSecretStore::Mode::kLocked);
  auto services = start();
  EXPECT_TRUE(stderr_.ends_with("\n画像送信の初期化に失敗: cache key locked or unavailable\n")) << stderr_;
  EXPECT_FALSE(services.image_transfer);
  EXPECT_FALSE(slot_.is_set());
  ASSERT_TRUE(services.agent);
  EXPECT_FALSE(services.agent->is_connected());
  EXPECT_EQ(services.old_queue, queue::ImportOutcome::kNoFile);
  auto status = shell::page_status(*services.agent, slot_);
  EXPECT_TRUE(status.image_transfer.paused);
  EXPECT_EQ(status.image_transfer.last_error, "画像送信の初期化が必要です");
  // With no transfer the exit's shutdown step has nothing to wait for.
  EXPECT_TRUE(trace_transport::shutdown(slot_.get().get()));
}

TEST_F(StartServicesTest, WithoutAHome) {
  ScopedEnv no_home("HOME", nullptr);
  env_.erase("HOME");
  platform_.places().set(std::nullopt, std::nullopt, std::nullopt);
  auto o = options();
  ::testing::internal::CaptureStderr();
  auto services = shell::start_services(o);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "画像送信の初期化に失敗: HOME unavailable\n");
  EXPECT_FALSE(services.image_transfer);
  EXPECT_TRUE(services.agent->running());
}

TEST_F(StartServicesTest, ABrokenQueuePathFallsBackToMemory) {
  testing::write_file(home_ / "not-a-folder", "x");
  const auto queue_path = home_ / "not-a-folder/queue.sqlite3";
  env_["KESTOVA_AGENT_QUEUE_PATH"] = queue_path.string();
  testing::write_file(home_ / ".kestova-agent-queue.json", kOldQueue);

  auto services = start();
  EXPECT_TRUE(stderr_.starts_with("queue db unavailable, falling back to in-memory: failed to open queue db " +
                                  queue_path.string() + ": "))
      << stderr_;
  EXPECT_EQ(std::count(stderr_.begin(), stderr_.end(), '\n'), 1) << stderr_;
  EXPECT_TRUE(services.image_transfer) << "the rest of start-up goes on";
  EXPECT_EQ(services.old_queue, queue::ImportOutcome::kNoFile) << "the old file is the one beside the given path";
  EXPECT_TRUE(std::filesystem::exists(home_ / ".kestova-agent-queue.json"));
  EXPECT_EQ(shell::page_status(*services.agent, slot_).agent.queued_events, 0u);
}

TEST_F(StartServicesTest, TheApplicationsDescription) {
  auto services = start();
  int setups = 0;
  shell::AppHooks hooks;
  hooks.commands = [](framework::App&, framework::Router& router) {
    return router.add("today_summary", framework::Router::Run::main_thread,
                      [](const framework::Invocation&) -> framework::Answer { return framework::JsonText(json::Value::object()); });
  };
  hooks.setup = [&](framework::App&) -> Result<void> {
    ++setups;
    return {};
  };
  auto builder = shell::describe_app(services, platform_.platform().start_at_login, std::move(hooks));
  builder.executable("/opt/ordovane-ai-desktop");
  auto backend = std::make_shared<fakes::FakeBackend>();
  auto app = framework::App::build(std::move(builder), app_context::build(), backend);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->state<agent::Agent>(), services.agent);
  EXPECT_EQ((*app)->state<trace_recorder::TraceRecorder>(), services.recorder);
  for (const char* command : {"today_summary", "plugin:updater|check", "plugin:process|exit", "plugin:process|restart",
                              "plugin:autostart|enable", "plugin:autostart|is_enabled"}) {
    EXPECT_TRUE((*app)->router().has(command)) << command;
  }
  EXPECT_NE((*app)->plugin<framework::UpdaterPlugin>(), nullptr);

  (*app)->request_exit(0);
  auto code = (*app)->run({});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(setups, 1);
}

TEST_F(StartServicesTest, TheProgramsHooksOfferEveryPageCommandOverTheSharedParts) {
  auto services = start();
  auto builder = shell::describe_app(services, platform_.platform().start_at_login,
                                     shell::program_hooks(services, platform_.platform()));
  builder.executable("/opt/ordovane-ai-desktop");
  auto backend = std::make_shared<fakes::FakeBackend>();
  auto app = framework::App::build(std::move(builder), app_context::build(), backend);
  ASSERT_TRUE(app) << app.error();
  for (auto command : shell::kCommandNames) EXPECT_TRUE((*app)->router().has(command)) << command;

  auto answer = [&](std::string command, json::Value args) {
    auto call = fakes::page_invoke(**app, std::move(command), std::move(args));
    backend->fake_loop().drain();
    if (!call->answer) return std::string("(no answer)");
    return *call->answer ? (*call->answer)->text : "error: " + call->answer->error();
  };
  EXPECT_EQ(answer("keychain_set", {{"account", "device-token"}, {"secret", "tok-1"}}), "null");
  EXPECT_EQ(store_.item("cloud.kestova.ordovane-ai.desktop", "device-token"), "tok-1");
  EXPECT_EQ(answer("keychain_get", {{"account", "device-token"}}), "\"tok-1\"");
  EXPECT_EQ(answer("keychain_delete", {{"account", "device-token"}}), "null");
  EXPECT_EQ(answer("keychain_get", {{"account", "device-token"}}), "null");
  EXPECT_EQ(answer("open_url", {{"url", "http://localhost.example.net/"}}), "error: only https URLs can be opened");
  EXPECT_EQ(answer("open_url", {{"url", "https://app.kestova.cloud/"}}), "null");
  EXPECT_EQ(platform_.opener().opened(), std::vector<std::string>{"https://app.kestova.cloud/"});
  auto status = json::parse(answer("agent_status", json::Value::object()));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ((*status)["running"], true);
  EXPECT_EQ((*status)["imageTransfer"]["paused"], services.image_transfer ? false : true);
}

TEST(BuildContext, MadeOnAThreadWithALargeStack) {
  size_t stack = 0;
  std::thread::id made_on;
  auto context = shell::build_context([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    made_on = std::this_thread::get_id();
    return app_context::build();
  });
  EXPECT_EQ(context.identity.identifier, "cloud.kestova.ordovane-ai.desktop");
  EXPECT_GE(stack, shell::kContextStackBytes);
  EXPECT_NE(made_on, std::this_thread::get_id());
}

TEST(BuildContextDeathTest, AFailureEndsTheProcessWith101) {
  EXPECT_EXIT(shell::build_context([]() -> framework::Context { throw std::runtime_error("no icon"); }),
              ::testing::ExitedWithCode(101), "the generated application context failed during creation: no icon");
}

// ---- The exit --------------------------------------------------------------------------------------

struct FakeExit {
  std::vector<std::string> calls;
  Result<void> stop = {};
  Result<void> shutdown = {};

  shell::ExitSteps steps() {
    return {
        [this](bool closing) { calls.push_back(closing ? "closing" : "open"); },
        [this] {
          calls.push_back("stop");
          return stop;
        },
        [this] {
          calls.push_back("shutdown");
          return shutdown;
        },
    };
  }
};

TEST(ExitRequest, StopThenShutdownAndEitherFailureCancels) {
  struct Case {
    Result<void> stop;
    Result<void> shutdown;
    bool prevented;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {{}, {}, false, {"closing", "stop", "shutdown"}},
      {fail("vistrel の終了待ちに失敗: x"), {}, true, {"closing", "stop", "open"}},
      {{}, fail("未送信画像の保存が完了していません"), true, {"closing", "stop", "shutdown", "open"}},
  };
  for (const auto& c : cases) {
    FakeExit fake{{}, c.stop, c.shutdown};
    framework::ExitRequest request(0, false);
    ::testing::internal::CaptureStderr();
    shell::handle_exit_request(fake.steps(), request);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a cancelled exit says nothing";
    EXPECT_EQ(request.prevented(), c.prevented);
    EXPECT_EQ(fake.calls, c.calls);
  }
}

TEST(ExitRequest, ThroughTheFrameworkACancelledExitKeepsTheLoopAndTheNextGoesThrough) {
  auto backend = std::make_shared<fakes::FakeBackend>();
  framework::Builder builder;
  builder.executable("/opt/ordovane/ordovane-ai-desktop");
  builder.setup([](framework::App& app) -> Result<void> {
    app.request_exit(3);
    return {};
  });
  auto app = framework::App::build(std::move(builder), app_context::build(), backend);
  ASSERT_TRUE(app) << app.error();
  FakeExit fake;
  fake.stop = fail("未送信画像の退避が完了していません");
  auto steps = fake.steps();
  auto handler = shell::run_event_handler(shell::ExitSteps{
      steps.set_closing,
      [&fake, stop = steps.stop_recorder, app = app->get()] {
        auto stopped = stop();
        if (!stopped) {
          fake.stop = {};
          app->request_exit(4);  // asked again once this one is cancelled
        }
        return stopped;
      },
      steps.shutdown_uploads});
  auto code = (*app)->run(handler);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 4);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"closing", "stop", "open", "closing", "stop", "shutdown"}));
  EXPECT_FALSE(backend->fake_loop().run_gave_up());
}

// The real recorder over a stand-in capture program that runs until SIGINT.
class ExitWithRecorder : public ::testing::Test {
 protected:
  ExitWithRecorder() {
    testing::write_script(dir_ / "vistrel", "exec cat");
    trace_recorder::Setup setup;
    setup.program_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    setup.permitted = [] { return true; };
    setup.check_permissions = [] { return permissions::PermissionStatus{true, true, true}; };
    setup.read = [](fd::Fd output, fd::Fd) {
      char buffer[256];
      while (::read(output.get(), buffer, sizeof buffer) > 0) {
      }
    };
    recorder_ = trace_recorder::TraceRecorder::create(setup);
  }

  testing::TempDir dir_;
  std::shared_ptr<trace_recorder::TraceRecorder> recorder_;
  trace_transport::ServiceSlot& slot_ = fresh_slot();  // no upload service: its shutdown passes at once
};

TEST_F(ExitWithRecorder, NoCaptureProgramStartsBetweenTheStopAndTheShutdown) {
  ASSERT_TRUE(recorder_->start().has_value());
  ASSERT_TRUE(recorder_->is_recording());
  auto steps = shell::exit_steps(*recorder_, slot_);

  std::optional<std::string> refused;
  bool recording_during_shutdown = true;
  shell::ExitSteps slow = steps;
  slow.shutdown_uploads = [&]() -> Result<void> {
    // What the supervisor's tick would do while the uploads drain.
    recording_during_shutdown = recorder_->is_recording();
    auto started = recorder_->start();
    refused = started ? "(started)" : started.error();
    return fail("未送信画像の保存が完了していません");
  };
  framework::ExitRequest cancelled(0, false);
  shell::handle_exit_request(slow, cancelled);
  EXPECT_FALSE(recording_during_shutdown);
  EXPECT_EQ(refused, "終了処理中のため記録を開始できません");
  EXPECT_TRUE(cancelled.prevented());
  EXPECT_FALSE(recorder_->is_recording());

  // After the cancelled exit the recorder starts again, and the next exit stops it for good.
  ASSERT_TRUE(recorder_->start().has_value());
  EXPECT_TRUE(recorder_->is_recording());
  framework::ExitRequest accepted(0, false);
  shell::handle_exit_request(steps, accepted);
  EXPECT_FALSE(accepted.prevented());
  EXPECT_FALSE(recorder_->is_recording());
  EXPECT_EQ(recorder_->start().error(), "終了処理中のため記録を開始できません");
}

}  // namespace
}  // namespace ordovane
