#include "common/process.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "test_support.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;

Result<process::Output> sh(const std::string& script, process::Options options = {}) {
  return process::run("/bin/sh", {"-c", script}, options);
}

TEST(Process, DrainsBothOutputsWhileWritingInput) {
  // 1 MiB on each output at once: reading one pipe to the end first would deadlock.
  auto r = sh("head -c 1048576 /dev/zero >&2 & head -c 1048576 /dev/zero; wait");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 1048576u);
  EXPECT_EQ(r->err.size(), 1048576u);

  // Input is written while the child echoes it back.
  process::Options options;
  options.input = std::string(1048576, 'x');
  auto echo = sh("cat; echo done >&2", options);
  ASSERT_TRUE(echo) << echo.error();
  EXPECT_EQ(echo->out, *options.input);
  EXPECT_EQ(echo->err, "done\n");
}

TEST(Process, ChildThatDoesNotReadGivesAnErrorText) {
  process::Options options;
  options.input = std::string(1048576, 'x');
  auto r = sh("exit 0", options);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("standard input"), std::string::npos) << r.error();
  // Still here: SIGPIPE did not end the test process.
  auto again = sh("exit 3");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->exit_code(), 3);
  EXPECT_EQ(again->describe(), "exit status: 3");
}

TEST(Process, DescribesSignalsAndTimeouts) {
  auto killed = sh("kill -9 $$");
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->success());
  EXPECT_EQ(killed->describe(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(process::describe_status(0x80 | SIGABRT), "signal: 6 (SIGABRT) (core dumped)");

  process::Options options;
  options.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto hung = sh("exec sleep 30", options);
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  EXPECT_FALSE(hung->success());
  EXPECT_EQ(hung->describe(), "signal: 9 (SIGKILL)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, MissingProgramIsAnError) {
  auto r = process::run("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/program"), std::string::npos);
}

TEST(Process, ChildGetsDefaultSignalDispositions) {
  // This process ignores SIGPIPE; a child must not inherit that.
  auto r = sh("kill -PIPE $$; echo survived");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->describe(), "signal: 13 (SIGPIPE)");
  EXPECT_EQ(r->out, "");
}

TEST(Process, ManyRunsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outputs] {
      process::Options options;
      options.input = std::string(100000, static_cast<char>('a' + i));
      auto r = sh("cat", options);
      outputs[static_cast<size_t>(i)] = r ? r->out : r.error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[static_cast<size_t>(i)], std::string(100000, static_cast<char>('a' + i)));
}

TEST(Process, GrandchildDoesNotHoldAnotherRunsPipes) {
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  // Run B is under way (its pipes open) while run A starts a long-lived grandchild.
  std::chrono::steady_clock::duration b_took{};
  std::thread b([&] {
    auto start = std::chrono::steady_clock::now();
    auto r = sh("sleep 0.5; echo b");
    b_took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r && r->out == "b\n");
  });
  std::this_thread::sleep_for(100ms);
  auto a = sh("sleep 20 >/dev/null 2>&1 </dev/null & echo $! > '" + pid_file.string() + "'");
  ASSERT_TRUE(a);
  b.join();
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
  EXPECT_LT(b_took, 10s);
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
  // The parent reaps it here only because a test must not leave a zombie behind.
  auto pid = process::start_detached("/bin/sh", {"-c", "kill -PIPE $$; exit 3"});
  ASSERT_TRUE(pid) << pid.error();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(process::describe_status(status), "signal: 13 (SIGPIPE)");

  auto missing = process::start_detached("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot start /nonexistent/program"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace ordovane
