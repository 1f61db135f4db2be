#include "framework/core/app.h"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>

#include "common/guard.h"
#include "common/log.h"
#include "common/process.h"
#include "framework/core/host_api.h"
#include "framework/core/plugins.h"
#include "framework/core/tasks.h"

namespace ordovane::framework {
namespace {

Result<void> start_again(const std::filesystem::path& executable) {
  auto pid = process::start_detached(executable, {});
  if (!pid) return fail(pid.error().text);
  return {};
}

}  // namespace

bool Resources::close(uint32_t rid) {
  std::shared_ptr<void> closing;  // released after the lock, in case its destructor is slow
  std::lock_guard lock(mutex_);
  auto it = entries_.find(rid);
  if (it == entries_.end()) return false;
  closing = std::move(it->second.object);
  entries_.erase(it);
  return true;
}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::commands(std::function<Result<void>(Router&)> registrar) {
  registrars_.push_back([registrar = std::move(registrar)](App&, Router& router) { return registrar(router); });
  return *this;
}

Builder& Builder::commands(std::function<Result<void>(App&, Router&)> registrar) {
  registrars_.push_back(std::move(registrar));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::executable(std::filesystem::path path) {
  executable_ = std::move(path);
  return *this;
}

Builder& Builder::relaunch(Relaunch relaunch) {
  relaunch_ = std::move(relaunch);
  return *this;
}

App::App(Context context, std::shared_ptr<Backend> backend)
    : context_(std::move(context)), backend_(std::move(backend)), loop_(backend_->loop()) {}

Result<std::shared_ptr<App>> App::build(Builder builder, Context context, std::shared_ptr<Backend> backend) {
  if (builder.error_) return fail(*builder.error_);
  if (!backend || !backend->loop()) return fail("no display backend");
  auto authority = Authority::resolve(framework_manifests(), context.capability);
  if (!authority) return fail(fmt::format("capability `{}`: {}", context.capability.identifier, authority.error()));

  std::shared_ptr<App> app(new App(std::move(context), std::move(backend)));
  app->router_ = std::make_unique<Router>(std::move(*authority), tasks::spawn);
  app->state_ = std::move(builder.state_);
  app->plugins_ = std::move(builder.plugins_);
  app->setup_ = std::move(builder.setup_);
  app->on_window_event_ = std::move(builder.on_window_event_);
  app->relaunch_ = builder.relaunch_ ? std::move(builder.relaunch_) : Relaunch(start_again);
  app->executable_ = std::move(builder.executable_);

  if (auto r = install_core_commands(*app, *app->router_); !r) return fail(r.error());
  for (const auto& plugin : app->plugins_) {
    if (auto r = plugin->install(*app, *app->router_); !r) return fail(fmt::format("plug-in {}: {}", plugin->name(), r.error()));
  }
  for (const auto& registrar : builder.registrars_) {
    if (auto r = registrar(*app, *app->router_); !r) return fail(r.error());
  }
  for (const auto& config : app->context_.windows) {
    auto window = app->backend_->create_window(config, *app);
    if (!window) return fail(fmt::format("window `{}`: {}", config.label, window.error()));
    app->windows_.emplace(config.label, std::move(*window));
  }
  return app;
}

Result<int> App::run(RunEventHandler on_run_event) {
  if (!loop_->on_main_thread()) return fail("the application must run on the main thread");
  if (running_) return fail("the application runs already");
  running_ = true;
  on_run_event_ = std::move(on_run_event);
  if (setup_) {
    Result<void> set_up = fail("the setup hook threw");
    guard::log_throws("setup hook failed", [&] { set_up = setup_(*this); });
    if (!set_up) return fail(set_up.error());
  }
  if (on_run_event_) {
    RunEvent ready{RunEventKind::ready};
    guard::log_throws("run-event handler failed", [&] { on_run_event_(*this, ready); });
  }
  loop_->run();
  if (restarting_) {
    auto started = executable_.empty() ? Result<void>(fail(kNoExecutable)) : relaunch_(executable_);
    if (!started) log::linef("restart failed: {}", started.error());
  }
  return exit_code_;
}

Reply::Post App::poster() const {
  return [loop = loop_](std::function<void()> work) {
    if (loop->on_main_thread()) {
      work();
    } else {
      loop->post(std::move(work));
    }
  };
}

void App::invoke(Invocation call, Reply::Sink sink) {
  Reply reply(call.command, std::move(sink), poster());
  router_->invoke(call, reply);
}

void App::window_event(std::string_view label, WindowEvent& event) {
  auto w = window(label);
  if (!w || !on_window_event_) return;
  guard::log_throws("window-event handler failed", [&] { on_window_event_(*w, event); });
}

void App::page_loaded(std::string_view label) { events_.forget_window(label); }

std::string App::page_script(std::string_view transport) const {
  if (!context_.security.global_page_api) return {};
  return host_api_script(transport);
}

// Both are posted even from the main thread: the asker (a command, a menu handler) finishes first,
// so the exit handling never runs inside another handler.
void App::request_exit(int code) {
  loop_->post([self = shared_from_this(), code] { self->handle_exit_request(code, false, {}, {}); });
}

void App::request_restart(std::function<void()> on_cancelled, std::function<void()> on_going) {
  loop_->post([self = shared_from_this(), on_cancelled = std::move(on_cancelled), on_going = std::move(on_going)] {
    self->handle_exit_request(kRestartExitCode, true, on_cancelled, on_going);
  });
}

Result<void> App::restart() {
  if (loop_->on_main_thread()) return fail("a restart cannot be awaited on the main thread");
  struct Wait {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
  };
  auto wait = std::make_shared<Wait>();
  request_restart([wait] {
    std::lock_guard lock(wait->mutex);
    wait->cancelled = true;
    wait->cv.notify_all();
  });
  // When the restart goes ahead the process ends while this thread waits here.
  std::unique_lock lock(wait->mutex);
  wait->cv.wait(lock, [&] { return wait->cancelled; });
  return fail("cancelled");
}

void App::handle_exit_request(int code, bool restart, const std::function<void()>& on_cancelled,
                              const std::function<void()>& on_going) {
  if (exiting_) {  // an exit goes ahead already; the process ends either way
    if (on_going) guard::log_throws("restart failed", on_going);
    return;
  }
  ExitRequest request(code, restart);
  if (on_run_event_) {
    RunEvent event{RunEventKind::exit_requested, &request};
    guard::log_throws("run-event handler failed", [&] { on_run_event_(*this, event); });
  }
  if (request.prevented()) {
    if (on_cancelled) guard::log_throws("restart cancellation failed", on_cancelled);
    return;
  }
  if (on_going) guard::log_throws("restart failed", on_going);
  exiting_ = true;
  restarting_ = restart;
  exit_code_ = restart ? 0 : code;
  if (on_run_event_) {
    RunEvent event{RunEventKind::exit, nullptr, exit_code_};
    guard::log_throws("run-event handler failed", [&] { on_run_event_(*this, event); });
  }
  loop_->quit();
}

void App::emit(std::string event, json::Value payload) {
  poster()([self = shared_from_this(), event = std::move(event), payload = std::move(payload)] {
    self->deliver(event, payload, {});
  });
}

void App::emit_to(std::string window, std::string event, json::Value payload) {
  poster()([self = shared_from_this(), window = std::move(window), event = std::move(event),
            payload = std::move(payload)] { self->deliver(event, payload, window); });
}

void App::deliver(const std::string& event, const json::Value& payload, std::string_view only) {
  for (const auto& listener : events_.listeners(event, only)) {
    if (auto w = window(listener.window)) w->run_script(delivery_script(listener.handler, event, listener.id, payload));
  }
}

void App::post(std::function<void()> work) const { loop_->post(std::move(work)); }

Result<void> App::spawn(std::function<void()> task) const { return tasks::spawn(std::move(task)); }

std::shared_ptr<Window> App::window(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

Result<void> App::set_activation_policy(ActivationPolicy policy) { return backend_->set_activation_policy(policy); }

Result<void> App::create_tray(TrayIconSpec spec) { return backend_->create_tray(std::move(spec)); }

}  // namespace ordovane::framework
