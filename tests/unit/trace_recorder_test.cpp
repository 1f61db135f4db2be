// Supervision of the capture program: the supervisor's decision as a pure function of its inputs,
// what makes capture allowed, the supervisor thread on a manual clock, and the recorder against
// stand-ins of the capture program (shell scripts named "vistrel") and the real one.
#include "trace/trace_recorder.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "fakes/fake_platform.h"
#include "fakes/vistrel_parent.h"
#include "test_support.h"
#include "trace/capture_reader.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using trace_recorder::Act;
using trace_recorder::SupervisorState;
using trace_recorder::TickInputs;
using trace_recorder::TickPlan;
using trace_recorder::TraceRecorder;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// ---- The decision -----------------------------------------------------------------------------------

// Plays `ticks` ticks against a capture program that runs exactly while the supervisor has started
// it; `allowed(tick)` and `connected(tick)` give the inputs. Returns each tick's plan.
std::vector<TickPlan> play(uint64_t ticks, const std::function<bool(uint64_t)>& allowed,
                           const std::function<bool(uint64_t)>& connected,
                           const std::function<bool(uint64_t)>& start_works = [](uint64_t) { return true; }) {
  SupervisorState state;
  bool running = false;
  std::vector<TickPlan> plans;
  for (uint64_t i = 0; i < ticks; ++i) {
    const TickInputs inputs{allowed(state.tick), running, connected(state.tick)};
    const TickPlan plan = trace_recorder::decide(state, inputs);
    bool started = false;
    if (plan.act == Act::start) started = running = start_works(state.tick);
    if (plan.act == Act::stop) running = false;
    if (plan.act == Act::restart) running = true;
    state = trace_recorder::next_state(state, inputs, started);
    plans.push_back(plan);
  }
  return plans;
}

std::vector<uint64_t> ticks_where(const std::vector<TickPlan>& plans, const std::function<bool(const TickPlan&)>& is) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (is(plans[i])) out.push_back(i + 1);
  }
  return out;
}

auto always(bool value) {
  return [value](uint64_t) { return value; };
}
auto acts(Act act) {
  return [act](const TickPlan& p) { return p.act == act; };
}

TEST(SupervisorDecision, StartsAtOnceAndRestartsOnThe30thTickAfterEachStart) {
  const auto plans = play(95, always(true), always(true));
  EXPECT_EQ(ticks_where(plans, acts(Act::start)), std::vector<uint64_t>{1});
  EXPECT_EQ(ticks_where(plans, acts(Act::restart)), (std::vector<uint64_t>{31, 61, 91}));
  EXPECT_EQ(ticks_where(plans, acts(Act::stop)), std::vector<uint64_t>{});
  // The pause is lifted on every eighth tick and after each restart.
  EXPECT_EQ(ticks_where(plans, [](const TickPlan& p) { return p.resume; }),
            (std::vector<uint64_t>{8, 16, 24, 31, 32, 40, 48, 56, 61, 64, 72, 80, 88, 91}));
}

TEST(SupervisorDecision, ADisconnectedDeviceIsNeverResumedByTheTick) {
  const auto plans = play(40, always(true), always(false));
  EXPECT_EQ(ticks_where(plans, [](const TickPlan& p) { return p.resume; }), std::vector<uint64_t>{31});
}

TEST(SupervisorDecision, StopsWhenNotAllowedAndStartsAgainLater) {
  // Allowed on ticks 1-4 and again from tick 7; the device stays connected.
  auto allowed = [](uint64_t tick) { return tick <= 4 || tick >= 7; };
  const auto plans = play(40, allowed, always(true));
  EXPECT_EQ(ticks_where(plans, acts(Act::start)), (std::vector<uint64_t>{1, 7}));
  EXPECT_EQ(ticks_where(plans, acts(Act::stop)), std::vector<uint64_t>{5});
  EXPECT_EQ(plans[4].resume, true);
  // The running count started again at tick 7's start.
  EXPECT_EQ(ticks_where(plans, acts(Act::restart)), std::vector<uint64_t>{37});
}

TEST(SupervisorDecision, AFailedStartIsTriedEveryTickAndKeepsTheCount) {
  const auto plans = play(8, always(true), always(true), [](uint64_t tick) { return tick >= 4; });
  EXPECT_EQ(ticks_where(plans, acts(Act::start)), (std::vector<uint64_t>{1, 2, 3, 4}));

  // A program that ended by itself after 20 running ticks is started again; a failed start keeps
  // the count, so the next successful start sets it back to 0.
  SupervisorState state{.tick = 22, .running_ticks = 20};
  const TickInputs gone{true, false, true};
  EXPECT_EQ(trace_recorder::decide(state, gone), (TickPlan{Act::start, false}));
  EXPECT_EQ(trace_recorder::next_state(state, gone, false), (SupervisorState{23, 20}));
  EXPECT_EQ(trace_recorder::next_state(state, gone, true), (SupervisorState{23, 0}));
  // Not allowed and not running: nothing at all, but the tick's own resume.
  EXPECT_EQ(trace_recorder::decide({.tick = 16, .running_ticks = 3}, {false, false, true}),
            (TickPlan{Act::nothing, true}));
}

// ---- What allows capture ---------------------------------------------------------------------------

// An agent and scripted services; `asked` records which were asked, in order.
struct World {
  World() {
    agent = agent::Agent::create("http://127.0.0.1:9", *queue::Queue::open_in_memory(),
                                 config::DeviceCredentials{"token", "org", "user", "dev"}, clock);
    services.permitted = [this] {
      asked.push_back("gate");
      return gate;
    };
    services.check_permissions = [this] {
      asked.push_back("permissions");
      return granted;
    };
    services.get_context = [this]() -> Result<helper::HelperContext> {
      asked.push_back("context");
      if (!front) return fail("no window");
      return *front;
    };
  }

  time::ManualClock clock{time::utc(2025, 6, 1, 10)};
  std::shared_ptr<agent::Agent> agent;
  trace_recorder::SupervisorServices services;
  std::vector<std::string> asked;
  bool gate = true;
  permissions::PermissionStatus granted{true, true, true};
  std::optional<helper::HelperContext> front = helper::HelperContext{.app_name = "TextEdit", .idle_seconds = 3};
};

class Allowed : public ::testing::Test, public World {};

TEST_F(Allowed, EveryConditionInItsOrder) {
  EXPECT_TRUE(trace_recorder::capture_allowed(*agent, services));
  EXPECT_EQ(asked, (std::vector<std::string>{"gate", "permissions", "context"}));

  struct Case {
    const char* name;
    std::function<void(World&)> arrange;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"gate", [](World& t) { t.gate = false; }, {"gate"}},
      {"no device", [](World& t) { t.agent->disconnect(); }, {"gate"}},
      {"no input monitoring", [](World& t) { t.granted.input_monitoring = false; }, {"gate", "permissions"}},
      {"no screen recording", [](World& t) { t.granted.screen_recording = false; }, {"gate", "permissions"}},
      {"no accessibility", [](World& t) { t.granted.accessibility = false; }, {"gate", "permissions"}},
      {"no front window", [](World& t) { t.front.reset(); }, {"gate", "permissions", "context"}},
      {"idle a minute", [](World& t) { t.front->idle_seconds = 60; }, {"gate", "permissions", "context"}},
      {"excluded system application", [](World& t) { t.front->app_name = "ScreenSaverEngine"; },
       {"gate", "permissions", "context"}},
      {"secret-bearing application", [](World& t) { t.front->app_name = "KeePassXC"; },
       {"gate", "permissions", "context"}},
  };
  for (const auto& c : cases) {
    World t;
    c.arrange(t);
    EXPECT_FALSE(trace_recorder::capture_allowed(*t.agent, t.services)) << c.name;
    EXPECT_EQ(t.asked, c.asked) << c.name;
  }
}

TEST_F(Allowed, TheSupervisorTicksOnItsClockUntilStopped) {
  TempDir dir;  // no "vistrel" here: every start fails, and the supervisor carries on
  trace_recorder::Setup setup;
  setup.program_dir = [&dir]() -> Result<std::filesystem::path> { return dir.path(); };
  setup.permitted = [] { return true; };
  setup.check_permissions = [] { return permissions::PermissionStatus{true, true, true}; };
  auto recorder = TraceRecorder::create(setup);
  std::atomic<int> resumed{0};
  services.resume = [&] { resumed.fetch_add(1); };
  std::atomic<int> ticks{0};
  services.permitted = [&] {
    ticks.fetch_add(1);
    return true;
  };
  time::Stopper stopper;
  std::thread supervisor([&] { trace_recorder::run_supervisor(*agent, *recorder, services, clock, stopper); });
  for (int i = 1; i <= 16; ++i) {
    clock.wait_for_waiters(1);
    EXPECT_EQ(ticks.load(), i - 1);
    clock.advance(30s);
    // The tick has run once the supervisor waits again.
    ASSERT_TRUE(testing::eventually([&] { return ticks.load() >= i; })) << "tick " << i << " did not run";
  }
  clock.wait_for_waiters(1);
  stopper.stop();
  supervisor.join();
  EXPECT_EQ(ticks.load(), 16);
  EXPECT_EQ(resumed.load(), 2) << "ticks 8 and 16";
  EXPECT_FALSE(recorder->is_recording());
}

// ---- Finding the capture program ---------------------------------------------------------------------

TEST(CapturePath, NextToTheExecutable) {
  TempDir dir;
  auto missing = trace_recorder::capture_path(Result<std::filesystem::path>(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "vistrel が実行ファイルの隣に見つかりません: " + dir.path().string());
  auto unknown = trace_recorder::capture_path(Result<std::filesystem::path>(fail("no executable")));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "実行ファイルのディレクトリを解決できません");
  write_file(dir / "vistrel", "");
  EXPECT_EQ(trace_recorder::capture_path(Result<std::filesystem::path>(dir.path())), dir / "vistrel");
  // The platform's executable folder is where it is looked for.
  fakes::FakePlaces places;
  places.set(dir.path(), std::nullopt, std::nullopt);
  EXPECT_EQ(trace_recorder::capture_path(places), dir / "vistrel");
  places.set(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(trace_recorder::capture_path(places).error(), "実行ファイルのディレクトリを解決できません");
}

// ---- The recorder with stand-ins of the capture program ---------------------------------------------

// A reader that only drains the stream, and tells when bytes arrived and when it finished.
class DrainReader {
 public:
  std::function<void(fd::Fd, fd::Fd)> fn() {
    return [this](fd::Fd output, fd::Fd input) {
      note(started_);
      char buffer[512];
      bool first = true;
      for (;;) {
        const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (first) note(saw_bytes_);
        first = false;
      }
      input.reset();
      note(finished_);
    };
  }
  void wait_for_bytes(int count) { wait(saw_bytes_, count); }
  void wait_finished(int count) { wait(finished_, count); }
  int started() {
    std::lock_guard held(mutex_);
    return started_;
  }

 private:
  void note(int& counter) {
    {
      std::lock_guard held(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }
  void wait(int& counter, int count) {
    std::unique_lock held(mutex_);
    ASSERT_TRUE(changed_.wait_for(held, 60s, [&] { return counter >= count; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int started_ = 0;
  int saw_bytes_ = 0;
  int finished_ = 0;
};

class Recorder : public ::testing::Test {
 protected:
  Recorder() {
    setup.program_dir = [this]() -> Result<std::filesystem::path> { return dir.path(); };
    setup.permitted = [this] { return gate.load(); };
    setup.check_permissions = [this] { return granted; };
    setup.read = reader.fn();
  }

  // The stand-in: a shell script named "vistrel" with this body.
  void program(std::string_view body) { write_script(dir / "vistrel", body); }
  std::shared_ptr<TraceRecorder> make() { return TraceRecorder::create(setup); }
  pid_t pid_in(std::string_view name) {
    return static_cast<pid_t>(std::stol(files::read_all(dir / name).value()));
  }

  TempDir dir;
  std::atomic<bool> gate{true};
  permissions::PermissionStatus granted{true, true, true};
  DrainReader reader;
  trace_recorder::Setup setup;
};

// Stays until SIGINT, which ends it; "$@" goes to "args".
constexpr const char* kStays = "echo \"$@\" >> '%DIR%/args'\nprintf x\nread line\n";

std::string in_dir(std::string body, const TempDir& dir) {
  for (size_t at; (at = body.find("%DIR%")) != std::string::npos;) body.replace(at, 5, dir.path().string());
  return body;
}

TEST_F(Recorder, StartRefusals) {
  auto recorder = make();
  gate = false;
  EXPECT_EQ(recorder->start().error(), "クラウド画像OCRの設定・接続・空き容量を確認してください");
  gate = true;
  granted = {true, false, true};
  EXPECT_EQ(recorder->start().error(), "権限が不足しています(画面収録=true アクセシビリティ=false 入力監視=true)");
  granted = {false, true, false};
  EXPECT_EQ(recorder->start().error(), "権限が不足しています(画面収録=false アクセシビリティ=true 入力監視=false)");
  granted = {true, true, true};
  EXPECT_EQ(recorder->start().error(), "vistrel が実行ファイルの隣に見つかりません: " + dir.path().string());
  // Something is there, but it cannot be run.
  std::filesystem::create_directory(dir / "vistrel");
  auto refused = recorder->start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("vistrel を起動できません(" + (dir / "vistrel").string() + "): "))
      << refused.error();
  EXPECT_NE(refused.error().find("os error"), std::string::npos) << refused.error();
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(reader.started(), 0);
}

TEST_F(Recorder, StartStopAndAStartWhileRunning) {
  program(in_dir(kStays, dir));
  auto recorder = make();
  // Without a child or a reader, stop answers at once.
  EXPECT_EQ(recorder->stop(), false);

  ASSERT_TRUE(recorder->start());
  EXPECT_TRUE(recorder->is_recording());
  ASSERT_TRUE(recorder->start());
  reader.wait_for_bytes(1);
  EXPECT_EQ(reader.started(), 1);
  EXPECT_EQ(recorder->stop(), true);
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(files::read_all(dir / "args").value(), "--stream\n");
  EXPECT_EQ(recorder->stop(), false);
}

TEST_F(Recorder, TwoStartsAtOnceLeaveOneChild) {
  program(in_dir(kStays, dir));
  // The gate holds the first caller until a second one is in the gate too, or a while has passed:
  // two starts that were not serialised would both pass it and both start a child.
  std::mutex mutex;
  std::condition_variable changed;
  int inside = 0;
  setup.permitted = [&] {
    std::unique_lock held(mutex);
    ++inside;
    changed.notify_all();
    changed.wait_for(held, 500ms, [&] { return inside >= 2; });
    return true;
  };
  auto recorder = make();
  std::vector<std::thread> callers;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&] {
      if (recorder->start()) succeeded.fetch_add(1);
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(succeeded.load(), 2);
  reader.wait_for_bytes(1);
  // Every reader has been joined once stop succeeds, so the count is final.
  EXPECT_EQ(recorder->stop(), true);
  EXPECT_EQ(reader.started(), 1);
  EXPECT_EQ(files::read_all(dir / "args").value(), "--stream\n");
}

TEST_F(Recorder, AProgramThatIgnoresSigintIsKilledAfterEightSeconds) {
  program(in_dir("trap '' INT\necho $$ > '%DIR%/pid'\nprintf x\nread line\n", dir));
  time::ManualClock clock(time::utc(2025, 6, 1, 10));
  setup.clock = &clock;
  auto recorder = make();
  ASSERT_TRUE(recorder->start());
  // Its trap is set once it writes.
  reader.wait_for_bytes(1);
  const pid_t pid = pid_in("pid");
  EXPECT_EQ(recorder->stop(), true);
  EXPECT_GE(clock.slept(), 8000ms);
  EXPECT_LT(clock.slept(), 8000ms + trace_recorder::kExitPoll * 2);
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped";
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(Recorder, AProgramThatEndsByItselfIsForgotten) {
  program("printf x\nexit 1\n");
  auto recorder = make();
  ASSERT_TRUE(recorder->start());
  reader.wait_finished(1);
  // Its output has closed; its end follows at once.
  EXPECT_TRUE(testing::eventually([&] { return !recorder->is_recording(); }))
      << "the recorder did not see that the program ended";
  // Its reader is still joined by the next stop, which reports no child.
  EXPECT_EQ(recorder->stop(), false);
}

TEST_F(Recorder, StopWaitsTenSecondsForAReaderThatDoesNotEnd) {
  // The program leaves at once, but something it started keeps its output open.
  program(in_dir("sh -c 'echo $$ > \"%DIR%/lingering\"; exec sleep 600' &\nprintf x\n", dir));
  time::ManualClock clock(time::utc(2025, 6, 1, 10));
  setup.clock = &clock;
  auto recorder = make();
  ASSERT_TRUE(recorder->start());
  reader.wait_for_bytes(1);
  ASSERT_TRUE(testing::eventually([&] { return !files::read_all(dir / "lingering").value_or("").empty(); }))
      << "the lingering process never wrote its id";
  const pid_t lingering = pid_in("lingering");

  std::atomic<bool> done{false};
  Result<bool> outcome = false;
  std::thread stopper([&] {
    outcome = recorder->stop();
    done.store(true);
  });
  // The clock moves until the wait gives up; it waits no longer than its deadline on this clock.
  ASSERT_TRUE(testing::eventually([&] {
    if (done.load()) return true;
    clock.advance(1s);
    return false;
  })) << "the stop went on waiting for its reader however far the clock moved";
  stopper.join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "未送信画像の退避が完了していません");

  // Once the stream ends, the next stop joins the reader it kept.
  ::kill(lingering, SIGKILL);
  reader.wait_finished(1);
  EXPECT_EQ(recorder->stop(), false);
}

// Threads of this process that have not ended.
int live_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(Recorder, AProgramThatKeepsEndingLeavesNoReaderBehind) {
  // Each start meets a program that leaves at once, as a crash-looping capture program would; the
  // supervisor starts the next one without a stop in between.
  program("exit 0\n");
  auto recorder = make();
  int threads_after_first = 0;
  for (int run = 1; run <= 40; ++run) {
    ASSERT_TRUE(recorder->start());
    reader.wait_finished(run);
    ASSERT_TRUE(testing::eventually([&] { return !recorder->is_recording(); })) << "run " << run;
    if (run == 1) threads_after_first = live_threads();
    // Each start joins the readers that have finished: this run's is held, and those before it only
    // while they are still on their way out (a reader counts as finished once its child is reaped).
    // Kept, they would grow by one a run.
    EXPECT_LE(recorder->readers_held(), 4u) << "run " << run;
  }
  EXPECT_LE(live_threads(), threads_after_first + 4);
  EXPECT_EQ(recorder->stop(), false);
  EXPECT_EQ(recorder->readers_held(), 0u);
}

TEST_F(Recorder, AReaderThatGivesUpEndsItsChild) {
  // The real reader ends at a JSON length above the limit; the program behind it stays (as `sleep`,
  // which SIGINT ends, or trapping SIGINT, which only the kill after the grace ends).
  const std::string oversized_header = "printf '\\000\\002\\000\\000\\000\\000\\000\\000'\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"leaves on SIGINT", "echo $$ > '%DIR%/pid'\n" + oversized_header + "exec sleep 600\n"},
      {"ignores SIGINT", "trap '' INT\necho $$ > '%DIR%/pid'\n" + oversized_header + "while :; do sleep 1; done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir / "pid");
    program(in_dir(c.body, dir));
    time::ManualClock clock(time::utc(2025, 6, 1, 10));
    setup.clock = &clock;
    std::atomic<int> read_ends{0};
    setup.read = [&](fd::Fd output, fd::Fd input) {
      trace_transport::CaptureHandlers handlers;
      handlers.permitted = [] { return true; };
      handlers.accept = [](json::Value, std::string) -> Result<void> { return {}; };
      handlers.refused = [](std::string) {};
      trace_transport::read_capture(std::move(output), std::move(input), handlers);
      read_ends.fetch_add(1);
    };
    auto recorder = make();
    ASSERT_TRUE(recorder->start());
    ASSERT_TRUE(testing::eventually([&] { return read_ends.load() == 1; })) << "the reader did not end with the stream";
    ASSERT_TRUE(testing::eventually([&] { return !recorder->is_recording(); }))
        << "the child whose stream broke still counts as recording";
    const pid_t pid = pid_in("pid");
    ASSERT_TRUE(testing::eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; })) << "ended and reaped";
    // Nothing is left to stop, and the reader is joined at once.
    EXPECT_EQ(recorder->stop(), false);
  }
}

TEST_F(Recorder, CaptureOnce) {
  auto recorder = make();
  gate = false;
  EXPECT_EQ(recorder->capture_once().error(), "画像収集が許可されていません");
  gate = true;
  EXPECT_EQ(recorder->capture_once().error(), "vistrel が実行ファイルの隣に見つかりません: " + dir.path().string());

  std::filesystem::create_directory(dir / "vistrel");
  auto unstartable = recorder->capture_once();
  ASSERT_FALSE(unstartable);
  EXPECT_TRUE(unstartable.error().ends_with(")")) << unstartable.error();
  EXPECT_EQ(unstartable.error().find("vistrel"), std::string::npos) << "the system's text alone: " << unstartable.error();
  std::filesystem::remove(dir / "vistrel");

  // Refused to record: its empty stream is read, then its status tells.
  program(in_dir("echo \"$@\" >> '%DIR%/args'\nexit 1\n", dir));
  EXPECT_EQ(recorder->capture_once().error(), "画像取得に失敗しました");
  EXPECT_EQ(reader.started(), 1);
  EXPECT_EQ(files::read_all(dir / "args").value(), "--stream --once\n");
  program("printf x\nexit 0\n");
  EXPECT_TRUE(recorder->capture_once());
  // The one-shot program is never the recorder's child.
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(recorder->stop(), false);
}

// ---- The real capture program ---------------------------------------------------------------------------

// The capture program under a scenario whose time ends after a click, waiting for SIGINT. The click
// comes after the first focus check (1.5 s), so by the time its two pictures are in, the focus span
// the interrupt closes is open.
class RealVistrel : public ::testing::Test {
 protected:
  RealVistrel() {
    write_file(dir / "scenario.json", R"({"startMs": 1700000000000, "displays": [{"width": 64, "height": 48}],
      "durationMs": 3000, "timeline": [{"atMs": 2000, "mouseDown": {"button": "left", "clickState": 1}}]})");
    ::setenv("VISTREL_SIM", (dir / "scenario.json").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setup.program_dir = [] { return process::executable_dir(); };
    setup.permitted = [] { return true; };
    setup.check_permissions = [] { return permissions::PermissionStatus{true, true, true}; };
    setup.read = [this](fd::Fd output, fd::Fd input) {
      trace_transport::CaptureHandlers handlers;
      handlers.permitted = [] { return true; };
      handlers.accept = [this](json::Value message, std::string) -> Result<void> {
        std::lock_guard held(mutex);
        types.push_back(message.value("type", ""));
        changed.notify_all();
        return {};
      };
      handlers.refused = [](std::string) {};
      trace_transport::read_capture(std::move(output), std::move(input), handlers);
    };
  }
  ~RealVistrel() override {
    ::unsetenv("VISTREL_SIM");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  void wait_for_types(size_t count) {
    std::unique_lock held(mutex);
    ASSERT_TRUE(changed.wait_for(held, 60s, [&] { return types.size() >= count; }));
  }

  TempDir dir;
  trace_recorder::Setup setup;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> types;
};

TEST_F(RealVistrel, StopEndsTheRunWithItsFocusAndFinish) {
  auto recorder = TraceRecorder::create(setup);
  ASSERT_TRUE(recorder->start());
  // The click's two pictures and two records have arrived: the scenario's time is over.
  wait_for_types(4);
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(recorder->stop(), true);
  EXPECT_EQ(types, (std::vector<std::string>{"frame", "events", "frame", "events", "focus", "finish"}));
}

TEST_F(RealVistrel, CaptureOnceRecordsOneNavigation) {
  auto recorder = TraceRecorder::create(setup);
  ASSERT_TRUE(recorder->capture_once());
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "finish");
  EXPECT_NE(std::find(types.begin(), types.end(), "events"), types.end());

  // A capture program that refuses to record: permission missing.
  std::filesystem::create_directories(dir / "config" / "ordovane-ai");
  write_file(dir / "config" / "ordovane-ai" / "permissions.json", R"({"accessibility":"denied"})");
  types.clear();
  EXPECT_EQ(recorder->capture_once().error(), "画像取得に失敗しました");
  EXPECT_TRUE(types.empty());
}

}  // namespace
}  // namespace ordovane
