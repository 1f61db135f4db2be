// In-memory fakes of the main program's platform layer, for tests of the modules that take a
// `platform::Platform` (or one of its parts) handed in. `FakePlatform` owns one of each and lends
// them out as a `Platform`. Safe from any thread: the agent's thread may check permissions while
// the test changes them.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "fakes/fake_secret_store.h"
#include "platform/platform.h"

namespace ordovane::fakes {

// Permissions held in memory. A request turns "undetermined" into "granted", as the stand-in's
// file does; `requests()` lists what was asked, by the file's key names.
class FakePermissions final : public platform::Permissions {
 public:
  using Access = platform::Access;

  void set(Access screen_recording, Access accessibility, Access input_monitoring) {
    std::lock_guard lock(mutex_);
    screen_recording_ = screen_recording;
    accessibility_ = accessibility;
    input_monitoring_ = input_monitoring;
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int checks() const {
    std::lock_guard lock(mutex_);
    return checks_;
  }

  bool screen_capture_granted() override { return read(screen_recording_) == Access::kGranted; }
  bool accessibility_trusted() override { return read(accessibility_) == Access::kGranted; }
  Access input_monitoring_access() override { return read(input_monitoring_); }
  bool request_screen_capture() override { return request("screenRecording", screen_recording_); }
  bool request_accessibility() override { return request("accessibility", accessibility_); }
  bool request_input_monitoring() override { return request("inputMonitoring", input_monitoring_); }

 private:
  Access read(const Access& access) {
    std::lock_guard lock(mutex_);
    ++checks_;
    return access;
  }
  bool request(const char* key, Access& access) {
    std::lock_guard lock(mutex_);
    requests_.emplace_back(key);
    if (access == Access::kUndetermined) access = Access::kGranted;
    return access == Access::kGranted;
  }

  mutable std::mutex mutex_;
  Access screen_recording_ = Access::kGranted;
  Access accessibility_ = Access::kGranted;
  Access input_monitoring_ = Access::kGranted;
  std::vector<std::string> requests_;
  int checks_ = 0;
};

// Records every address it is asked to open and answers with the scripted outcome.
class FakeOpener final : public platform::Opener {
 public:
  void answer(Result<void> outcome) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  Result<void> open(const std::string& address) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(address);
    return outcome_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  Result<void> outcome_;
};

// Folders chosen by the test; an unset base folder is "none", an unset executable folder an error.
class FakePlaces final : public platform::Places {
 public:
  void set(std::optional<std::filesystem::path> executable_dir, std::optional<std::filesystem::path> data_home,
           std::optional<std::filesystem::path> config_home) {
    std::lock_guard lock(mutex_);
    executable_dir_ = std::move(executable_dir);
    data_home_ = std::move(data_home);
    config_home_ = std::move(config_home);
  }
  // The program's executable is "ordovane-ai-desktop" in the executable folder.
  Result<std::filesystem::path> executable_path() override {
    std::lock_guard lock(mutex_);
    if (!executable_dir_) return fail("failed to resolve executable directory");
    return *executable_dir_ / "ordovane-ai-desktop";
  }
  std::optional<std::filesystem::path> data_home() override {
    std::lock_guard lock(mutex_);
    return data_home_;
  }
  std::optional<std::filesystem::path> config_home() override {
    std::lock_guard lock(mutex_);
    return config_home_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> executable_dir_;
  std::optional<std::filesystem::path> data_home_;
  std::optional<std::filesystem::path> config_home_;
};

// Start at login as a flag in memory; `fail_with(text)` makes every call fail with it.
class FakeStartAtLogin final : public platform::StartAtLogin {
 public:
  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  Result<void> enable() override { return set(true); }
  Result<void> disable() override { return set(false); }
  Result<bool> is_enabled() override {
    std::lock_guard lock(mutex_);
    if (failure_) return ordovane::fail(*failure_);
    return enabled_;
  }

 private:
  Result<void> set(bool on) {
    std::lock_guard lock(mutex_);
    if (failure_) return ordovane::fail(*failure_);
    enabled_ = on;
    return {};
  }

  mutable std::mutex mutex_;
  bool enabled_ = false;
  std::optional<std::string> failure_;
};

// One of each fake, and the system tools the test names (fake scripts, usually). Set the tools
// before handing the platform out; the fakes may change at any time. The secret store is the
// in-memory fake unless the test lends one of its own (which must outlive the platform).
class FakePlatform {
 public:
  explicit FakePlatform(platform::SystemTools tools = {}, platform::SecretStore* secrets = nullptr)
      : tools_(std::move(tools)), lent_secrets_(secrets) {}
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  platform::Platform& platform() { return platform_; }
  FakePermissions& permissions() { return permissions_; }
  FakeOpener& opener() { return opener_; }
  FakePlaces& places() { return places_; }
  FakeStartAtLogin& start_at_login() { return start_at_login_; }
  // The in-memory store (also when another one was lent, it is then not in the platform).
  testing::FakeSecretStore& secrets() { return secrets_; }

 private:
  platform::SystemTools tools_;
  platform::SecretStore* lent_secrets_;
  FakePermissions permissions_;
  FakeOpener opener_;
  FakePlaces places_;
  FakeStartAtLogin start_at_login_;
  testing::FakeSecretStore secrets_;
  platform::Platform platform_{permissions_, tools_,          opener_, places_, start_at_login_,
                               lent_secrets_ != nullptr ? *lent_secrets_ : secrets_};
};

}  // namespace ordovane::fakes
