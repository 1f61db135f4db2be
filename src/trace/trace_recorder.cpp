#include "trace/trace_recorder.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "agent/classify.h"
#include "common/guard.h"
#include "trace/capture_intake.h"
#include "trace/capture_reader.h"

namespace ordovane::trace_recorder {
namespace {

constexpr const char* kGateClosed = "クラウド画像OCRの設定・接続・空き容量を確認してください";
constexpr const char* kClosing = "終了処理中のため記録を開始できません";
constexpr const char* kOnceNotAllowed = "画像収集が許可されていません";
constexpr const char* kOnceFailed = "画像取得に失敗しました";
constexpr const char* kReadersBusy = "未送信画像の退避が完了していません";

// The operating system's words for a failure of the child runner, when it has them.
std::string system_text(const process::Error& error) { return error.cause.empty() ? error.text : error.cause; }


// Whether the child has ended; `failed` gets the system's text when that cannot be told.
bool ended(process::Child& child, std::optional<std::string>& failed) {
  if (!child.has_ended()) return false;
  if (auto status = child.status(); !status) failed = system_text(status.error());
  return true;
}

}  // namespace

Result<std::filesystem::path> capture_path(const Result<std::filesystem::path>& dir) {
  if (!dir || dir->empty()) return fail("実行ファイルのディレクトリを解決できません");
  const std::filesystem::path candidate = *dir / kProgramName;
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) {
    return fail(fmt::format("vistrel が実行ファイルの隣に見つかりません: {}", dir->string()));
  }
  return candidate;
}

Result<std::filesystem::path> capture_path(platform::Places& places) { return capture_path(places.executable_dir()); }

Setup program_setup(platform::Platform& system, trace_transport::ServiceSlot& slot) {
  Setup setup;
  setup.program_dir = [&places = system.places] { return places.executable_dir(); };
  setup.permitted = [&slot] { return trace_transport::permitted(slot.get().get()); };
  setup.check_permissions = [&permissions = system.permissions] { return permissions::check(permissions); };
  // Made once and kept, like the slot it reads: every reader of the recorder shares it.
  auto handlers = std::make_shared<const trace_transport::CaptureHandlers>(trace_transport::service_handlers(slot));
  setup.read = [handlers](fd::Fd output, fd::Fd input) {
    trace_transport::read_capture(std::move(output), std::move(input), *handlers);
  };
  return setup;
}

// ---- The recorder -------------------------------------------------------------------------------------

std::shared_ptr<TraceRecorder> TraceRecorder::create(Setup setup) {
  return std::shared_ptr<TraceRecorder>(new TraceRecorder(std::move(setup)));
}

TraceRecorder::TraceRecorder(Setup setup)
    : setup_(std::move(setup)), clock_(setup_.clock != nullptr ? *setup_.clock : time::system_clock()) {}

TraceRecorder::~TraceRecorder() {
  {
    std::lock_guard held(child_mutex_);
    child_.reset();  // killed and reaped, so its reader meets the end of the stream
  }
  std::lock_guard held(readers_mutex_);
  for (auto& reader : readers_) reader.thread.join();
}

process::Outcome<process::Child> TraceRecorder::spawn(const std::filesystem::path& path,
                                                      std::vector<std::string> args) const {
  process::ChildOptions options;
  options.input_pipe = true;
  options.error_pipe = false;  // its status lines go nowhere
  return process::Child::start(path.string(), args, options);
}

Result<void> TraceRecorder::start() {
  // Held throughout: a second caller waits, then finds the child the first one started.
  std::lock_guard serial(start_);
  if (closing_) return fail(kClosing);
  if (!setup_.permitted()) return fail(kGateClosed);
  if (is_recording()) return {};

  const permissions::PermissionStatus granted = setup_.check_permissions();
  if (!granted.screen_recording || !granted.accessibility || !granted.input_monitoring) {
    return fail(fmt::format("権限が不足しています(画面収録={} アクセシビリティ={} 入力監視={})", granted.screen_recording,
                            granted.accessibility, granted.input_monitoring));
  }
  auto path = capture_path(setup_.program_dir());
  if (!path) return fail(std::move(path.error()));

  auto child = spawn(*path, {"--stream"});
  if (!child) return fail(fmt::format("vistrel を起動できません({}): {}", path->string(), system_text(child.error())));
  fd::Fd output = std::move(child->out());
  fd::Fd input = std::move(child->in());
  if (!output) return fail("capture stdout unavailable");
  if (!input) return fail("capture stdin unavailable");
  const pid_t pid = child->pid();

  std::lock_guard held(readers_mutex_);
  join_finished_readers();
  {
    // Stored before its reader runs, so a reader that gives up at once finds it and can end it.
    std::lock_guard held_child(child_mutex_);
    child_ = std::move(*child);
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([this, pid, finished, output = std::move(output), input = std::move(input)]() mutable {
      struct Finish {
        TraceRecorder& recorder;
        std::atomic<bool>& finished;
        ~Finish() {
          finished.store(true);
          { std::lock_guard told(recorder.finished_mutex_); }
          recorder.reader_finished_.notify_all();
        }
      } finish{*this, *finished};
      guard::log_throws("trace: capture reader", [&] {
        setup_.read(std::move(output), std::move(input));
        end_unread_child(pid);
      });
    });
    readers_.push_back({std::move(thread), std::move(finished)});
  } catch (const std::system_error& e) {
    // Its pipes went with the thread that never ran; the child must not run unread.
    std::lock_guard held_child(child_mutex_);
    child_.reset();  // killed and reaped
    return fail(fmt::format("capture reader unavailable: {}", e.what()));
  }
  return {};
}

void TraceRecorder::join_finished_readers() {
  // A child that ends by itself is replaced at the next tick without a stop, so its reader is let go
  // here; otherwise every restart would keep one ended thread and its stack until the next stop.
  std::erase_if(readers_, [](Reader& reader) {
    if (!reader.finished->load()) return false;
    reader.thread.join();
    return true;
  });
}

void TraceRecorder::end_unread_child(pid_t pid) {
  std::optional<process::Child> child;
  {
    std::lock_guard held(child_mutex_);
    if (!child_ || child_->pid() != pid) return;  // stopped already, or replaced
    child.swap(child_);
  }
  // Mostly the stream ended because the child is leaving: give it a moment to do so by itself.
  if (child->wait_for(kExitPoll)) return;
  // Otherwise it still runs, but nobody reads what it writes any more, so it would record nothing
  // while counting as recording. Ended here, the next tick starts a sound one.
  std::optional<std::string> failed;
  (void)end_child(*child, failed);
}

bool TraceRecorder::end_child(process::Child& child, std::optional<std::string>& failed) {
  if (ended(child, failed)) return true;
  // The capture program writes its last focus span and "finish" on SIGINT, then leaves.
  (void)child.signal(SIGINT);
  const time::TimePoint deadline = clock_.now_utc() + kInterruptGrace;
  while (!ended(child, failed)) {
    if (clock_.now_utc() >= deadline) {
      child.kill();
      return false;
    }
    clock_.sleep_for(kExitPoll);
  }
  return true;
}

void TraceRecorder::set_closing(bool closing) {
  std::lock_guard serial(start_);
  closing_ = closing;
}

bool TraceRecorder::is_recording() {
  std::lock_guard held(child_mutex_);
  if (!child_) return false;
  std::optional<std::string> failed;
  if (!ended(*child_, failed)) return true;
  if (failed) return true;
  child_.reset();
  return false;
}

bool TraceRecorder::readers_finished() {
  for (const auto& reader : readers_) {
    if (!reader.finished->load()) return false;
  }
  return true;
}

Result<bool> TraceRecorder::stop() {
  std::optional<process::Child> child;
  {
    std::lock_guard held(child_mutex_);
    child.swap(child_);
  }
  const bool had_child = child.has_value();
  if (child) {
    std::optional<std::string> failed;
    (void)end_child(*child, failed);
    child.reset();
    if (failed) return fail(fmt::format("vistrel の終了待ちに失敗: {}", *failed));
  }

  std::lock_guard held(readers_mutex_);
  const time::TimePoint deadline = clock_.now_utc() + kReaderGrace;
  for (;;) {
    if (readers_finished()) {
      for (auto& reader : readers_) reader.thread.join();
      readers_.clear();
      return had_child;
    }
    if (clock_.now_utc() > deadline) return fail(kReadersBusy);
    std::unique_lock told(finished_mutex_);
    reader_finished_.wait_for(told, kReaderPoll, [&] { return readers_finished(); });
  }
}

size_t TraceRecorder::readers_held() {
  std::lock_guard held(readers_mutex_);
  return readers_.size();
}

Result<void> TraceRecorder::capture_once() {
  if (!setup_.permitted()) return fail(kOnceNotAllowed);
  auto path = capture_path(setup_.program_dir());
  if (!path) return fail(std::move(path.error()));
  auto child = spawn(*path, {"--stream", "--once"});
  if (!child) return fail(system_text(child.error()));
  setup_.read(std::move(child->out()), std::move(child->in()));
  child->wait();
  auto status = child->status();
  if (!status) return fail(system_text(status.error()));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return fail(kOnceFailed);
  return {};
}

// ---- The supervisor -----------------------------------------------------------------------------------

TickPlan decide(const SupervisorState& state, const TickInputs& inputs) {
  TickPlan plan;
  if (inputs.allowed && inputs.recording) {
    if (state.running_ticks > kRestartAbove) plan = {Act::restart, true};
  } else if (inputs.allowed) {
    plan.act = Act::start;
  } else if (inputs.recording) {
    plan = {Act::stop, true};
  }
  if (inputs.connected && state.tick % kResumeEvery == 0) plan.resume = true;
  return plan;
}

SupervisorState next_state(const SupervisorState& state, const TickInputs& inputs, bool started) {
  SupervisorState next = state;
  if (inputs.allowed && inputs.recording) {
    next.running_ticks = state.running_ticks > kRestartAbove ? 0 : state.running_ticks + 1;
  } else if (inputs.allowed) {
    if (started) next.running_ticks = 0;
  } else if (inputs.recording) {
    next.running_ticks = 0;
  }
  next.tick = state.tick + 1;
  return next;
}

SupervisorServices real_supervisor_services(platform::Platform& system, trace_transport::ServiceSlot& slot) {
  SupervisorServices services;
  services.permitted = [&slot] { return trace_transport::permitted(slot.get().get()); };
  services.check_permissions = [&permissions = system.permissions] { return permissions::check(permissions); };
  services.get_context = [] { return helper::get_context(); };
  services.resume = [&slot] { trace_transport::resume(slot.get().get()); };
  return services;
}

bool capture_allowed(agent::Agent& agent, const SupervisorServices& services) {
  if (!services.permitted()) return false;
  if (!agent.is_connected()) return false;
  const permissions::PermissionStatus granted = services.check_permissions();
  if (!granted.screen_recording || !granted.accessibility || !granted.input_monitoring) return false;
  auto front = services.get_context();
  if (!front) return false;
  if (!(front->idle_seconds < trace_transport::kIdleLimitSeconds)) return false;
  return !classify::is_excluded_system_app(front->app_name) && !classify::is_secret_bearing_app(front->app_name);
}

void supervise_tick(agent::Agent& agent, TraceRecorder& recorder, const SupervisorServices& services,
                    SupervisorState& state) {
  TickInputs inputs;
  inputs.allowed = capture_allowed(agent, services);
  inputs.recording = recorder.is_recording();
  inputs.connected = agent.is_connected();
  const TickPlan plan = decide(state, inputs);
  bool started = false;
  switch (plan.act) {
    case Act::nothing:
      break;
    case Act::start:
      started = recorder.start().has_value();
      break;
    case Act::stop:
      (void)recorder.stop();
      break;
    case Act::restart:
      (void)recorder.stop();
      (void)recorder.start();
      break;
  }
  if (plan.resume) services.resume();
  state = next_state(state, inputs, started);
}

void run_supervisor(agent::Agent& agent, TraceRecorder& recorder, const SupervisorServices& services,
                    time::Clock& clock, time::Stopper& stopper) {
  SupervisorState state;
  while (!stopper.wait_for(clock, kTick)) {
    // A tick that threw still counts: the pause is lifted every eighth tick of the clock, not of the
    // ticks that went through.
    if (!guard::log_throws("trace: capture supervisor", [&] { supervise_tick(agent, recorder, services, state); })) {
      state.tick += 1;
    }
  }
}

void run_supervisor(std::shared_ptr<agent::Agent> agent, std::shared_ptr<TraceRecorder> recorder,
                    platform::Platform& system, trace_transport::ServiceSlot& slot) {
  // Never stopped: the supervisor runs until the process ends.
  static time::Stopper& never = *new time::Stopper;
  const SupervisorServices services = real_supervisor_services(system, slot);
  for (;;) run_supervisor(*agent, *recorder, services, time::system_clock(), never);
}

}  // namespace ordovane::trace_recorder
