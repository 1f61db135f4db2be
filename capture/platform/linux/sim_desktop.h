// The stand-in's clock, permissions and workspace: thin readers of the World. The permissions come
// from the scenario when it sets them, else from the shared permission state file; requests are
// logged ("request accessibility", "request screenRecording", "request inputMonitoring"). The
// screen capture asks the permissions from the screenshot worker, so they are safe from any thread.
#pragma once

#include <mutex>
#include <optional>

#include "capture/platform/clock.h"
#include "capture/platform/permissions.h"
#include "capture/platform/workspace.h"
#include "capture/platform/linux/world.h"

namespace vistrel::sim {

class SimClock final : public platform::Clock {
 public:
  explicit SimClock(World& world) : world_(world) {}
  int64_t now_ms() override;

 private:
  World& world_;
};

class SimPermissions final : public platform::Permissions {
 public:
  explicit SimPermissions(World& world);
  bool accessibility_trusted() override;
  bool screen_capture_allowed() override;
  int64_t input_monitoring_access() override;
  void request_accessibility() override;
  void request_screen_capture() override;
  void request_input_monitoring() override;

 private:
  World& world_;
  std::mutex mutex_;  // a leaf lock
  std::optional<ScenarioPermissions> fixed_;  // the scenario's, as requests changed them; guarded by mutex_
};

class SimWorkspace final : public platform::Workspace {
 public:
  explicit SimWorkspace(World& world) : world_(world) {}
  std::optional<platform::FrontApplication> front_application() override;
  platform::Point mouse_location() override;
  std::optional<platform::Rect> first_screen_frame() override;
  int64_t pasteboard_change_count() override;
  std::optional<std::string> pasteboard_text() override;
  std::optional<std::string> executable_path() override;

 private:
  World& world_;
};

}  // namespace vistrel::sim
