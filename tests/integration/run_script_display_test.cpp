// scripts/run as a person uses it in a terminal, and ends it with Ctrl+C: the script runs under a
// pseudo-terminal of its own with this build's programs (ORDOVANE_RUN_BIN, so nothing is built
// again) and a run folder of the test's own, without a display, so it starts its own X server and
// system tray as on a machine without one. The person connects the device with a click on the
// page; once a trace frame has reached the service, the page's web link opens the service's
// address, and Ctrl+C is typed. The program must end through
// its own exit (the recording's manifest reaches the service) before the service, the bus, the
// keyring and the display go, and no process of the run may be left.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "integration/display_support.h"
#include "unit/test_support.h"

#include "integration/window_pictures.h"

extern char** environ;

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using display_test::read_text;
using namespace std::chrono_literals;

// The script under a pseudo-terminal, as a shell in a terminal window starts it: the script leads
// the terminal's foreground process group, which the terminal's Ctrl+C interrupts.
class Terminal {
 public:
  Terminal(const fs::path& program, const std::vector<std::string>& env) {
    std::vector<std::string> args{program.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // A shell gives what it starts the default dispositions and an empty signal mask.
      for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) ::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ > 0) reader_ = std::thread([this] { read_all(); });
  }
  ~Terminal() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      (void)wait(5s);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  void type(std::string_view keys) { (void)::write(master_, keys.data(), keys.size()); }

  // The script's wait status once it has ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    (void)testing::eventually([&] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
      return status_.has_value();
    }, limit);
    return status_;
  }

  // What the terminal showed so far.
  std::string screen() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void read_all() {
    char buffer[4096];
    while (!stop_) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 100) == 0) continue;
      const ssize_t got = ::read(master_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // EIO once no process holds the terminal any more
      std::lock_guard lock(mutex_);
      shown_.append(buffer, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards shown_
  std::string shown_;
  std::optional<int> status_;
};

// The processes whose environment holds `entry` (the run's home, which every process of the run
// inherits): "pid command" a line.
std::string processes_with(const std::string& entry) {
  std::string found;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string environment = read_text(proc.path() / "environ");
    std::istringstream vars(environment);
    for (std::string var; std::getline(vars, var, '\0');) {
      if (var != entry) continue;
      std::string command = read_text(proc.path() / "cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      found += proc.path().filename().string() + " " + command + "\n";
      break;
    }
  }
  return found;
}

// The first file below `dir` whose name ends in `suffix`.
std::optional<fs::path> first_file(const fs::path& dir, std::string_view suffix) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().string().ends_with(suffix)) return it->path();
  }
  return std::nullopt;
}

TEST(RunScript, CtrlCEndsTheProgramThroughItsExitThenEverythingElseWithNothingLeft) {
  auto bin = process::executable_dir();
  ASSERT_TRUE(bin.has_value()) << bin.error();
  testing::TempDir root;
  const fs::path run = root / "run";
  const std::string home_entry = "HOME=" + (run / "home").string();

  // The test's environment without its display: the script makes one of its own.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("DISPLAY=") || var.starts_with("WAYLAND_DISPLAY=") || var.starts_with("ORDOVANE_RUN_")) continue;
    env.emplace_back(var);
  }
  env.push_back("ORDOVANE_RUN_BIN=" + bin->string());
  env.push_back("ORDOVANE_RUN_DIR=" + run.string());

  Terminal terminal(fs::path(ORDOVANE_SOURCE_DIR) / "scripts" / "run", env);
  ASSERT_TRUE(terminal.started()) << std::strerror(errno);
  // Whatever the test's outcome, nothing of the run outlives it.
  struct Sweep {
    std::string entry;
    ~Sweep() {
      std::istringstream lines(processes_with(entry));
      for (std::string line; std::getline(lines, line);) ::kill(std::atoi(line.c_str()), SIGKILL);
    }
  } sweep{home_entry};
  auto shown = [&] { return "\nthe terminal showed:\n" + terminal.screen(); };

  ASSERT_TRUE(testing::eventually(
      [&] { return terminal.screen().find("Press Ctrl+C to end everything") != std::string::npos; }, 120s))
      << "the run did not come up" << shown();
  const std::string number = read_text(run / "display");
  ASSERT_FALSE(number.empty()) << "the run started no display of its own" << shown();
  const process::Env display{{"DISPLAY", ":" + number.substr(0, number.find('\n'))}};
  display_test::WindowPictures pictures(display[0].second);

  // The popover: the window "Ordovane AI" that is 400 pixels wide (the other is the tray icon).
  auto popover = [&]() -> std::optional<std::pair<std::string, display_test::Geometry>> {
    auto ids = display_test::xdotool(display, {"search", "--onlyvisible", "--name", "^Ordovane AI$"});
    std::istringstream lines(ids.value_or(""));
    for (std::string window; std::getline(lines, window);) {
      if (auto at = display_test::geometry(display, window); at && at->width == 400) return std::pair{window, *at};
    }
    return std::nullopt;
  };

  // The person presses the page's button until the service is asked for a device code (a click
  // while the page's script is still starting does nothing).
  ASSERT_TRUE(testing::eventually([&] {
    if (auto shown = popover()) {
      const auto& [window, at] = *shown;
      auto shot = pictures.picture(window);
      if (!shot) return false;
      auto button = display_test::wide_button(shot.get());
      if (!button) return false;
      (void)display_test::xdotool(display, {"mousemove", std::to_string(at.x + button->first),
                                            std::to_string(at.y + button->second), "click", "1"});
      return testing::eventually([&] { return fs::exists(run / "service" / "devices.jsonl"); }, 5s);
    }
    return false;
  }, 60s)) << "the device was never connected" << shown();

  // The capture program starts once the policy asks for traces; its first click is a frame.
  std::optional<fs::path> frame;
  ASSERT_TRUE(testing::eventually(
      [&] { return (frame = first_file(run / "service" / "traces", ".jpg")).has_value(); }, 120s))
      << "no trace frame reached the service\n" << read_text(run / "logs" / "desktop.log") << shown();
  const fs::path session = frame->parent_path().parent_path();
  EXPECT_FALSE(fs::exists(session / "manifest.json")) << "the session ended before Ctrl+C";

  // 「Web で詳しく分析」, at the right of the main view's footer, opens the service's address (the
  // run's browser only notes it).
  const std::string port = read_text(run / "logs" / "service.log");
  const std::string address = "http://localhost:" + port.substr(0, port.find('\n'));
  EXPECT_NE(terminal.screen().find("Service address:                       " + address), std::string::npos) << shown();
  auto opened = [&] {
    std::istringstream lines(read_text(run / "logs" / "opened.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line == address) return true;
    }
    return false;
  };
  EXPECT_TRUE(testing::eventually([&] {
    auto shown = popover();
    if (!shown) return false;
    const auto& at = shown->second;
    (void)display_test::xdotool(display, {"mousemove", std::to_string(at.x + 320), std::to_string(at.y + at.height - 22),
                                          "click", "1"});
    return testing::eventually(opened, 3s);
  }, 20s)) << "the page's web link opened nothing; opened:\n" << read_text(run / "logs" / "opened.log");

  terminal.type("\x03");
  // The program's exit is bounded by 8 s for the capture program, 10 s for its readers and 35 s for
  // the uploads; the rest ends in moments.
  auto status = terminal.wait(8s + 10s + 35s + 30s);
  ASSERT_TRUE(status.has_value()) << "the run did not end after Ctrl+C\n"
                                  << processes_with(home_entry) << shown();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130)
      << process::describe_status(*status) << shown();
  EXPECT_TRUE(fs::exists(session / "manifest.json"))
      << "the recording was not finished: no manifest\n" << read_text(run / "logs" / "desktop.log") << shown();
  // Every process of the run was waited for; one that is a moment from its end may still show.
  std::string left;
  EXPECT_TRUE(testing::eventually([&] { return (left = processes_with(home_entry)).empty(); }, 2s))
      << "left running:\n" << left << shown();
  // The display went last: no program lost it under its feet.
  for (const char* log : {"desktop.log", "trayer.log"}) {
    const std::string text = read_text(run / "logs" / log);
    EXPECT_EQ(text.find("Fatal IO error"), std::string::npos) << log << ":\n" << text;
  }
}

}  // namespace
}  // namespace ordovane
