#include "shell/startup.h"

#include <pthread.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "common/exit.h"
#include "common/guard.h"
#include "common/log.h"
#include "common/threads.h"
#include "framework/core/plugins.h"
#include "shell/app_context.h"
#include "shell/capture_once.h"
#include "shell/commands.h"
#include "shell/keychain.h"
#include "shell/system_tools.h"
#include "shell/tray.h"
#include "shell/updater.h"
#include "trace/upload_service.h"

namespace ordovane::shell {
namespace {

void write_all(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

struct ContextJob {
  const std::function<framework::Context()>* make = nullptr;
  std::optional<framework::Context> context;
  std::string failure;
};

void* run_context_job(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  ::pthread_setname_np(::pthread_self(), "app-context");
  try {
    job->context = (*job->make)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

}  // namespace

void fatal(std::string_view message, std::string_view detail) {
  if (detail.empty()) {
    log::line(message);
  } else {
    log::linef("{}: {}", message, detail);
  }
  program_exit::finish(kFatalStatus);
}

bool wants_capture_once(std::span<const char* const> args) {
  for (const char* arg : args) {
    if (arg != nullptr && std::string_view(arg) == kCaptureOnceSwitch) return true;
  }
  return false;
}

int run_capture_once(const helper::Options& options) {
  auto captured = capture_once(options);
  if (!captured) {
    write_all(stderr, captured.error() + "\n");
    return 1;
  }
  write_all(stdout, to_pretty_json(*captured) + "\n");
  return 0;
}

void start_detached(std::function<void()> body) {
  threads::start_detached([body = std::move(body)] { guard::log_throws("thread failed", body); });
}

Services start_services(const ServiceOptions& options) {
  time::Clock& clock = options.clock != nullptr ? *options.clock : time::system_clock();
  Services started;
  started.slot = options.slot;

  auto config = config::resolve(options.env);
  auto queue = queue::Queue::open(config.queue_path);
  started.old_queue = queue::import_old_queue(queue, queue::old_queue_path(config.queue_path));
  auto credentials = config::env_credentials(options.env);

  started.agent = agent::Agent::create(config.api_base_url, std::move(queue), std::move(credentials), clock);
  started.agent->set_running();
  options.start_thread([system = options.system, agent = started.agent] { agent::run_loop(agent, *system); });

  platform::Places& places = options.system->places;
  trace_transport::Setup setup;
  setup.secret_store = &options.system->secrets;
  setup.user_data_dir = places.data_home().value_or(std::filesystem::path());
  setup.legacy_home = places.legacy_home();
  setup.clock = &clock;
  setup.client = options.client;
  setup.pacing = options.pacing;
  const Result<void> transfer = trace_transport::initialize(*options.slot, started.agent, setup);
  if (transfer) {
    started.image_transfer = true;
  } else {
    log::linef("画像送信の初期化に失敗: {}", transfer.error());
  }

  started.recorder = trace_recorder::TraceRecorder::create(*options.system, *options.slot);
  options.start_thread([system = options.system, slot = options.slot, agent = started.agent,
                        recorder = started.recorder] { trace_recorder::run_supervisor(agent, recorder, *system, *slot); });
  return started;
}

AppHooks program_hooks(const Services& services, platform::Platform& system) {
  platform::SecretStore& secrets = system.secrets;
  auto agent = services.agent;
  auto recorder = services.recorder;
  CommandDeps deps;
  deps.agent = agent;
  deps.recorder = RecorderControls{
      [recorder] { return recorder->start(); },
      [recorder] { return recorder->is_recording(); },
      [recorder] { return recorder->stop(); },
  };
  deps.platform = &system;
  deps.uploads = services.slot;
  deps.status = [agent, slot = services.slot] { return page_status(*agent, *slot); };
  deps.keychain_get = [&secrets](const std::string& account) { return keychain_get(secrets, account); };
  deps.keychain_set = [&secrets](const std::string& account, const std::string& secret) {
    return keychain_set(secrets, account, secret);
  };
  deps.keychain_delete = [&secrets](const std::string& account) { keychain_delete(secrets, account); };
  deps.open_url = [&system](const std::string& url) { return open_url(system.opener, url); };
  deps.collect_real_context = [agent, recorder]() -> framework::Answer {
    auto captured = collect_real_context(*agent, [recorder] { return recorder->capture_once(); });
    if (!captured) return fail(std::move(captured.error()));
    return framework::JsonText(to_ordered(*captured));
  };
  deps.check_for_update = [](framework::App& app) { return check_for_update(app); };
  deps.install_update = [](framework::App& app) { return install_update(app); };

  auto connected = [agent] { return agent->is_connected(); };
  AppHooks hooks;
  hooks.commands = [deps = std::move(deps)](framework::App& app, framework::Router& router) {
    return register_commands(app, router, deps);
  };
  hooks.setup = setup_hook(TrayDeps{connected, [recorder] { return recorder->stop(); }, {}});
  hooks.on_window_event = window_event_handler(connected);
  return hooks;
}

framework::Builder describe_app(const Services& services, platform::StartAtLogin& autostart, AppHooks hooks) {
  framework::Builder builder;
  // The platform's entry lives for the process; the plug-in only borrows it.
  std::shared_ptr<platform::StartAtLogin> borrowed(std::shared_ptr<void>(), &autostart);
  builder.plugin(std::make_unique<framework::UpdaterPlugin>())
      .plugin(std::make_unique<framework::ProcessPlugin>())
      .plugin(std::make_unique<framework::AutostartPlugin>(std::move(borrowed)));
  builder.manage(services.agent).manage(services.recorder);
  if (hooks.commands) builder.commands(std::move(hooks.commands));
  if (hooks.setup) builder.setup(std::move(hooks.setup));
  if (hooks.on_window_event) builder.on_window_event(std::move(hooks.on_window_event));
  return builder;
}

PageStatus page_status(agent::Agent& agent, trace_transport::ServiceSlot& slot) {
  PageStatus status{agent.status()};
  status.image_transfer = trace_transport::transfer_status(slot.get().get());
  return status;
}

framework::Context build_context(const std::function<framework::Context()>& make) {
  ContextJob job;
  job.make = &make;
  pthread_attr_t attr;
  if (int err = ::pthread_attr_init(&attr); err != 0) {
    fatal("unable to create thread with 8MiB stack", std::strerror(err));
  }
  pthread_t thread;
  int err = ::pthread_attr_setstacksize(&attr, kContextStackBytes);
  if (err == 0) err = ::pthread_create(&thread, &attr, run_context_job, &job);
  ::pthread_attr_destroy(&attr);
  if (err != 0) fatal("unable to create thread with 8MiB stack", std::strerror(err));
  if (int joined = ::pthread_join(thread, nullptr); joined != 0) {
    fatal("unable to join the application context thread", std::strerror(joined));
  }
  if (!job.context) fatal("the generated application context failed during creation", job.failure);
  return std::move(*job.context);
}

void handle_exit_request(const ExitSteps& steps, framework::ExitRequest& request) {
  steps.set_closing(true);
  if (!steps.stop_recorder() || !steps.shutdown_uploads()) {
    steps.set_closing(false);
    request.prevent();
  }
}

ExitSteps exit_steps(trace_recorder::TraceRecorder& recorder, trace_transport::ServiceSlot& slot) {
  return {
      [&recorder](bool closing) { recorder.set_closing(closing); },
      [&recorder]() -> Result<void> {
        if (auto stopped = recorder.stop(); !stopped) return fail(std::move(stopped.error()));
        return {};
      },
      [&slot] { return trace_transport::shutdown(slot.get().get()); },
  };
}

framework::RunEventHandler run_event_handler(ExitSteps steps) {
  return [steps = std::move(steps)](framework::App&, framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit_requested || event.exit_request == nullptr) return;
    handle_exit_request(steps, *event.exit_request);
  };
}

framework::RunEventHandler run_event_handler(trace_transport::ServiceSlot& slot) {
  return [&slot](framework::App& app, framework::RunEvent& event) {
    if (event.kind != framework::RunEventKind::exit_requested || event.exit_request == nullptr) return;
    auto recorder = app.state<trace_recorder::TraceRecorder>();
    if (!recorder) {  // start-up registers one; without it there is only the upload service to stop
      if (!trace_transport::shutdown(slot.get().get())) event.exit_request->prevent();
      return;
    }
    handle_exit_request(exit_steps(*recorder, slot), *event.exit_request);
  };
}

}  // namespace ordovane::shell
