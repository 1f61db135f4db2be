#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace ordovane::process {
namespace {

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", errno_text(errno)));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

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

// Blocks SIGPIPE on the calling thread while the child's standard input is written, and discards a
// SIGPIPE that our own write raised, so a child that stops reading never kills the caller.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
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
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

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

pid_t wait_for(pid_t pid, int* status) {
  while (true) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

}  // namespace

bool Output::success() const { return !timed_out && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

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

Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& options) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(out_pipe.error());
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(err_pipe.error());
  Pipe in_pipe;
  Fd dev_null;
  if (options.input) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in_pipe = std::move(*p);
  } else {
    dev_null.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!dev_null) return fail(fmt::format("cannot open /dev/null: {}", errno_text(errno)));
  }

  SpawnSetup setup;
  int in_fd = options.input ? in_pipe.read.get() : dev_null.get();
  // dup2 clears close-on-exec on the three standard descriptors only; everything else we hold stays
  // closed in the child, so no other run's pipes leak into it.
  posix_spawn_file_actions_adddup2(setup.actions(), in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), out_pipe->write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(setup.actions(), err_pipe->write.get(), STDERR_FILENO);

  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(setup.attr(), &all);
  posix_spawnattr_setsigmask(setup.attr(), &none);
  posix_spawnattr_setflags(setup.attr(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : options.env) {
        if (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=') replaced = true;
      }
      if (!replaced) env_storage.emplace_back(entry);
    }
    for (const auto& [name, value] : options.env) env_storage.push_back(name + "=" + value);
    for (auto& s : env_storage) envp.push_back(s.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  std::vector<std::string> argv_storage;
  argv_storage.reserve(args.size() + 1);
  argv_storage.push_back(program);
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), env);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program, errno_text(rc)));

  // The child has its copies; ours of the child's ends must go so we see end-of-file.
  out_pipe->write.reset();
  err_pipe->write.reset();
  in_pipe.read.reset();
  dev_null.reset();

  Output output;
  std::optional<std::string> write_error;
  const std::string empty;
  const std::string& input = options.input ? *options.input : empty;
  size_t written = 0;
  if (options.input && input.empty()) in_pipe.write.reset();
  if (in_pipe.write) ::fcntl(in_pipe.write.get(), F_SETFL, ::fcntl(in_pipe.write.get(), F_GETFL) | O_NONBLOCK);

  const bool has_deadline = options.timeout.has_value();
  const auto deadline = std::chrono::steady_clock::now() + options.timeout.value_or(std::chrono::milliseconds(0));
  {
    SigpipeGuard guard;
    char buffer[65536];
    while (out_pipe->read || err_pipe->read || in_pipe.write) {
      pollfd fds[3];
      int n = 0;
      int out_i = -1, err_i = -1, in_i = -1;
      if (out_pipe->read) {
        out_i = n;
        fds[n++] = {out_pipe->read.get(), POLLIN, 0};
      }
      if (err_pipe->read) {
        err_i = n;
        fds[n++] = {err_pipe->read.get(), POLLIN, 0};
      }
      if (in_pipe.write) {
        in_i = n;
        fds[n++] = {in_pipe.write.get(), POLLOUT, 0};
      }
      int wait_ms = -1;
      if (has_deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          output.timed_out = true;
          break;
        }
        wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (ready < 0) {
        if (errno == EINTR) continue;
        write_error = fmt::format("poll failed: {}", errno_text(errno));
        break;
      }
      if (ready == 0) continue;  // the deadline check above ends the loop
      auto drain = [&](int index, Fd& fd, std::string& sink) {
        if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got > 0) {
          sink.append(buffer, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          fd.reset();
        }
      };
      drain(out_i, out_pipe->read, output.out);
      drain(err_i, err_pipe->read, output.err);
      if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t put = ::write(in_pipe.write.get(), input.data() + written, input.size() - written);
        if (put >= 0) {
          written += static_cast<size_t>(put);
          if (written == input.size()) in_pipe.write.reset();
        } else if (errno != EINTR && errno != EAGAIN) {
          write_error = fmt::format("cannot write to the standard input of {}: {}", program, errno_text(errno));
          in_pipe.write.reset();
        }
      }
    }
    in_pipe.write.reset();
  }

  out_pipe->read.reset();
  err_pipe->read.reset();
  // A child may close its outputs and still run on: the deadline covers the wait as well.
  if (has_deadline && !output.timed_out) {
    // A child that has closed its outputs is nearly always ending: look again soon, then back off,
    // so a short-lived child costs microseconds here rather than a whole polling period.
    useconds_t pause_us = 50;
    while (true) {
      pid_t r = ::waitpid(pid, &output.wait_status, WNOHANG);
      if (r == pid) {
        if (write_error) return fail(*write_error);
        return output;
      }
      if (r < 0 && errno != EINTR) return fail(fmt::format("cannot wait for {}: {}", program, errno_text(errno)));
      if (std::chrono::steady_clock::now() >= deadline) {
        output.timed_out = true;
        break;
      }
      ::usleep(pause_us);
      pause_us = std::min<useconds_t>(pause_us * 2, 5000);
    }
  }
  if (output.timed_out || (write_error && write_error->starts_with("poll"))) ::kill(pid, SIGKILL);
  if (wait_for(pid, &output.wait_status) < 0) {
    return fail(fmt::format("cannot wait for {}: {}", program, errno_text(errno)));
  }
  if (write_error) return fail(*write_error);
  return output;
}

Result<pid_t> start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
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
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program.string(), errno_text(rc)));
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

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace ordovane::process
