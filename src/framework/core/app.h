// The application: what the program builds from its description (plug-ins, managed state, command
// registrations, hooks) and the application context, over a display backend. It owns the router,
// the event listeners, the resource table and the run events, and is the handle that commands,
// hooks and tasks get.
//
// Run events: `run` starts the setup hook, sends `ready` and hands the main thread to the backend's
// loop. An exit request, from `request_exit` or `request_restart` on any thread, is marshalled to
// the main thread and offered to the run-event handler as `exit_requested`, which may prevent it;
// otherwise `exit` follows and the loop ends. A restart whose exit was prevented tells its asker
// "cancelled" instead of leaving it waiting. After an accepted restart `run` starts the executable
// whose path was read at start-up before it returns.
//
// Threads: `build` and `run` on the main thread; `invoke`, `window_event` and `page_loaded` from the
// backend on the main thread; the methods marked "any thread" from anywhere. The application lives
// for the process (tasks hold it).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "framework/core/context.h"
#include "framework/core/events.h"
#include "framework/core/invoke.h"
#include "framework/core/ports.h"
#include "framework/core/router.h"
#include "framework/core/state.h"

namespace ordovane::framework {

// Why a restart or an update cannot be done in an application built without its executable.
inline constexpr const char* kNoExecutable = "the application's executable is unknown";

// The exit code that a restart's exit request carries.
inline constexpr int kRestartExitCode = std::numeric_limits<int32_t>::max();

class ExitRequest {
 public:
  ExitRequest(int code, bool restart) : code_(code), restart_(restart) {}
  int code() const { return code_; }
  bool is_restart() const { return restart_; }
  // Drops this exit: the loop keeps running.
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  int code_;
  bool restart_;
  bool prevented_ = false;
};

enum class RunEventKind { ready, exit_requested, exit };

struct RunEvent {
  RunEventKind kind = RunEventKind::ready;
  ExitRequest* exit_request = nullptr;  // set for `exit_requested`
  int code = 0;                         // the accepted exit's code, for `exit`
};

enum class WindowEventKind { close_requested, focused, unfocused, moved, resized, scale_factor_changed, destroyed };

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // For `close_requested`: the window is neither closed nor destroyed.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using SetupHook = std::function<Result<void>(App&)>;
// Starts the program anew after an accepted restart.
using Relaunch = std::function<Result<void>(const std::filesystem::path& executable)>;

// A plug-in registers its framework commands and keeps its own settings.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> install(App& app, Router& router) = 0;
};

// Objects the page holds by number (an update found by a check), closed by "plugin:resources|close".
// Any thread.
class Resources {
 public:
  template <class T>
  uint32_t add(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    const uint32_t rid = next_++;
    entries_[rid] = Entry{std::type_index(typeid(T)), std::move(object)};
    return rid;
  }
  // Nothing for an unknown number or one that holds another type.
  template <class T>
  std::shared_ptr<T> get(uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.type != std::type_index(typeid(T))) return nullptr;
    return std::static_pointer_cast<T>(it->second.object);
  }
  bool close(uint32_t rid);

 private:
  struct Entry {
    std::type_index type = std::type_index(typeid(void));
    std::shared_ptr<void> object;
  };
  mutable std::mutex mutex_;  // leaf lock
  uint32_t next_ = 1;
  std::map<uint32_t, Entry> entries_;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  template <class T>
  Builder& manage(std::shared_ptr<T> object) {
    if (auto r = state_.manage(std::move(object)); !r && !error_) error_ = r.error();
    return *this;
  }
  // Registers the program's commands (the command handler).
  Builder& commands(std::function<Result<void>(Router&)> registrar);
  // The same for handlers that need the application itself (a task that restarts it); they should
  // hold it weakly, since the application owns the router that owns them.
  Builder& commands(std::function<Result<void>(App&, Router&)> registrar);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHandler handler);
  // The executable that a restart starts and an update replaces, as the program's platform names
  // it, read once at start-up before an update can replace the file. Without it neither can be done.
  Builder& executable(std::filesystem::path path);
  Builder& relaunch(Relaunch relaunch);

 private:
  friend class App;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  ManagedState state_;
  std::vector<std::function<Result<void>(App&, Router&)>> registrars_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  std::filesystem::path executable_;
  Relaunch relaunch_;
  std::optional<std::string> error_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Resolves the capability, registers the framework's and the plug-ins' commands and the
  // program's, and creates the configured windows through the backend. Main thread.
  static Result<std::shared_ptr<App>> build(Builder builder, Context context, std::shared_ptr<Backend> backend);

  // Runs the setup hook (its error is returned before the loop starts), sends `ready`, then runs
  // the loop until an exit goes through; answers the exit code. Main thread, once.
  Result<int> run(RunEventHandler on_run_event);

  // --- from the backend, main thread ---
  // One call of a page; `sink` is called exactly once, on the main thread.
  void invoke(Invocation call, Reply::Sink sink);
  void window_event(std::string_view label, WindowEvent& event);
  // A new document in the window: its listeners went with the old one.
  void page_loaded(std::string_view label);
  // The script the web view injects before the page's own, with its transport (host_api.h); empty
  // when the configuration turns the global page API off.
  std::string page_script(std::string_view transport) const;

  // --- any thread ---
  void request_exit(int code);
  // On the main thread, `on_cancelled` runs when the restart's exit is prevented and `on_going`
  // when it goes ahead.
  void request_restart(std::function<void()> on_cancelled = {}, std::function<void()> on_going = {});
  // For tasks: asks for a restart and waits. Does not return when the restart goes ahead; answers
  // "cancelled" when it was prevented. Refused on the main thread, which it would block.
  Result<void> restart();
  // To every listener of the event, or of one window's page.
  void emit(std::string event, json::Value payload);
  void emit_to(std::string window, std::string event, json::Value payload);
  void post(std::function<void()> work) const;
  Result<void> spawn(std::function<void()> task) const;

  // Windows exist from `build` on; use them on the main thread.
  std::shared_ptr<Window> window(std::string_view label) const;
  template <class T>
  std::shared_ptr<T> state() const {
    return state_.get<T>();
  }
  template <class P>
  P* plugin() const {
    for (const auto& p : plugins_) {
      if (auto* found = dynamic_cast<P*>(p.get())) return found;
    }
    return nullptr;
  }
  const Context& context() const { return context_; }
  const std::string& version() const { return context_.package.version; }
  const std::filesystem::path& executable() const { return executable_; }
  Resources& resources() { return resources_; }
  EventHub& events() { return events_; }  // main thread
  const Router& router() const { return *router_; }

  // --- main thread ---
  Result<void> set_activation_policy(ActivationPolicy policy);
  Result<void> create_tray(TrayIconSpec spec);

 private:
  App(Context context, std::shared_ptr<Backend> backend);
  void handle_exit_request(int code, bool restart, const std::function<void()>& on_cancelled,
                           const std::function<void()>& on_going);
  void deliver(const std::string& event, const json::Value& payload, std::string_view window);
  Reply::Post poster() const;

  Context context_;
  std::shared_ptr<Backend> backend_;
  std::shared_ptr<MainLoop> loop_;
  std::unique_ptr<Router> router_;
  ManagedState state_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  WindowEventHandler on_window_event_;
  std::filesystem::path executable_;
  Relaunch relaunch_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  Resources resources_;

  // Main thread only.
  EventHub events_;
  RunEventHandler on_run_event_;
  bool running_ = false;
  bool exiting_ = false;
  bool restarting_ = false;
  int exit_code_ = 0;
};

}  // namespace ordovane::framework
