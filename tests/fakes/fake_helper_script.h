// Test side of the fake `ordovane-helper` (see fake_helper.cpp for the script format): writes the
// script into a file and points the fake at it through the environment, which every helper process
// started afterwards inherits. One at a time per test process: tests in one executable run one
// after another, and the variable is cleared again when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace ordovane::fakes {

inline constexpr const char* kFakeHelperScriptEnv = "ORDOVANE_FAKE_HELPER_SCRIPT";

class FakeHelperScript {
 public:
  // `path`: where to keep the script (inside the test's temporary folder).
  explicit FakeHelperScript(std::filesystem::path path) : path_(std::move(path)) {
    set(nlohmann::json::object());
    ::setenv(kFakeHelperScriptEnv, path_.c_str(), 1);
  }
  ~FakeHelperScript() { ::unsetenv(kFakeHelperScriptEnv); }
  FakeHelperScript(const FakeHelperScript&) = delete;
  FakeHelperScript& operator=(const FakeHelperScript&) = delete;

  // Replaces the whole script; the next helper run reads it.
  void set(const nlohmann::json& script) const {
    const std::filesystem::path temporary = path_.string() + ".new";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << script.dump();
    }
    // Renamed into place so a helper started meanwhile never reads half a script.
    std::filesystem::rename(temporary, path_);
  }

  // Answers `subcommand` with `entry` (the other subcommands keep theirs).
  void answer(const std::string& subcommand, const nlohmann::json& entry) {
    script_[subcommand] = entry;
    set(script_);
  }

  // Answers `subcommand` by printing `stdout_text` and exiting with 0.
  void answer_text(const std::string& subcommand, const std::string& stdout_text) {
    answer(subcommand, {{"stdout", stdout_text}});
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  nlohmann::json script_ = nlohmann::json::object();
};

}  // namespace ordovane::fakes
