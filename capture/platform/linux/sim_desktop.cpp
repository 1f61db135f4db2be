#include "capture/platform/linux/sim_desktop.h"

#include "common/log.h"
#include "common/permission_state.h"

namespace vistrel::sim {
namespace {

namespace ps = ordovane::permission_state;

void grant_if_undetermined(PermissionState& state) {
  if (state == PermissionState::undetermined) state = PermissionState::granted;
}

}  // namespace

int64_t SimClock::now_ms() { return world_.now_ms(); }

SimPermissions::SimPermissions(World& world) : world_(world), fixed_(world.scenario().permissions) {}

bool SimPermissions::accessibility_trusted() {
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return fixed_->accessibility == PermissionState::granted;
  }
  return ps::current(world_.permission_file()).accessibility == PermissionState::granted;
}

bool SimPermissions::screen_capture_allowed() {
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return fixed_->screen_recording == PermissionState::granted;
  }
  return ps::current(world_.permission_file()).screen_recording == PermissionState::granted;
}

int64_t SimPermissions::input_monitoring_access() {
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return fixed_->input_monitoring;
  }
  return hid_access(ps::current(world_.permission_file()).input_monitoring);
}

void SimPermissions::request_accessibility() {
  world_.log_call("request accessibility");
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return grant_if_undetermined(fixed_->accessibility);
  }
  if (auto done = ps::request(world_.permission_file(), ps::Permission::accessibility); !done) {
    ordovane::log::line(done.error());
  }
}

void SimPermissions::request_screen_capture() {
  world_.log_call("request screenRecording");
  {
    std::lock_guard lock(mutex_);
    if (fixed_) return grant_if_undetermined(fixed_->screen_recording);
  }
  if (auto done = ps::request(world_.permission_file(), ps::Permission::screen_recording); !done) {
    ordovane::log::line(done.error());
  }
}

void SimPermissions::request_input_monitoring() {
  world_.log_call("request inputMonitoring");
  {
    std::lock_guard lock(mutex_);
    if (fixed_) {
      if (fixed_->input_monitoring == platform::kHidAccessUnknown) fixed_->input_monitoring = platform::kHidAccessGranted;
      return;
    }
  }
  if (auto done = ps::request(world_.permission_file(), ps::Permission::input_monitoring); !done) {
    ordovane::log::line(done.error());
  }
}

std::optional<platform::FrontApplication> SimWorkspace::front_application() { return world_.front(); }

// The scenario places the pointer as accessibility sees it (origin top left); the system reports it
// with the origin at the bottom left of the primary screen.
platform::Point SimWorkspace::mouse_location() {
  platform::Point p = world_.pointer();
  double height = 0;
  if (!world_.scenario().screens.empty()) {
    const auto& primary = world_.scenario().screens.front();
    height = primary.origin.y + primary.size.height;
  }
  return {p.x, height - p.y};
}

std::optional<platform::Rect> SimWorkspace::first_screen_frame() {
  if (world_.scenario().screens.empty()) return std::nullopt;
  return world_.scenario().screens.front();
}

int64_t SimWorkspace::pasteboard_change_count() { return world_.pasteboard_change_count(); }

std::optional<std::string> SimWorkspace::pasteboard_text() { return world_.pasteboard_text(); }

std::optional<std::string> SimWorkspace::executable_path() { return world_.scenario().executable_path; }

}  // namespace vistrel::sim
