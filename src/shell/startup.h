// The program's start-up and exit, apart from the display: the command-line scan and the one-shot
// mode, the long-lived services in their fixed order (queue, old queue import, agent and its thread,
// image transfer, capture recorder and its supervisor), the application context on its own large
// stack, the exit request's handling and the one way a fatal start-up error ends the process.
// `main` puts these together with the display backend; tests run the services' half on a temporary
// HOME without a display.
//
// Threads: everything here runs on the main thread, except the bodies it starts: the agent thread,
// the supervisor thread (both detached, living for the process) and the context thread (joined).
// The objects it builds are shared with those threads and never destroyed.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/queue.h"
#include "common/result.h"
#include "common/time.h"
#include "framework/core/app.h"
#include "framework/core/context.h"
#include "platform/platform.h"
#include "platform/secret_store.h"
#include "platform/start_at_login.h"
#include "shell/agent_commands.h"
#include "trace/trace_recorder.h"
#include "trace/trace_transport.h"

namespace ordovane::shell {

inline constexpr std::string_view kCaptureOnceSwitch = "--capture-once";
inline constexpr int kFatalStatus = 101;
inline constexpr size_t kContextStackBytes = size_t{8} << 20;

// Writes "{message}: {detail}" (or the message alone) to standard error and ends the process with
// status 101.
[[noreturn]] void fatal(std::string_view message, std::string_view detail = {});

// Whether an element of the argument list, the program's own path included, is exactly
// "--capture-once". Nothing else of the arguments is read.
bool wants_capture_once(std::span<const char* const> args);

// The one-shot mode: the capture's pretty JSON and a line feed on standard output and 0, or the
// error text and a line feed on standard error and 1. Nothing else is created or written.
int run_capture_once(const helper::Options& options = {});

// Starts `body` on a new unnamed, detached thread with the default stack; when no thread can be
// started the process ends ("failed to spawn thread", status 101).
void start_detached(std::function<void()> body);

// What the services' half of start-up is handed; `main` passes the process's own.
struct ServiceOptions {
  // The configuration and the credentials (`main` hands in what `config::detach_credentials` read).
  config::EnvLookup env = config::process_env;
  time::Clock* clock = nullptr;  // the system clock when not given; must outlive the process
  // The upload service goes here, and everything that uses it is handed this slot.
  trace_transport::ServiceSlot* slot = &trace_transport::SERVICE;
  // The upload service's client and pacing (tests shorten them).
  trace_transport::Client client;
  trace_transport::Pacing pacing;
  // What the agent's and the supervisor's threads, the recorder and the upload service ask of the
  // operating system: the image cache's key in its secret store, the cache below its data folder
  // (none: no image transfer) and the old trace episodes in its legacy folder. Must outlive the
  // process.
  platform::Platform* system = nullptr;
  // Starts one detached thread body (tests keep the bodies instead of running them).
  std::function<void(std::function<void()>)> start_thread = start_detached;
};

// What the services' half built; all of it lives for the process.
struct Services {
  std::shared_ptr<agent::Agent> agent;
  // The old JSON queue file's fate.
  queue::ImportOutcome old_queue = queue::ImportOutcome::kNoFile;
  // The slot of the upload service, and whether the service is in it.
  trace_transport::ServiceSlot* slot = nullptr;
  bool image_transfer = false;
  std::shared_ptr<trace_recorder::TraceRecorder> recorder;
};

// Start-up from the configuration to the supervisor thread, in order. Survived failures are written as one line each (the queue's
// fallback, "画像送信の初期化に失敗: …"); a thread that cannot be started ends the process.
Services start_services(const ServiceOptions& options);

// The parts of the application the other shell modules provide.
struct AppHooks {
  // Registers the page commands.
  std::function<Result<void>(framework::App&, framework::Router&)> commands;
  framework::SetupHook setup;
  framework::WindowEventHandler on_window_event;
};

// The program's own: the 23 page commands over the shared objects and the platform (its secret store
// keeps the device token), the tray's setup hook and the popover's window-event hook. `system` must
// outlive the process.
AppHooks program_hooks(const Services& services, platform::Platform& system);

// The application's description: the self-update, process and start-at-login plug-ins in this
// order, the agent and the recorder as managed state, the page commands and the two hooks.
// `autostart` must outlive the process.
framework::Builder describe_app(const Services& services, platform::StartAtLogin& autostart, AppHooks hooks);

// What the page sees of the agent: its status with the image transfer's state read after the
// agent's lock was let go, so no lock of the upload service is ever taken under it.
PageStatus page_status(agent::Agent& agent, trace_transport::ServiceSlot& slot);

// Creates the application context with `make` on a thread of its own with an 8 MiB stack and
// waits for it. The process ends (status 101) when that thread cannot be started or `make` fails.
framework::Context build_context(const std::function<framework::Context()>& make);

// The exit request's steps: stop the capture recorder, then shut the upload service down. While
// `closing` is set the recorder starts no capture program, so none begins between the two.
struct ExitSteps {
  std::function<void(bool closing)> set_closing;
  std::function<Result<void>()> stop_recorder;
  std::function<Result<void>()> shutdown_uploads;
};

// Stops the recorder, then shuts the upload service down; when either fails the exit is prevented
// (nothing is written) and the recorder may start again. A failed stop leaves the upload service
// untouched. Main thread; blocks it for as long as the two steps wait.
void handle_exit_request(const ExitSteps& steps, framework::ExitRequest& request);

// The exit's steps over the program's recorder and the upload service in `slot`.
ExitSteps exit_steps(trace_recorder::TraceRecorder& recorder, trace_transport::ServiceSlot& slot);

// The run-event callback with the given steps: acts on exit requests alone.
framework::RunEventHandler run_event_handler(ExitSteps steps);
// The program's run-event callback: the exit's steps over the managed recorder and the upload
// service in `slot`.
framework::RunEventHandler run_event_handler(trace_transport::ServiceSlot& slot);

}  // namespace ordovane::shell
