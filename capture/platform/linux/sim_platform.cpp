#include "capture/platform/linux/sim_platform.h"

#include <cstdlib>
#include <utility>

#include "common/permission_state.h"

namespace vistrel::sim {

SimPlatform::SimPlatform(Scenario scenario, std::optional<std::filesystem::path> permission_file)
    : world_(std::move(scenario), std::move(permission_file)),
      clock_(world_),
      permissions_(world_),
      workspace_(world_),
      accessibility_(world_),
      screen_(world_, permissions_),
      imaging_(world_),
      events_(world_),
      loop_(world_, events_),
      platform_{clock_, permissions_, workspace_, accessibility_, screen_, imaging_, events_, loop_} {}

ordovane::Result<std::unique_ptr<SimPlatform>> SimPlatform::from_environment() {
  Scenario scenario = quiet_desktop();
  const char* path = std::getenv(kScenarioVariable);
  if (path != nullptr && path[0] != '\0') {
    auto loaded = load_scenario(path);
    if (!loaded) return ordovane::fail(loaded.error());
    scenario = std::move(*loaded);
  }
  return std::make_unique<SimPlatform>(std::move(scenario), ordovane::permission_state::file_path());
}

}  // namespace vistrel::sim
