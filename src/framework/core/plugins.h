// The framework's commands for the page: the core ones (application info, events, window size,
// resources), and the plug-ins that start-up registers: start at login, process exit and restart,
// and the self-update plug-in with its "obtain the updater" operation.
//
// Commands are registered while the application is built and then run as the router calls them:
// core, start-at-login and process commands on the main thread, updater commands on task threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/core/app.h"
#include "framework/core/updater.h"
#include "platform/start_at_login.h"

namespace ordovane::framework {

// The framework's version, as "plugin:app|framework_version" answers it.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

// Registered by `App::build` for every application.
Result<void> install_core_commands(App& app, Router& router);

// "plugin:autostart|enable", "…|disable", "…|is_enabled".
class AutostartPlugin final : public Plugin {
 public:
  explicit AutostartPlugin(std::shared_ptr<platform::StartAtLogin> start_at_login)
      : start_at_login_(std::move(start_at_login)) {}
  // Over the platform's own (`platform::Platform::start_at_login`), which outlives the application.
  explicit AutostartPlugin(platform::StartAtLogin& start_at_login)
      : start_at_login_(std::shared_ptr<platform::StartAtLogin>(), &start_at_login) {}
  std::string_view name() const override { return "autostart"; }
  Result<void> install(App& app, Router& router) override;

 private:
  std::shared_ptr<platform::StartAtLogin> start_at_login_;
};

// "plugin:process|exit" (an exit request with the page's code) and "plugin:process|restart" (a
// restart; answered "cancelled" when the exit handling prevents it, never answered otherwise).
class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  Result<void> install(App& app, Router& router) override;
};

struct UpdaterOptions {
  // The build's target; the manifest is searched under "{os}-{arch}-{bundle_type}", then "{os}-{arch}".
  std::string os;    // empty: this build's operating system
  std::string arch;  // empty: this build's processor
  std::string bundle_type = "app";
  size_t max_manifest_bytes = 1 << 20;
  size_t max_archive_bytes = 256u << 20;
  size_t max_unpacked_bytes = 1024u << 20;
  std::chrono::milliseconds check_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds download_timeout = std::chrono::minutes(15);
};

// "plugin:updater|check", "…|download", "…|install", "…|download_and_install": a check answers
// null or the update's metadata with a resource id, which the other three take.
class UpdaterPlugin final : public Plugin {
 public:
  explicit UpdaterPlugin(UpdaterOptions options = {}) : options_(std::move(options)) {}
  std::string_view name() const override { return "updater"; }
  Result<void> install(App& app, Router& router) override;

  // An updater from the application context (endpoints, key), the running version and the
  // executable read at start-up: its folder is the install folder, and the package's executable
  // and the bundle's external programs are the executables an update replaces.
  Result<updater::Updater> updater(const App& app) const;

 private:
  UpdaterOptions options_;
};

// "Obtain the updater": the updater of the application's self-update plug-in.
Result<updater::Updater> obtain_updater(const App& app);

}  // namespace ordovane::framework
