#include "common/process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/text.h"

extern char** environ;

namespace ordovane::process {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return nullptr;
  }
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The parent's environment with `extra` added, a name given there replacing the parent's entry.
std::vector<std::string> environment_with(const Env& extra) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const bool replaced = std::ranges::any_of(extra, [&](const auto& pair) {
      return entry.size() > pair.first.size() && entry.starts_with(pair.first) && entry[pair.first.size()] == '=';
    });
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Error error(Error::Kind kind, std::string text, std::string cause = {}) {
  return Error{kind, std::move(text), std::move(cause)};
}

}  // namespace

// ---- Child ---------------------------------------------------------------------------------------

struct Child::State {
  std::string program;
  pid_t pid = -1;
  mutable std::mutex mutex;  // guards everything below; a leaf lock
  bool reaped = false;
  int wait_status = 0;
  std::optional<Error> wait_error;

  // REQUIRES: `mutex` held. Collects the status if the child has ended; true once it has been
  // collected, or waiting for it failed (the id is then not ours to wait for or signal any more).
  bool try_reap() {
    while (!reaped) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == 0) return false;
      if (r == pid) {
        wait_status = status;
      } else if (errno == EINTR) {
        continue;
      } else {
        const std::string os = fd::os_error(errno);
        wait_error = error(Error::Kind::not_completed, fmt::format("cannot wait for {}: {}", program, os), os);
      }
      reaped = true;
    }
    return true;
  }
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}

Child::Child(Child&& other) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (state_) kill();
    state_ = std::move(other.state_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() {
  if (state_) kill();
}

Outcome<Child> Child::start(const std::string& program, const std::vector<std::string>& args,
                            const ChildOptions& options) {
  // Nothing was started yet: the whole text is the cause.
  auto not_started = [](const std::string& text) {
    return std::unexpected(error(Error::Kind::not_started, text, text));
  };
  auto out = fd::make_pipe();
  if (!out) return not_started(out.error());
  fd::Pipe in;
  fd::Pipe err;
  fd::Fd null;
  if (options.input_pipe) {
    auto p = fd::make_pipe();
    if (!p) return not_started(p.error());
    in = std::move(*p);
  }
  if (options.error_pipe) {
    auto p = fd::make_pipe();
    if (!p) return not_started(p.error());
    err = std::move(*p);
  }
  if (!options.input_pipe || !options.error_pipe) {
    auto n = fd::open_null();
    if (!n) return not_started(n.error());
    null = std::move(*n);
  }

  SpawnSetup setup;
  // dup2 clears close-on-exec on the three standard descriptors only; everything else we hold stays
  // closed in the child, so no other child's pipes leak into it.
  posix_spawn_file_actions_adddup2(setup.actions(), options.input_pipe ? in.read.get() : null.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), out->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), options.error_pipe ? err.write.get() : null.get(), STDERR_FILENO);

  // Dispositions set to "ignore" and the signal mask survive exec: the child starts clean instead
  // of with whatever this thread and this program happen to have.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_texts;
  std::vector<char*> env_pointers;
  char** env = environ;
  if (!options.env.empty()) {
    env_texts = environment_with(options.env);
    env_pointers = pointers(env_texts);
    env = env_pointers.data();
  }
  std::vector<std::string> argv_texts;
  argv_texts.reserve(args.size() + 1);
  argv_texts.push_back(program);
  argv_texts.insert(argv_texts.end(), args.begin(), args.end());
  std::vector<char*> argv = pointers(argv_texts);

  auto state = std::make_unique<State>();
  state->program = program;
  const int rc = ::posix_spawnp(&state->pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) {
    const std::string os = fd::os_error(rc);
    return std::unexpected(error(Error::Kind::not_started, fmt::format("cannot start {}: {}", program, os), os));
  }
  // From here on the child is owned: whatever happens, dropping `child` kills and reaps it.
  Child child(std::move(state));
  // The child has its copies; ours of its ends must go, so we see the end of its output.
  child.in_ = std::move(in.write);
  child.out_ = std::move(out->read);
  child.err_ = std::move(err.read);
  return child;
}

pid_t Child::pid() const { return state_->pid; }

const std::string& Child::program() const { return state_->program; }

Result<void> Child::signal(int sig) {
  std::lock_guard lock(state_->mutex);
  if (state_->reaped) return fail(fmt::format("{} has already ended", state_->program));
  if (::kill(state_->pid, sig) != 0) {
    return fail(fmt::format("cannot signal {}: {}", state_->program, fd::os_error(errno)));
  }
  return {};
}

bool Child::has_ended() {
  std::lock_guard lock(state_->mutex);
  return state_->try_reap();
}

bool Child::wait_for(milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  // A child that is about to end usually has within microseconds: look again soon, then back off,
  // so a short-lived child costs little here and a long wait little processor time.
  auto pause = std::chrono::microseconds(50);
  while (true) {
    if (has_ended()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

void Child::wait() {
  // Blocking in waitpid would keep the lock (and so `signal`) from other threads for the whole wait,
  // and waiting outside it could wait on another child that took over the id.
  while (!wait_for(std::chrono::hours(1))) {
  }
}

void Child::kill() {
  std::lock_guard lock(state_->mutex);
  if (state_->try_reap()) return;
  ::kill(state_->pid, SIGKILL);
  int status = 0;
  while (true) {
    const pid_t r = ::waitpid(state_->pid, &status, 0);
    if (r == state_->pid) {
      state_->wait_status = status;
      break;
    }
    if (errno == EINTR) continue;
    const std::string os = fd::os_error(errno);
    state_->wait_error =
        error(Error::Kind::not_completed, fmt::format("cannot wait for {}: {}", state_->program, os), os);
    break;
  }
  state_->reaped = true;
}

Outcome<int> Child::status() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->reaped) {
    return std::unexpected(error(Error::Kind::not_completed, fmt::format("{} is still running", state_->program)));
  }
  if (state_->wait_error) return std::unexpected(*state_->wait_error);
  return state_->wait_status;
}

// ---- Output --------------------------------------------------------------------------------------

bool Output::success() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::optional<int> Output::exit_code() const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

std::string Output::describe() const { return describe_status(wait_status); }

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = signal_name(sig);
    std::string text = name ? fmt::format("signal: {} ({})", sig, name) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status: {}", status);
}

// ---- run -----------------------------------------------------------------------------------------

namespace {

Outcome<Output> run_child(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  auto started =
      Child::start(program, args, {.input_pipe = options.input.has_value(), .error_pipe = true, .env = options.env});
  if (!started) return std::unexpected(std::move(started.error()));
  Child& child = *started;
  fd::Fd& in = child.in();
  fd::Fd& out = child.out();
  fd::Fd& err = child.err();

  const std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
  size_t written = 0;
  if (in && input.empty()) in.reset();
  if (in) {
    if (auto nb = fd::set_nonblocking(in.get()); !nb) {
      return std::unexpected(error(Error::Kind::input_not_written, nb.error(), nb.error()));
    }
  }

  Output output;
  std::optional<Error> failure;
  const std::optional<Clock::time_point> deadline =
      options.timeout ? std::optional(Clock::now() + *options.timeout) : std::nullopt;
  auto timed_out = [&] {
    return error(Error::Kind::timed_out,
                 fmt::format("{} timed out after {} ms and was killed", program, options.timeout->count()));
  };
  {
    SigpipeGuard guard;
    char buffer[65536];
    size_t collected = 0;
    while (!failure && (out || err || in)) {
      pollfd fds[3];
      nfds_t n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out) {
        out_i = static_cast<int>(n);
        fds[n++] = {out.get(), POLLIN, 0};
      }
      if (err) {
        err_i = static_cast<int>(n);
        fds[n++] = {err.get(), POLLIN, 0};
      }
      if (in) {
        in_i = static_cast<int>(n);
        fds[n++] = {in.get(), POLLOUT, 0};
      }
      int wait_ms = -1;
      if (deadline) {
        const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) {
          failure = timed_out();
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      const int ready = ::poll(fds, n, wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        const std::string os = fd::os_error(errno);
        failure = error(Error::Kind::not_completed, fmt::format("cannot read the output of {}: {}", program, os), os);
        break;
      }
      if (ready == 0) continue;  // the deadline check above ends the loop
      auto drain = [&](int index, fd::Fd& fd, std::string& sink) {
        if (failure || index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
        // One byte past the limit tells an output of exactly the limit from a longer one.
        const size_t room = options.max_output - collected;
        const size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got > 0) {
          collected += static_cast<size_t>(got);
          if (collected > options.max_output) {
            failure = error(Error::Kind::output_over_cap,
                            fmt::format("{} wrote more than its limit of {} and was killed", program,
                                        text::byte_size(options.max_output)));
            return;
          }
          sink.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, out, output.out);
      drain(err_i, err, output.err);
      if (!failure && in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        const ssize_t put = ::write(in.get(), input.data() + written, input.size() - written);
        if (put >= 0) {
          written += static_cast<size_t>(put);
          if (written == input.size()) in.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          const std::string os = fd::os_error(errno);
          failure = error(Error::Kind::input_not_written,
                          fmt::format("cannot write to the standard input of {}: {}", program, os), os);
        }
      }
    }
    in.reset();
  }
  out.reset();
  err.reset();

  if (failure && failure->kind == Error::Kind::input_not_written) {
    // A child that did not take its input has nearly always ended already; it is waited for (within
    // the time-out) before the error goes back.
    if (deadline) {
      if (!child.wait_for(std::chrono::duration_cast<milliseconds>(*deadline - Clock::now()))) child.kill();
    } else {
      child.wait();
    }
    return std::unexpected(std::move(*failure));
  }
  if (failure) {
    child.kill();
    return std::unexpected(std::move(*failure));
  }
  // A child may close its outputs and still run on: the deadline covers the wait as well.
  if (deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(*deadline - Clock::now());
    if (!child.wait_for(std::max(left, milliseconds(0)))) {
      child.kill();
      return std::unexpected(timed_out());
    }
  } else {
    child.wait();
  }
  auto status = child.status();
  if (!status) return std::unexpected(std::move(status.error()));
  output.wait_status = *status;
  return output;
}

}  // namespace

Outcome<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  // Whatever throws (an allocation of a large output), the child was a local of `run_child` and has
  // been killed and reaped by the time this catches.
  try {
    return run_child(program, args, options);
  } catch (const std::exception& e) {
    return std::unexpected(
        error(Error::Kind::not_completed, fmt::format("{} did not complete: {}", program, e.what()), e.what()));
  }
}

Outcome<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_storage;
  argv_storage.push_back(program.string());
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
  if (rc != 0) {
    const std::string os = fd::os_error(rc);
    return std::unexpected(error(Error::Kind::not_started, fmt::format("cannot start {}: {}", program.string(), os), os));
  }
  return pid;
}

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the program's own executable: {}", ec.message()));
  return exe;
}

Result<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
}

SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ordovane::process
