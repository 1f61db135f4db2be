// A display backend for tests of the framework core: a main loop that runs posted work on the
// test's own thread, windows that record what was asked of them, and a tray that keeps its spec.
// No display is needed.
//
// The thread that builds the backend is the main thread. `post` may be called from any thread;
// everything else from the main thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/app.h"
#include "framework/core/ports.h"

namespace ordovane::fakes {

class FakeLoop final : public framework::MainLoop {
 public:
  FakeLoop() : main_(std::this_thread::get_id()) {}

  void post(std::function<void()> work) override;
  bool on_main_thread() const override { return std::this_thread::get_id() == main_; }
  // Runs posted work until `quit`; gives up (returning) after `limit` so a broken test fails
  // instead of hanging.
  void run() override;
  void quit() override { quit_ = true; }

  // Runs posted work until `done()` holds; false when `limit` ran out first.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Runs what is posted now and what that posts, until nothing is left.
  void drain();
  bool quit_called() const { return quit_; }
  bool run_gave_up() const { return gave_up_; }

 private:
  bool run_one(std::chrono::steady_clock::time_point deadline);

  std::thread::id main_;
  std::mutex mutex_;  // guards queue_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  bool gave_up_ = false;
};

class FakeWindow final : public framework::Window {
 public:
  explicit FakeWindow(framework::WindowConfig config) : config_(std::move(config)), visible_(config_.visible) {}

  const std::string& label() const override { return config_.label; }
  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> center() override;
  Result<bool> is_visible() const override;
  Result<framework::PhysicalSize> outer_size() const override;
  Result<framework::PhysicalPosition> outer_position() const override;
  Result<framework::PhysicalRect> work_area(framework::PhysicalPosition point) const override;
  Result<void> set_position(framework::PhysicalPosition position) override;
  Result<void> set_size(framework::LogicalSize size) override;
  Result<double> scale_factor() const override { return scale_; }
  void run_script(std::string script) override { scripts.push_back(std::move(script)); }

  const framework::WindowConfig& config() const { return config_; }

  // What was asked, in order ("show", "hide", "focus", "center", "position 8,28", "size 400x300").
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  // Failures to give.
  bool fail_visibility = false;
  bool fail_outer_size = false;
  bool fail_work_area = false;
  double scale_ = 1;
  framework::PhysicalSize outer_{400, 520};
  // Centred on a 1920 × 1080 screen until moved; the work area of every point is that screen's.
  framework::PhysicalPosition position_{760, 280};
  framework::PhysicalRect work_area_{{0, 0}, {1920, 1080}};

 private:
  framework::WindowConfig config_;
  bool visible_;
};

class FakeBackend final : public framework::Backend {
 public:
  FakeBackend() : loop_(std::make_shared<FakeLoop>()) {}

  std::shared_ptr<framework::MainLoop> loop() override { return loop_; }
  Result<std::shared_ptr<framework::Window>> create_window(const framework::WindowConfig& config, framework::App& app) override;
  Result<void> create_tray(framework::TrayIconSpec spec) override;
  Result<void> set_activation_policy(framework::ActivationPolicy policy) override;

  FakeLoop& fake_loop() { return *loop_; }
  std::shared_ptr<FakeWindow> window(const std::string& label) const;

  std::optional<framework::TrayIconSpec> tray;
  std::optional<framework::ActivationPolicy> policy;
  std::optional<std::string> fail_tray;

 private:
  std::shared_ptr<FakeLoop> loop_;
  std::map<std::string, std::shared_ptr<FakeWindow>> windows_;
};

// Calls `app.invoke` as the embedded page of `window` would and keeps the answer.
struct PageCall {
  std::optional<framework::Answer> answer;
  std::thread::id answered_on;
  int answers = 0;
};
std::shared_ptr<PageCall> page_invoke(framework::App& app, std::string command, json::Value args = json::Value::object(),
                                      std::string window = "main", std::string page_url = "ordovane://localhost/index.html");

}  // namespace ordovane::fakes
