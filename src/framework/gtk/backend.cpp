#include "framework/gtk/backend.h"

#include <fmt/format.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdlib>

#include "common/exit.h"
#include "common/log.h"
#include "framework/gtk/web_context.h"

#include <gtk/gtk.h>

namespace ordovane::framework::gtk {
namespace {

std::filesystem::path folder_for(const char* base, const std::string& identifier) {
  return std::filesystem::path(base) / (identifier.empty() ? std::string("ordovane") : identifier) / "webview";
}

}  // namespace

GtkBackend::GtkBackend(Options options) : options_(std::move(options)), loop_(std::make_shared<GlibLoop>()) {}

GtkBackend::~GtkBackend() = default;

Result<std::shared_ptr<GtkBackend>> GtkBackend::create(Options options) {
  static bool initialised = false;
  if (!initialised) {
    // The tray (XEmbed), window placement in screen coordinates and the server's time all need X11,
    // also under a Wayland session (through Xwayland).
    gdk_set_allowed_backends("x11");
    // The window class that desktops group the program's windows by: the executable's name.
    if (g_get_prgname() == nullptr && !options.program_name.empty()) g_set_prgname(options.program_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      return fail(fmt::format("cannot open the X11 display {}", display != nullptr && *display != '\0' ? display : "(DISPLAY is not set)"));
    }
    initialised = true;
  }
  return std::shared_ptr<GtkBackend>(new GtkBackend(std::move(options)));
}

Result<WebContext*> GtkBackend::web_context(const Context& context, bool ephemeral) {
  std::unique_ptr<WebContext>& slot = ephemeral ? ephemeral_ : persistent_;
  if (slot) return slot.get();
  WebContextOptions o;
  o.ephemeral = ephemeral;
  o.data_dir = options_.data_dir.empty() ? folder_for(g_get_user_data_dir(), identifier_) : options_.data_dir;
  o.cache_dir = options_.cache_dir.empty() ? folder_for(g_get_user_cache_dir(), identifier_) : options_.cache_dir;
  auto created = WebContext::create(context.assets, context.security.content_security_policy, o);
  if (!created) return fail(created.error());
  slot = std::move(*created);
  return slot.get();
}

Result<std::shared_ptr<Window>> GtkBackend::create_window(const WindowConfig& config, App& app) {
  if (identifier_.empty()) identifier_ = app.context().identity.identifier;
  if (web_window(config.label)) return fail(fmt::format("a window `{}` exists already", config.label));
  auto context = web_context(app.context(), config.incognito);
  if (!context) return fail(context.error());
  WebWindowOptions o;
  o.open_url = options_.open_url;
  o.on_navigation_refused = options_.on_navigation_refused;
  o.page_console_to_stderr = options_.page_console_to_stderr;
  auto window = WebWindow::create(config, app, **context, std::move(o));
  if (!window) return fail(window.error());
  if (policy_ == ActivationPolicy::accessory) {
    gtk_window_set_skip_taskbar_hint((*window)->gtk_window(), TRUE);
    gtk_window_set_skip_pager_hint((*window)->gtk_window(), TRUE);
  }
  windows_.emplace_back(*window, config.skip_taskbar);
  return std::shared_ptr<Window>(*window);
}

std::shared_ptr<WebWindow> GtkBackend::web_window(std::string_view label) const {
  for (const auto& [weak, skip] : windows_) {
    auto window = weak.lock();
    if (window && window->label() == label) return window;
  }
  return nullptr;
}

Result<void> GtkBackend::create_tray(TrayIconSpec spec) {
  TrayOptions o;
  o.identifier = identifier_.empty() ? (g_get_prgname() != nullptr ? g_get_prgname() : "") : identifier_;
  o.icon_dir = std::filesystem::path(g_get_user_runtime_dir()) / (o.identifier.empty() ? std::string("ordovane") : o.identifier);
  o.kind = options_.tray_kind;
  auto icon = TrayIcon::create(std::move(spec), o);
  if (!icon) return fail(icon.error());
  trays_.push_back(std::move(*icon));
  return {};
}

Result<void> GtkBackend::set_activation_policy(ActivationPolicy policy) {
  policy_ = policy;
  for (const auto& [weak, skip] : windows_) {
    auto window = weak.lock();
    GtkWindow* w = window ? window->gtk_window() : nullptr;
    if (w == nullptr) continue;
    const gboolean hidden = policy == ActivationPolicy::accessory || skip;
    gtk_window_set_skip_taskbar_hint(w, hidden);
    gtk_window_set_skip_pager_hint(w, hidden);
  }
  return {};
}

void run(App& app, RunEventHandler on_run_event) {
  // The application lives for the process; the sources hold it by address.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<App*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, &app);
  g_unix_signal_add(SIGINT, on_signal, &app);
  auto code = app.run(std::move(on_run_event));
  if (!code) {
    log::linef("Failed to setup app: {}", code.error());
    program_exit::finish(kFatalExitCode);
  }
  program_exit::finish(*code);
}

}  // namespace ordovane::framework::gtk
