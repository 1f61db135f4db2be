// Small helpers shared by the unit tests: a temporary folder removed afterwards, executable
// scripts written into it, and a bounded wait for a condition another thread or process makes true.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

namespace ordovane::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ordovane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A shell script with the given body, made executable.
inline std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body) {
  write_file(path, std::string("#!/bin/sh\n") + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Polls `condition` until it holds or `bound` has passed; true when it held. A test asserts on the
// answer (`ASSERT_TRUE(eventually(...)) << "what did not happen"`), so a hang ends with a message
// instead of at the test runner's time limit. This is the tests' one polling wait, for what tells
// nobody when it has changed (another thread's progress, a process, the screen); where a condition
// variable or a fake's own wait exists, that is better. The looks come at growing intervals, 1 ms
// doubling up to 100 ms, so a condition that soon holds is seen at once and one that costs a process
// run per look does not run in a busy loop.
template <class Condition>
[[nodiscard]] bool eventually(Condition&& condition, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(2 * pause, std::chrono::milliseconds(100));
  }
}

}  // namespace ordovane::testing
