// The one way both programs start children: `Child`, a started program with pipes to its standard
// input and output, and `run`, which starts one, feeds it, collects its output and reaps it.
//
// Every child is started with posix_spawn, sees only its three standard descriptors (everything we
// open is close-on-exec), gets the default signal dispositions and an empty signal mask back, and is
// reaped by its process id: a dropped `Child` that is still running is killed first. `run` keeps no
// state and may be called from many threads at once.
//
// The program entry ignores SIGPIPE before any thread starts (`ignore_sigpipe`); `run` also blocks it
// on the writing thread, so a child that stops reading only ever gives an error.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace ordovane::process {

// Why a child could not be started or run to its end. Callers branch on `kind`; `text` describes the
// failure and names the program; `cause` is the operating system's description alone (empty for a
// time-out or an output over its limit), for callers that word failures their own way.
struct Error {
  enum class Kind {
    not_started,        // no pipe, no null device, or the program could not be started
    input_not_written,  // writing its standard input failed (it ended or closed it without reading)
    not_completed,      // reading its output or waiting for its end failed
    timed_out,          // it was still running at the time-out and was killed
    output_over_cap,    // it wrote more than the limit and was killed
  };
  Kind kind = Kind::not_started;
  std::string text;
  std::string cause;
};

template <class T>
using Outcome = std::expected<T, Error>;

using Env = std::vector<std::pair<std::string, std::string>>;

struct ChildOptions {
  // A pipe to the child's standard input; the null device without it.
  bool input_pipe = true;
  // Standard error to a pipe (`Child::err`), or to the null device.
  bool error_pipe = true;
  // Extra environment variables (name, value) on top of (or replacing) the parent's environment.
  Env env;
};

// A running program. The owner may hand the descriptors to other threads (move them out, or use
// `get()` while the owner keeps them): a reader thread reads `out`, a writer answers on `in`.
// `signal`, `has_ended`, `wait_for`, `wait`, `kill` and `status` may be called from any thread at
// once; a child is reaped only under the child's own lock, so a signal never reaches a process that
// took over its id.
class Child {
 public:
  static Outcome<Child> start(const std::string& program, const std::vector<std::string>& args,
                              const ChildOptions& options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child (SIGKILL) when it is still running, and reaps it.
  ~Child();

  pid_t pid() const;
  const std::string& program() const;

  // Our ends of its standard streams; empty when not asked for (or already moved out or closed).
  fd::Fd& in() { return in_; }
  fd::Fd& out() { return out_; }
  fd::Fd& err() { return err_; }

  // Sends `sig`; refused once the child has been reaped.
  Result<void> signal(int sig);
  // Whether it has ended, without blocking (reaps it when it has).
  bool has_ended();
  // Waits at most `bound` for its end; true when it has ended.
  bool wait_for(std::chrono::milliseconds bound);
  // Waits for its end however long that takes.
  void wait();
  // SIGKILL unless it has already ended, then reaped.
  void kill();
  // Once ended: its wait status as waitpid gives it, or why it could not be collected
  // (`not_completed`, also while it is still running).
  Outcome<int> status() const;

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
  fd::Fd in_;
  fd::Fd out_;
  fd::Fd err_;
};

// More than this on standard output and standard error together ends a run: far above any real
// answer (an icon, the text recognised on a full screen), far below what would hurt the program.
inline constexpr size_t kMaxOutput = size_t{64} << 20;

struct Options {
  // Written to the child's standard input, which is then closed; without it the child's standard
  // input is the null device.
  std::optional<std::string> input;
  // After this the child is killed (SIGKILL) and reaped, and the run fails as `timed_out`.
  std::optional<std::chrono::milliseconds> timeout;
  Env env;
  // Bytes of standard output and standard error together beyond which the child is killed and the
  // run fails as `output_over_cap`.
  size_t max_output = kMaxOutput;
};

struct Output {
  int wait_status = 0;  // as waitpid gives it
  std::string out;      // standard output bytes
  std::string err;      // standard error bytes

  // Ended by exit with status 0.
  bool success() const;
  std::optional<int> exit_code() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

// "exit status: {code}" or "signal: {n} (SIGNAME)" with " (core dumped)" when a core was dumped.
std::string describe_status(int wait_status);

// Runs `program` (looked up on PATH when it has no slash) with `args`, writes the input while both
// outputs are drained, and waits for its end. An unsuccessful exit is an `Output` too; the run fails
// only as one of `Error::Kind`. The child is always reaped before this returns.
Outcome<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// Starts `program` (an absolute path) with `args` and does not wait for it: for a program that takes
// the caller's place, which ends right after (the restart after an update). The child shares the
// caller's standard streams and environment and gets the default signal dispositions back; nobody
// reaps it but the caller's parent once the caller has ended.
Outcome<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running program's own executable, and the folder that holds it.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// Blocks SIGPIPE on the calling thread for its life and discards a SIGPIPE that the thread's own
// writes raised meanwhile, so writing to a child that has gone gives an error and never ends the
// program, whatever the process's disposition of SIGPIPE is.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// Ignore SIGPIPE for the whole process; call first thing in main, before any thread starts.
void ignore_sigpipe();

}  // namespace ordovane::process
