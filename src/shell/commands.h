// The command handler: the 23 commands the program offers its page, registered on the framework's
// router. Each reads its JSON arguments (camelCase texts) in a fixed order, so the first missing or
// ill-typed one is the one the page is told about and the body never runs; a body's error text
// reaches the page unchanged. The small bodies (permissions, settings panes, the recorder's start
// and state, the upload resume) are here; the others belong to their modules and arrive through
// `CommandDeps`, so `main` wires the real ones and tests hand in fakes.
//
// Threads: registration on the main thread before the event loop runs. Twenty-one commands run on
// the main thread and hold it until they answer; `check_for_update` and `install_update` run as
// tasks of the framework's task runtime and answer when they finish.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/helper.h"
#include "common/result.h"
#include "framework/core/app.h"
#include "framework/core/invoke.h"
#include "framework/core/router.h"
#include "platform/platform.h"
#include "shell/agent_commands.h"
#include "shell/summary.h"
#include "trace/trace_transport.h"

namespace ordovane::shell {

// The privacy panes of the system's settings the page opens.
inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kInputMonitoringPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
inline constexpr std::string_view kAppleIntelligencePane =
    "x-apple.systempreferences:com.apple.Siri-Settings.extension";

// Every command the handler registers.
inline constexpr std::array<std::string_view, 23> kCommandNames = {
    "hostname",
    "agent_status",
    "configure_agent",
    "disconnect_agent",
    "keychain_get",
    "keychain_set",
    "keychain_delete",
    "open_url",
    "today_summary",
    "check_permissions",
    "request_screen_recording_permission",
    "request_input_monitoring_permission",
    "open_accessibility_settings",
    "open_input_monitoring_settings",
    "open_apple_intelligence_settings",
    "collect_real_context",
    "check_llm_status",
    "start_trace_recording",
    "stop_trace_recording",
    "trace_recording_status",
    "upload_trace_sessions",
    "check_for_update",
    "install_update",
};

// What the commands act on. Every member must be set (the registration refuses a missing one),
// except those with a default.
struct CommandDeps {
  // The shared objects of the process.
  std::shared_ptr<agent::Agent> agent;
  RecorderControls recorder;
  trace_transport::ServiceSlot* uploads = &trace_transport::SERVICE;
  // Permissions, the computer-name tool, the opener of the settings panes.
  platform::Platform* platform = nullptr;
  // Where the outside helper lives: the executable's folder unless given.
  helper::Options helper;
  // The summary's icons; the process's cache unless given.
  IconCache* icons = nullptr;

  // The agent's status with the upload service's state in it.
  StatusReader status;
  // Keychain and address opening.
  std::function<std::optional<std::string>(const std::string& account)> keychain_get;
  std::function<Result<void>(const std::string& account, const std::string& secret)> keychain_set;
  std::function<void(const std::string& account)> keychain_delete;
  std::function<Result<void>(const std::string& url)> open_url;
  // The one-shot context capture, its answer already in its JSON form (a `CaptureResult`).
  std::function<framework::Answer()> collect_real_context;
  // Self-update, run as tasks: the check's answer in its JSON form (an `UpdateInfo`); the install
  // does not return when the restart goes ahead.
  std::function<framework::Answer(framework::App& app)> check_for_update;
  std::function<Result<void>(framework::App& app)> install_update;
};

// Registers the 23 commands on `router`. The update commands' tasks get `app`, which they hold
// weakly (the application owns the router). Errors: a member of `deps` that is not set, or the
// router's refusal of a name.
Result<void> register_commands(framework::App& app, framework::Router& router, CommandDeps deps);

}  // namespace ordovane::shell
