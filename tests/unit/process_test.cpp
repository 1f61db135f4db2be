#include "common/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using Kind = process::Error::Kind;

process::Outcome<process::Output> sh(const std::string& script, process::Options options = {}) {
  return process::run("/bin/sh", {"-c", script}, options);
}

// Reads one line (up to and without its line feed) from a blocking descriptor.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void write_text(int fd, std::string_view text) { ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size())); }

// True once `pid` is no child of ours any more: it was reaped.
bool reaped(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

process::Child start_sh(const std::string& script, process::ChildOptions options = {}) {
  auto child = process::Child::start("/bin/sh", {"-c", script}, options);
  if (!child) throw std::runtime_error(child.error().text);
  return std::move(*child);
}

TEST(Process, DrainsBothOutputsWhileWritingInput) {
  // 1 MiB on each output at once: reading one pipe to the end first would deadlock.
  auto r = sh("head -c 1048576 /dev/zero >&2 & head -c 1048576 /dev/zero; wait");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err.size(), 1048576u);

  // Input is written while the child echoes it back.
  process::Options options;
  options.input = std::string(1048576, 'x');
  auto echo = sh("cat; echo done >&2", options);
  ASSERT_TRUE(echo) << echo.error().text;
  EXPECT_EQ(echo->out, *options.input);
  EXPECT_EQ(echo->err, "done\n");
}

TEST(Process, ChildThatDoesNotReadFailsAsInputNotWritten) {
  process::Options options;
  options.input = std::string(1048576, 'x');
  auto r = sh("exit 0", options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::input_not_written);
  EXPECT_TRUE(r.error().cause.starts_with("Broken pipe")) << r.error().cause;
  EXPECT_EQ(r.error().text, "cannot write to the standard input of /bin/sh: " + r.error().cause);
  // Still here: SIGPIPE did not end the test process.
  auto again = sh("exit 3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code(), 3);
  EXPECT_EQ(again->describe(), "exit status: 3");
}

TEST(Process, DescribesSignalsAndKillsAtTheTimeout) {
  auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(process::describe_status(0x80 | SIGABRT), "signal: 6 (SIGABRT) (core dumped)");

  // One child holds its output open, the other has closed it and runs on: the time-out covers both.
  for (const std::string script : {"exec sleep 30", "exec sleep 30 >/dev/null 2>&1"}) {
    process::Options options;
    options.timeout = 200ms;
    auto hung = sh(script, options);
    ASSERT_FALSE(hung) << script;
    EXPECT_EQ(hung.error().kind, Kind::timed_out) << script;
    EXPECT_EQ(hung.error().text, "/bin/sh timed out after 200 ms and was killed");
  }
}

TEST(Process, MissingProgramIsNotStarted) {
  auto r = process::run("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::not_started);
  EXPECT_EQ(r.error().cause, "No such file or directory (os error 2)");
  EXPECT_EQ(r.error().text, "cannot start /nonexistent/program: No such file or directory (os error 2)");
}

TEST(Process, OutputOverItsLimitKillsTheChild) {
  struct Case {
    const char* script;
    bool fits;
  };
  const Case cases[] = {
      {"head -c 1000 /dev/zero", true},
      {"head -c 600 /dev/zero; head -c 400 /dev/zero >&2", true},
      {"head -c 1001 /dev/zero", false},
      {"head -c 600 /dev/zero; head -c 401 /dev/zero >&2", false},
      // Would write for ever, whatever happens to its pipes: only a kill ends it.
      {"trap '' PIPE; while :; do echo xxxxxxxx 2>/dev/null; done", false},
  };
  process::Options options;
  options.max_output = 1000;
  for (const auto& c : cases) {
    auto r = sh(c.script, options);
    if (c.fits) {
      ASSERT_TRUE(r) << c.script << ": " << r.error().text;
      EXPECT_EQ(r->out.size() + r->err.size(), 1000u) << c.script;
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().kind, Kind::output_over_cap) << c.script;
      EXPECT_EQ(r.error().text, "/bin/sh wrote more than its limit of 1000 bytes and was killed");
    }
  }
  EXPECT_EQ(process::kMaxOutput, size_t{64} << 20);
}

TEST(Process, ChildGetsDefaultSignalDispositionsAndAnEmptyMask) {
  // This process ignores SIGPIPE; a child must not inherit that.
  auto r = sh("kill -PIPE $$; echo survived");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->describe(), "signal: 13 (SIGPIPE)");
  EXPECT_EQ(r->out, "");

  // Nor a signal the starting thread blocks.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t old;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  auto masked = sh("kill -USR1 $$; echo survived");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->describe(), "signal: 10 (SIGUSR1)");
}

TEST(Process, ManyRunsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outputs] {
      process::Options options;
      options.input = std::string(100000, static_cast<char>('a' + i));
      auto r = sh("cat", options);
      outputs[static_cast<size_t>(i)] = r ? r->out : r.error().text;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[static_cast<size_t>(i)], std::string(100000, static_cast<char>('a' + i)));
}

TEST(Process, GrandchildDoesNotHoldAnotherChildsPipes) {
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  // B is under way, its pipes open, while run A leaves a long-lived grandchild behind. Had the
  // grandchild inherited our end of B's input, closing it would never end B.
  auto b = start_sh("cat");
  auto a = sh("sleep 20 >/dev/null 2>&1 </dev/null & echo $! > '" + pid_file.string() + "'");
  ASSERT_TRUE(a) << a.error().text;
  write_text(b.in().get(), "b\n");
  b.in().reset();
  EXPECT_EQ(read_line(b.out().get()), "b");
  EXPECT_TRUE(b.wait_for(10s));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(Child, TalksOverItsPipesAndEndsWhenItsInputCloses) {
  auto child = start_sh(R"(while read line; do echo "got $line"; echo "noted $line" >&2; done; exit 4)");
  // Blocked on its input: it cannot have ended, and asking does not wait.
  EXPECT_FALSE(child.has_ended());
  // A reader thread owns standard output; this thread answers on standard input.
  std::string heard;
  std::thread reader([fd = std::move(child.out()), &heard] {
    char buffer[256];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) heard.append(buffer, static_cast<size_t>(n));
  });
  write_text(child.in().get(), "one\n");
  EXPECT_EQ(read_line(child.err().get()), "noted one");
  write_text(child.in().get(), "two\n");
  EXPECT_EQ(read_line(child.err().get()), "noted two");
  EXPECT_FALSE(child.has_ended());
  child.in().reset();
  reader.join();
  EXPECT_EQ(heard, "got one\ngot two\n");
  ASSERT_TRUE(child.wait_for(10s));
  ASSERT_TRUE(child.status());
  EXPECT_EQ(process::describe_status(*child.status()), "exit status: 4");
  EXPECT_TRUE(reaped(child.pid()));
}

TEST(Child, BoundedWaitSignalAndStatus) {
  auto child = start_sh("read x");
  EXPECT_FALSE(child.wait_for(50ms));
  EXPECT_EQ(child.status().error().kind, Kind::not_completed);
  ASSERT_TRUE(child.signal(SIGINT));
  ASSERT_TRUE(child.wait_for(10s));
  EXPECT_EQ(process::describe_status(*child.status()), "signal: 2 (SIGINT)");
  // Its id may belong to another process by now: no signal goes there.
  auto again = child.signal(SIGINT);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "/bin/sh has already ended");
}

TEST(Child, StandardErrorAndInputToTheNullDevice) {
  process::ChildOptions options;
  options.input_pipe = false;
  options.error_pipe = false;
  auto child = start_sh("cat; echo hidden >&2; echo shown", options);
  EXPECT_FALSE(child.in());
  EXPECT_FALSE(child.err());
  EXPECT_EQ(read_line(child.out().get()), "shown");
  child.wait();
  EXPECT_EQ(*child.status(), 0);
}

TEST(Child, ChildThatIgnoresSigtermIsKilledAndReapedWhenDropped) {
  pid_t pid = -1;
  {
    auto child = start_sh("trap '' TERM; echo ready; exec sleep 30");
    pid = child.pid();
    EXPECT_EQ(read_line(child.out().get()), "ready");
    ASSERT_TRUE(child.signal(SIGTERM));
    EXPECT_FALSE(child.has_ended());
  }
  EXPECT_TRUE(reaped(pid));
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(Child, KilledAndReapedWhenSomethingThrowsAfterTheStart) {
  pid_t pid = -1;
  auto started_then_threw = [&] {
    auto child = start_sh("exec sleep 30");
    pid = child.pid();
    throw std::runtime_error("the caller failed half-way");
  };
  EXPECT_THROW(started_then_threw(), std::runtime_error);
  EXPECT_TRUE(reaped(pid));

  // Moving a child keeps one owner; assigning over a running one ends that one.
  auto first = start_sh("exec sleep 30");
  const pid_t first_pid = first.pid();
  auto moved = std::move(first);
  EXPECT_FALSE(reaped(first_pid));
  moved = start_sh("exit 0");
  EXPECT_TRUE(reaped(first_pid));
}

TEST(Process, ExecutableDir) {
  auto dir = process::executable_dir();
  ASSERT_TRUE(dir);
  EXPECT_TRUE(std::filesystem::exists(*dir / "process_test"));
  auto exe = process::executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, *dir / "process_test");
}

TEST(Process, StartDetachedGivesTheChildDefaultSignalsAndDoesNotWait) {
  // Reaped here only because a test must not leave a zombie behind.
  auto pid = process::start_detached("/bin/sh", {"-c", "kill -PIPE $$; exit 3"});
  ASSERT_TRUE(pid) << pid.error().text;
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(process::describe_status(status), "signal: 13 (SIGPIPE)");

  auto missing = process::start_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::not_started);
  EXPECT_TRUE(missing.error().text.starts_with("cannot start /nonexistent/program: ")) << missing.error().text;
}

}  // namespace
}  // namespace ordovane
