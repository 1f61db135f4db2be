#include "fakes/fake_backend.h"

#include <fmt/format.h>

namespace ordovane::fakes {

void FakeLoop::post(std::function<void()> work) {
  // Notified under the lock: once the main thread sees the work it may end the test and destroy
  // the loop, which a poster still inside notify_all must not outlive.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(work));
  ready_.notify_all();
}

bool FakeLoop::run_one(std::chrono::steady_clock::time_point deadline) {
  std::function<void()> work;
  {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return false;
    work = std::move(queue_.front());
    queue_.pop_front();
  }
  work();
  return true;
}

void FakeLoop::run() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!quit_) {
    if (!run_one(deadline)) {
      gave_up_ = true;
      return;
    }
  }
}

bool FakeLoop::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (!run_one(deadline)) return done();
  }
  return true;
}

void FakeLoop::drain() {
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

Result<void> FakeWindow::show() {
  calls.push_back("show");
  visible_ = true;
  return {};
}

Result<void> FakeWindow::hide() {
  calls.push_back("hide");
  visible_ = false;
  return {};
}

Result<void> FakeWindow::set_focus() {
  calls.push_back("focus");
  return {};
}

Result<void> FakeWindow::center() {
  calls.push_back("center");
  return {};
}

Result<bool> FakeWindow::is_visible() const {
  if (fail_visibility) return fail("visibility unknown");
  return visible_;
}

Result<framework::PhysicalSize> FakeWindow::outer_size() const {
  if (fail_outer_size) return fail("outer size unknown");
  return outer_;
}

Result<framework::PhysicalPosition> FakeWindow::outer_position() const { return position_; }

Result<framework::PhysicalRect> FakeWindow::work_area(framework::PhysicalPosition) const {
  if (fail_work_area) return fail("no screen");
  return work_area_;
}

Result<void> FakeWindow::set_position(framework::PhysicalPosition p) {
  calls.push_back(fmt::format("position {},{}", p.x, p.y));
  position_ = p;
  return {};
}

Result<void> FakeWindow::set_size(framework::LogicalSize s) {
  calls.push_back(fmt::format("size {}x{}", s.width, s.height));
  return {};
}

Result<std::shared_ptr<framework::Window>> FakeBackend::create_window(const framework::WindowConfig& config, framework::App&) {
  auto w = std::make_shared<FakeWindow>(config);
  windows_[config.label] = w;
  return std::shared_ptr<framework::Window>(w);
}

Result<void> FakeBackend::create_tray(framework::TrayIconSpec spec) {
  if (fail_tray) return fail(*fail_tray);
  tray = std::move(spec);
  return {};
}

Result<void> FakeBackend::set_activation_policy(framework::ActivationPolicy p) {
  policy = p;
  return {};
}

std::shared_ptr<FakeWindow> FakeBackend::window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<PageCall> page_invoke(framework::App& app, std::string command, json::Value args, std::string window,
                                      std::string page_url) {
  auto call = std::make_shared<PageCall>();
  framework::Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  invocation.window = std::move(window);
  invocation.page_url = std::move(page_url);
  app.invoke(std::move(invocation), [call](const framework::Answer& answer) {
    call->answer = answer;
    call->answered_on = std::this_thread::get_id();
    ++call->answers;
  });
  return call;
}

}  // namespace ordovane::fakes
