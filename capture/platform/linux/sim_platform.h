// The Linux stand-in as one object: a World built from a scenario and every platform service over
// it. `main` makes it from the environment (VISTREL_SIM names the scenario file; without it the
// quiet desktop runs); unit tests make it from a Scenario value.
// REQUIRES: made and used on the main thread, before the program starts other threads.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform/platform.h"
#include "capture/platform/linux/scenario.h"
#include "capture/platform/linux/sim_accessibility.h"
#include "capture/platform/linux/sim_desktop.h"
#include "capture/platform/linux/sim_loop.h"
#include "capture/platform/linux/sim_screen.h"
#include "capture/platform/linux/world.h"
#include "common/result.h"

namespace vistrel::sim {

inline constexpr const char* kScenarioVariable = "VISTREL_SIM";

class SimPlatform {
 public:
  // `permission_file` is the shared permission state file, read when the scenario sets no permissions.
  SimPlatform(Scenario scenario, std::optional<std::filesystem::path> permission_file);
  SimPlatform(const SimPlatform&) = delete;
  SimPlatform& operator=(const SimPlatform&) = delete;

  // The scenario named by VISTREL_SIM, or the quiet desktop when it is unset or empty.
  static ordovane::Result<std::unique_ptr<SimPlatform>> from_environment();

  platform::Platform& platform() { return platform_; }
  World& world() { return world_; }
  SimEvents& events() { return events_; }
  std::vector<std::string> calls() const { return world_.calls(); }

 private:
  World world_;
  SimClock clock_;
  SimPermissions permissions_;
  SimWorkspace workspace_;
  SimAccessibility accessibility_;
  SimScreenCapture screen_;
  SimImaging imaging_;
  SimEvents events_;
  SimMainLoop loop_;
  platform::Platform platform_;
};

}  // namespace vistrel::sim
