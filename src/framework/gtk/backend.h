// The framework's display backend on GTK 3 (X11) and WebKitGTK: the main loop, the windows with
// their web views, the tray icon and the activation policy, as the core's ports ask; and `run`,
// the program's way through the loop to its end.
//
// A program builds it first, on its main thread, and hands it to `App::build`:
//
//   auto backend = framework::gtk::GtkBackend::create({.open_url = open_in_browser});
//   if (!backend) fatal(…, backend.error());
//   auto app = framework::App::build(std::move(builder), std::move(context), *backend);
//   if (!app) fatal(…, app.error());
//   framework::gtk::run(**app, handle_run_event);  // never returns
//
// Main thread only (the thread that called `create`), except what the loop allows from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/core/app.h"
#include "framework/core/ports.h"
#include "framework/gtk/main_loop.h"
#include "framework/gtk/tray.h"
#include "framework/gtk/web_window.h"

namespace ordovane::framework::gtk {

class WebContext;

struct Options {
  // An outside address (http, https) that the person followed from the page, to open in the
  // browser. Called on the main thread; none: such links are only refused.
  std::function<void(const std::string& url)> open_url;
  // The address of every refused navigation (diagnostics, tests). Main thread.
  std::function<void(const std::string& url)> on_navigation_refused;
  // Where the web view keeps the page's storage and its caches; empty: "webview" under the XDG
  // data and cache folders' "<identifier>" folder.
  std::filesystem::path data_dir;
  std::filesystem::path cache_dir;
  // The page's console to standard error, for development.
  bool page_console_to_stderr = false;
  // Forces the tray's kind; none: what the desktop offers (see tray.h).
  std::optional<TrayKind> tray_kind;
  // The program's name (its executable's file name): the window class desktops group its windows
  // by. Only the first backend of the process sets it; empty: GLib's default.
  std::string program_name;
};

class GtkBackend final : public Backend {
 public:
  // Initialises GTK on its X11 backend, once per process; the calling thread becomes the main
  // thread. Fails when no X11 display can be opened.
  static Result<std::shared_ptr<GtkBackend>> create(Options options = {});
  ~GtkBackend() override;

  std::shared_ptr<MainLoop> loop() override { return loop_; }
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config, App& app) override;
  Result<void> create_tray(TrayIconSpec spec) override;
  // Accessory: the windows stay out of the task bar and the pager; regular: as configured.
  Result<void> set_activation_policy(ActivationPolicy policy) override;

  GlibLoop& glib_loop() { return *loop_; }
  std::shared_ptr<WebWindow> web_window(std::string_view label) const;
  // The icons made so far, in order.
  const std::vector<std::unique_ptr<TrayIcon>>& trays() const { return trays_; }

 private:
  explicit GtkBackend(Options options);
  Result<WebContext*> web_context(const Context& context, bool ephemeral);

  Options options_;
  std::shared_ptr<GlibLoop> loop_;
  std::string identifier_;
  std::unique_ptr<WebContext> persistent_;
  std::unique_ptr<WebContext> ephemeral_;
  // The application owns its windows; with each its configured skip_taskbar.
  std::vector<std::pair<std::weak_ptr<WebWindow>, bool>> windows_;
  std::vector<std::unique_ptr<TrayIcon>> trays_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
};

// Runs the application until an exit goes through, then ends the process with the exit's code
// (through `program_exit::finish`). SIGTERM and SIGINT are exit requests with code 0, handled like
// any other: the run-event handler may prevent them. A failing setup hook ends the process with
// "Failed to setup app: {error}" on standard error and status 101. Main thread.
[[noreturn]] void run(App& app, RunEventHandler on_run_event);

// The exit code of a fatal start-up error.
inline constexpr int kFatalExitCode = 101;

}  // namespace ordovane::framework::gtk
