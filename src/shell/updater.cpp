#include "shell/updater.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/log.h"
#include "common/version.h"
#include "framework/core/plugins.h"

namespace ordovane::shell {
namespace {

enum class Stage { obtain, check, none_offered, busy, install, restart };

struct Failure {
  Stage stage;
  std::string text;
};

// The steps the page's install and the periodic task share; the caller words the failure.
std::optional<Failure> install_steps(const UpdateHost& host) {
  auto updater = host.obtain();
  if (!updater) return Failure{Stage::obtain, updater.error()};
  auto found = updater->check();
  if (!found) return Failure{Stage::check, found.error()};
  if (!*found) return Failure{Stage::none_offered, std::string(kNoUpdateText)};
  auto claim = framework::updater::InstallClaim::take();
  if (!claim) return Failure{Stage::busy, std::string(kInstallBusyText)};
  // Progress is reported nowhere.
  if (auto done = updater->download_and_install(*claim, **found, [](size_t, std::optional<size_t>) {}, [] {}); !done) {
    return Failure{Stage::install, done.error()};
  }
  // The claim stays taken while the exit goes ahead; it is let go only when the restart comes back,
  // so no install starts under the program that is leaving.
  auto restarted = host.restart();
  if (!restarted) return Failure{Stage::restart, restarted.error()};
  return std::nullopt;
}

void write_line(const std::function<void(std::string_view)>& log, const std::string& line) {
  if (log) {
    log(line);
  } else {
    log::line(line);
  }
}

}  // namespace

json::Ordered to_ordered(const UpdateInfo& info) {
  json::Ordered out;
  out["available"] = info.available;
  out["current_version"] = info.current_version;
  out["latest_version"] = info.latest_version ? json::Ordered(*info.latest_version) : json::Ordered(nullptr);
  return out;
}

UpdateHost app_update_host(framework::App& app) {
  auto self = app.shared_from_this();
  return UpdateHost{
      [self] { return framework::obtain_updater(*self); },
      [self] { return self->restart(); },
  };
}

Result<UpdateInfo> check_update(const UpdateHost& host) {
  auto updater = host.obtain();
  if (!updater) return fail(updater.error());
  auto found = updater->check();
  if (!found) return fail(found.error());
  UpdateInfo info;
  info.current_version = std::string(kVersion);
  if (*found) {
    info.available = true;
    info.latest_version = (*found)->version;
  }
  return info;
}

Result<void> install_offered_update(const UpdateHost& host) {
  auto failure = install_steps(host);
  if (!failure) return {};
  if (failure->stage == Stage::restart) {
    return fail(fmt::format("the update is installed and takes effect at the next start; the restart was refused: {}",
                            failure->text));
  }
  return fail(failure->text);
}

void auto_update_cycle(const UpdateHost& host, const std::function<void(std::string_view)>& log) {
  auto failure = install_steps(host);
  if (!failure) return;
  switch (failure->stage) {
    case Stage::obtain:
      write_line(log, fmt::format("updater unavailable: {}", failure->text));
      return;
    case Stage::check:
      write_line(log, fmt::format("auto-update check failed: {}", failure->text));
      return;
    case Stage::none_offered:
      return;
    case Stage::busy:
    case Stage::install:
      write_line(log, fmt::format("auto-update install failed: {}", failure->text));
      return;
    case Stage::restart:
      write_line(log, fmt::format("auto-update restart cancelled: {}", failure->text));
      return;
  }
}

void auto_update_loop(const UpdateHost& host, const AutoUpdateOptions& options) {
  time::Clock& clock = options.clock != nullptr ? *options.clock : time::system_clock();
  // A stopper nobody stops, for the task that lives as long as the process.
  time::Stopper never;
  time::Stopper& stopper = options.stopper != nullptr ? *options.stopper : never;
  while (!stopper.stopped()) {
    auto_update_cycle(host, options.log);
    if (stopper.wait_for(clock, options.interval)) return;
  }
}

Result<void> run_auto_update(framework::App& app) {
  return app.spawn([host = app_update_host(app)] { auto_update_loop(host); });
}

framework::Answer check_for_update(framework::App& app) {
  auto info = check_update(app_update_host(app));
  if (!info) return fail(info.error());
  return framework::JsonText(to_ordered(*info));
}

Result<void> install_update(framework::App& app) { return install_offered_update(app_update_host(app)); }

}  // namespace ordovane::shell
