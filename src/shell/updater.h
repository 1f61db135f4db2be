// The desktop shell's self-update (the framework's updater is framework/core/updater.h): the
// periodic task that checks at start and then six hours after each cycle has ended, installs what
// it finds and restarts without asking, and the bodies of the page's two update commands.
// Everything goes through the framework's self-update plug-in ("obtain the updater") and the
// application's restart; nothing of a check is kept after it has been answered.
//
// Installs are kept one at a time in this process by the framework's install lock
// (`framework::updater::InstallClaim`): the periodic task's and the page's would otherwise download
// twice and race to replace the same executables. The shell holds the claim from before the
// download until the restart comes back; the one that finds it taken fails at once with
// `kInstallBusyText`.
//
// Threads: every function here runs on a task thread of the framework's runtime, never on the main
// thread (a restart waits for the main thread's exit handling).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"
#include "common/time.h"
#include "framework/core/app.h"
#include "framework/core/invoke.h"
#include "framework/core/updater.h"

namespace ordovane::shell {

// Six hours between the end of one cycle and the start of the next.
inline constexpr std::chrono::seconds kAutoUpdateInterval{21600};
inline constexpr std::string_view kNoUpdateText = "利用可能な更新がありません";
// The install lock's refusal.
inline constexpr std::string_view kInstallBusyText = framework::updater::kBusyText;

// The answer of `check_for_update`. The page reads it with these snake_case keys.
struct UpdateInfo {
  bool available = false;
  std::string current_version;
  std::optional<std::string> latest_version;
};

// {"available":…,"current_version":…,"latest_version":… or null}, in this order.
json::Ordered to_ordered(const UpdateInfo& info);

// What the update bodies use of the framework; `app_update_host` gives the application's own.
struct UpdateHost {
  std::function<Result<framework::updater::Updater>()> obtain;
  // Does not return when the restart goes ahead; an error when the exit handling cancelled it.
  std::function<Result<void>()> restart;
};
UpdateHost app_update_host(framework::App& app);

// The check: an `UpdateInfo` whose current version is this build's, or the updater's error text.
Result<UpdateInfo> check_update(const UpdateHost& host);

// Checks again, installs what is offered and restarts: `kNoUpdateText` when nothing is offered, the
// updater's error text, `kInstallBusyText`, or (the update being in place for the next start) a
// text saying the restart was cancelled. Does not return when the restart goes ahead.
Result<void> install_offered_update(const UpdateHost& host);

struct AutoUpdateOptions {
  std::chrono::milliseconds interval = kAutoUpdateInterval;
  time::Clock* clock = nullptr;      // the system clock when none
  time::Stopper* stopper = nullptr;  // none: the task ends only with the process
  // One line to standard error per failed cycle.
  std::function<void(std::string_view line)> log;
};

// One cycle: obtain, check, install, restart; each failure written as one line with its prefix
// ("updater unavailable: ", "auto-update check failed: ", "auto-update install failed: ",
// "auto-update restart cancelled: "). Nothing is written when no update is offered.
void auto_update_cycle(const UpdateHost& host, const std::function<void(std::string_view)>& log);

// The periodic task's body: a cycle at once, then a wait of `interval` after each cycle. Returns
// only when `stopper` is stopped (or a restart went ahead, in which case it never returns).
void auto_update_loop(const UpdateHost& host, const AutoUpdateOptions& options = {});

// Starts the periodic task on the framework's task runtime with the application and returns at
// once; nothing keeps or waits for the task. Fails only when no thread can be started.
Result<void> run_auto_update(framework::App& app);

// The page commands' bodies, as the command handler registers them.
framework::Answer check_for_update(framework::App& app);
Result<void> install_update(framework::App& app);

}  // namespace ordovane::shell
