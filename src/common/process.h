// The one child-process runner of both programs: posix_spawn, close-on-exec pipes, standard input
// written while both outputs are drained, an optional time-out after which the child is killed, and
// every child reaped by its process id. Safe to call from many threads at once: it keeps no state.
//
// The program entry ignores SIGPIPE before any thread starts (`ignore_sigpipe`); the runner also
// blocks it on the writing thread, so a child that stops reading only ever gives an error text.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ordovane::process {

struct Options {
  // Written to the child's standard input, which is then closed; without it the child's standard
  // input is /dev/null.
  std::optional<std::string> input;
  // After this the child is killed (SIGKILL) and reaped; `Output::timed_out` tells.
  std::optional<std::chrono::milliseconds> timeout;
  // Extra environment variables (name, value) on top of the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Output {
  int wait_status = 0;  // as waitpid gives it
  std::string out;      // standard output bytes
  std::string err;      // standard error bytes
  bool timed_out = false;

  // Ended by exit with status 0 (and not killed for the time-out).
  bool success() const;
  std::optional<int> exit_code() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

// "exit status: {code}" or "signal: {n} (SIGNAME)" with " (core dumped)" when a core was dumped.
std::string describe_status(int wait_status);

// Runs `program` (looked up on PATH when it has no slash) with `args` and waits for it. Fails only
// when the child cannot be started or its standard input cannot be written (for example because it
// ended without reading); the child is always reaped before this returns.
Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options = {});

// Starts `program` (an absolute path) with `args` and does not wait for it: for a program that
// replaces the caller, which ends right after. The child shares the caller's standard streams and
// environment and gets the default signal dispositions back.
Result<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// The running program's own executable, and the folder that holds it.
Result<std::filesystem::path> executable_path();
Result<std::filesystem::path> executable_dir();

// Ignore SIGPIPE for the whole process; call first thing in main, before any thread starts.
void ignore_sigpipe();

}  // namespace ordovane::process
