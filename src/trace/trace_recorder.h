// Supervision of the capture program: `TraceRecorder` holds the running `vistrel` child and the
// threads that read its streams; `run_supervisor` decides every 30 seconds whether it should run,
// restarts it every 15 minutes (each run is one trace session) and lifts a pause of the upload
// service; `capture_once` records a single navigation on the caller's thread.
//
// The desktop shell builds one recorder at start-up, keeps it for the life of the process, starts
// the supervisor thread with it, and calls `start`, `stop`, `is_recording` and `capture_once` from
// its command and exit handlers. Any thread may call them at once.
//
// Locks, in the order they may nest: `start_` (held for a whole start, so two starts never both
// spawn a child), then `readers_` (held while a reader is added, and by `stop` for its whole wait
// for the readers), then `child_` (held only to look at, store or take the child). None is held
// while the gate runs the outside helper except `start_`; `stop` signals and waits for the child it
// took without any of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/helper.h"
#include "agent/permissions.h"
#include "common/fd.h"
#include "common/process.h"
#include "common/result.h"
#include "common/time.h"
#include "platform/platform.h"
#include "trace/trace_transport.h"

namespace ordovane::trace_recorder {

inline constexpr std::string_view kProgramName = "vistrel";

// `stop`: how long the child has to leave after SIGINT, and how long the readers then have to hand
// on what the child wrote last (the last focus span, "finish", the manifest's submission).
inline constexpr std::chrono::milliseconds kInterruptGrace{8000};
inline constexpr std::chrono::milliseconds kExitPoll{150};
inline constexpr std::chrono::milliseconds kReaderGrace{10000};
inline constexpr std::chrono::milliseconds kReaderPoll{50};

// The capture program in `dir` ("vistrel"): "実行ファイルのディレクトリを解決できません" when the folder is
// unknown, "vistrel が実行ファイルの隣に見つかりません: {directory}" when nothing is there. Whether it
// can be run is not checked.
Result<std::filesystem::path> capture_path(const Result<std::filesystem::path>& dir);
// The capture program next to the running executable.
Result<std::filesystem::path> capture_path(platform::Places& places);

// What the recorder asks of the world (`program_setup` gives the program's own; tests change parts).
struct Setup {
  // The folder that holds the capture program: the running executable's.
  std::function<Result<std::filesystem::path>()> program_dir;
  // The capture gate (`trace_transport::permitted`).
  std::function<bool()> permitted;
  // The three permissions (`permissions::check`).
  std::function<permissions::PermissionStatus()> check_permissions;
  // Reads one child's stream to its end and closes both descriptors (`trace_transport::read_capture`).
  std::function<void(fd::Fd output, fd::Fd input)> read;
  // The waits of `stop` are measured on this clock (the system clock when not given); the wait for
  // the child polls with its `sleep_for`. Must outlive the recorder.
  time::Clock* clock = nullptr;
};

// The program's own: the platform's executable folder and permissions, the upload service in `slot`
// (the one start-up set up). `system` and `slot` must outlive the recorder.
Setup program_setup(platform::Platform& system, trace_transport::ServiceSlot& slot);

class TraceRecorder {
 public:
  // An empty recorder: no child, no reader. Every function of `setup` must be set.
  static std::shared_ptr<TraceRecorder> create(Setup setup);
  static std::shared_ptr<TraceRecorder> create(platform::Platform& system, trace_transport::ServiceSlot& slot) {
    return create(program_setup(system, slot));
  }

  // Kills a child still held and waits for every reader; the program's recorder is never destroyed.
  ~TraceRecorder();
  TraceRecorder(const TraceRecorder&) = delete;
  TraceRecorder& operator=(const TraceRecorder&) = delete;

  // Starts the capture program for continuous recording ("--stream") with a reader thread on its
  // streams, unless it runs already; readers of earlier children that have finished are joined
  // first. When the reader's stream ends (a broken frame) while the child still runs, the reader
  // ends the child as `stop` would, so the next start brings up a sound one. Fails with "クラウド画像OCRの設定・接続・空き容量を確認してください" when the
  // gate refuses, "権限が不足しています(画面収録={} アクセシビリティ={} 入力監視={})" when a permission is missing,
  // the texts of `capture_path`, or "vistrel を起動できません({path}): {system error}".
  // While the program is closing it fails with "終了処理中のため記録を開始できません" instead.
  Result<void> start();

  // Set by the exit before it stops the recorder, so no capture program starts between that stop and
  // the upload service's shutdown; cleared when the exit is cancelled. Waits for a start under way,
  // so once it returns with `true` no start can still leave a child behind.
  void set_closing(bool closing);

  // Whether the child runs; a child that has ended is forgotten. A child whose state cannot be read
  // counts as running.
  bool is_recording();

  // Takes the child out and ends it: SIGINT, then SIGKILL when it is still there 8 s later. Then,
  // also without a child, waits up to 10 s for every reader and joins them. True when there was a
  // child; "vistrel の終了待ちに失敗: {}" when its end cannot be told (the readers are not awaited);
  // "未送信画像の退避が完了していません" when a reader is still running (kept for the next `stop`).
  Result<bool> stop();

  // Records one navigation ("--stream --once") and reads its stream on the calling thread; the
  // child is not kept. Fails with "画像収集が許可されていません" when the gate refuses, the texts of
  // `capture_path`, the system's text when it cannot be started or waited for, and "画像取得に失敗しました"
  // when it exits unsuccessfully.
  Result<void> capture_once();

  // Reader threads not yet joined: the running child's, and those of ended children until the next
  // start or stop lets them go.
  size_t readers_held();

 private:
  explicit TraceRecorder(Setup setup);

  struct Reader {
    std::thread thread;
    // Set by the thread on every way out, so `stop` can tell it may be joined at once.
    std::shared_ptr<std::atomic<bool>> finished;
  };

  process::Outcome<process::Child> spawn(const std::filesystem::path& path, std::vector<std::string> args) const;
  bool readers_finished();
  // Joins and drops the readers that have finished. REQUIRES: `readers_mutex_` held.
  void join_finished_readers();
  // On a reader's thread once its stream has ended: ends its child (`pid`) when it is still the one
  // held, so a child whose stream broke does not go on running unread.
  void end_unread_child(pid_t pid);
  // SIGINT, then SIGKILL when it is still there after the grace; true when it left by itself.
  // `failed` gets the system's text when its end cannot be told.
  bool end_child(process::Child& child, std::optional<std::string>& failed);

  const Setup setup_;
  time::Clock& clock_;

  std::mutex start_;
  bool closing_ = false;  // guarded by start_
  std::mutex readers_mutex_;
  std::vector<Reader> readers_;  // guarded by readers_mutex_
  // Told whenever a reader finishes, so `stop` stops waiting as soon as the last one has.
  std::mutex finished_mutex_;    // a leaf lock
  std::condition_variable reader_finished_;
  std::mutex child_mutex_;
  std::optional<process::Child> child_;  // guarded by child_mutex_
};

// ---- The supervisor -----------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kTick{30};
// Ticks seen running after which the next tick restarts the program (its 30th after a start).
inline constexpr uint64_t kRestartAbove = 28;
// Every eighth tick (4 minutes) a connected device's pause is lifted.
inline constexpr uint64_t kResumeEvery = 8;

// What the supervisor keeps between ticks.
struct SupervisorState {
  uint64_t tick = 1;           // the current tick, from 1
  uint64_t running_ticks = 0;  // ticks seen running since the supervisor last started or stopped it
  bool operator==(const SupervisorState&) const = default;
};

// What one tick sees.
struct TickInputs {
  bool allowed = false;    // capture may run now (`capture_allowed`)
  bool recording = false;  // `TraceRecorder::is_recording`
  bool connected = false;  // the agent has device credentials
};

enum class Act { nothing, start, stop, restart };

struct TickPlan {
  Act act = Act::nothing;
  bool resume = false;  // clear the pause once the act is done
  bool operator==(const TickPlan&) const = default;
};

// The tick's decision, a pure function: restart after more than 28 running ticks, start when
// allowed and not recording, stop when not allowed and recording; clear the pause after a stop or a
// restart and on every eighth tick of a connected device.
TickPlan decide(const SupervisorState& state, const TickInputs& inputs);
// The state after the tick; `started` tells whether a start of this tick (`Act::start`) succeeded.
SupervisorState next_state(const SupervisorState& state, const TickInputs& inputs, bool started);

// What the supervisor asks of the world besides the agent and the recorder.
struct SupervisorServices {
  std::function<bool()> permitted;
  std::function<permissions::PermissionStatus()> check_permissions;
  std::function<Result<helper::HelperContext>()> get_context;
  std::function<void()> resume;
};
// The program's own, over the upload service in `slot`; `system` and `slot` must outlive them.
SupervisorServices real_supervisor_services(platform::Platform& system, trace_transport::ServiceSlot& slot);

// Whether capture may run now, tested in this order: the gate, device credentials, the three
// permissions, a fresh front window with under 60 idle seconds, that is no excluded system and no
// secret-bearing application.
bool capture_allowed(agent::Agent& agent, const SupervisorServices& services);

// One tick: decide, act through the recorder, move the state on. Never fails.
void supervise_tick(agent::Agent& agent, TraceRecorder& recorder, const SupervisorServices& services,
                    SupervisorState& state);

// "Wait 30 s, then one tick", on `clock`, until `stopper` is stopped (tests).
void run_supervisor(agent::Agent& agent, TraceRecorder& recorder, const SupervisorServices& services,
                    time::Clock& clock, time::Stopper& stopper);
// The supervisor thread's body: the same with the program's services and clock, for ever.
[[noreturn]] void run_supervisor(std::shared_ptr<agent::Agent> agent, std::shared_ptr<TraceRecorder> recorder,
                                 platform::Platform& system, trace_transport::ServiceSlot& slot);

}  // namespace ordovane::trace_recorder
