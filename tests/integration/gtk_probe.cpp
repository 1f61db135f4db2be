// `ordovane-gtk-probe`: the real page in the real window, run the way the program runs it, for the
// display tests that need a whole process (signals, the exit path, the web engine's processes) and
// for the memory measurement. It prints what happens, one line each, on standard output:
//   ready                          the loop is about to run
//   loaded <address>               the page has finished loading
//   exit-requested <code> <prevented|accepted>
//   exit <code>
//
//   tray <status_icon|indicator>   the tray icon was made (with --tray)
//
// Options: --show (the setup hook centres, shows and focuses the window, as the program's does),
// --tray (it makes a tray icon with a menu), --prevent-first (the first exit request is
// prevented), --fail-setup (the setup hook fails).
#include <unistd.h>

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "common/process.h"
#include "framework/gtk/backend.h"
#include "shell/app_context.h"

#include <webkit2/webkit2.h>

namespace {

using namespace ordovane;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool has(std::span<char*> args, std::string_view flag) {
  for (const char* a : args) {
    if (flag == a) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  process::ignore_sigpipe();
  std::span<char*> args(argv, static_cast<size_t>(argc));
  const bool show = has(args, "--show");
  const bool prevent_first = has(args, "--prevent-first");
  const bool fail_setup = has(args, "--fail-setup");
  const bool tray = has(args, "--tray");

  auto backend = framework::gtk::GtkBackend::create();
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return framework::gtk::kFatalExitCode;
  }
  framework::Builder builder;
  builder.setup([show, fail_setup, tray, backend = *backend](framework::App& app) -> Result<void> {
    if (fail_setup) return fail("the tray could not be made");
    if (tray) {
      framework::TrayIconSpec spec;
      spec.width = spec.height = 16;
      spec.rgba.assign(16 * 16 * 4, 255);
      spec.is_template = true;
      spec.tooltip = "Ordovane AI";
      spec.menu = {framework::MenuItem::entry("quit", "Quit")};
      spec.menu_on_left_click = false;
      if (auto r = app.create_tray(std::move(spec)); !r) return r;
      say(std::string("tray ") + (backend->trays().back()->kind() == framework::gtk::TrayKind::indicator ? "indicator" : "status_icon"));
    }
    if (auto w = app.window("main"); w && show) {
      (void)w->center();
      (void)w->show();
      (void)w->set_focus();
    }
    return {};
  });
  auto app = framework::App::build(std::move(builder), app_context::build(), *backend);
  if (!app) {
    std::fprintf(stderr, "error while building the probe: %s\n", app.error().c_str());
    return framework::gtk::kFatalExitCode;
  }
  auto window = (*backend)->web_window("main");
  g_signal_connect(window->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) say(std::string("loaded ") + webkit_web_view_get_uri(view));
                   }),
                   nullptr);

  int requests = 0;
  say("ready");
  framework::gtk::run(**app, [prevent_first, &requests](framework::App&, framework::RunEvent& event) {
    if (event.kind == framework::RunEventKind::exit_requested) {
      const bool prevent = prevent_first && requests++ == 0;
      if (prevent) event.exit_request->prevent();
      say("exit-requested " + std::to_string(event.exit_request->code()) + (prevent ? " prevented" : " accepted"));
    } else if (event.kind == framework::RunEventKind::exit) {
      say("exit " + std::to_string(event.code));
    }
  });
}
