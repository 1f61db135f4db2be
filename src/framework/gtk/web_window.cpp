#include "framework/gtk/web_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/log.h"
#include "framework/core/invoke.h"
#include "framework/gtk/navigation.h"
#include "framework/gtk/web_context.h"
#include "platform/linux/glib_owner.h"

// Last: Xlib's macros must not meet our own names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace ordovane::platform {
template <>
struct glib::Release<WebKitUserScript> : glib::Call<webkit_user_script_unref> {};
template <>
struct glib::Release<WebKitScriptMessageReply> : glib::Call<webkit_script_message_reply_unref> {};
}  // namespace ordovane::platform

namespace ordovane::framework::gtk {
namespace {

namespace glib = platform::glib;

constexpr std::string_view kEmbeddedPattern = "ordovane://localhost/*";
// A web process that keeps dying is not brought back for ever: at most this many restarts a minute.
constexpr size_t kRestartsPerMinute = 3;

// Floor division, so that a negative physical coordinate maps to the logical pixel that holds it.
int to_logical(int32_t physical, int scale) {
  return static_cast<int>(std::floor(static_cast<double>(physical) / scale));
}

int logical_length(double length) { return static_cast<int>(std::lround(length)); }

// One call's answer slot on the WebKit side. WebKit's objects belong to the main thread, so a slot
// dropped on a task thread hands its references back to the main loop.
struct PendingReply {
  // The reply is let go before its context.
  struct Refs {
    glib::Owned<JSCContext> context;
    glib::Owned<WebKitScriptMessageReply> reply;
  };
  Refs refs;
  std::thread::id owner = std::this_thread::get_id();
  bool replied = false;

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : refs{glib::ref(c), glib::adopt(webkit_script_message_reply_ref(r))} {}
  ~PendingReply() {
    if (std::this_thread::get_id() == owner) return;
    // Elsewhere an idle source takes them over and lets them go on the main loop, once it has run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE, [](void*) -> gboolean { return G_SOURCE_REMOVE; }, new Refs(std::move(refs)),
        [](void* p) { delete static_cast<Refs*>(p); });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& text) {
    if (replied) return;
    replied = true;
    auto value = glib::adopt(jsc_value_new_string(refs.context.get(), text.c_str()));
    webkit_script_message_reply_return_value(refs.reply.get(), value.get());
  }
};

glib::Owned<GdkPixbuf> pixbuf_of(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != size_t{icon.width} * icon.height * 4) return nullptr;
  auto bytes = glib::adopt(g_bytes_new(icon.rgba.data(), icon.rgba.size()));
  return glib::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                               static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
}

// A drag from another program that carries addresses (files, links).
bool carries_outside_addresses(GdkDragContext* drag) {
  if (gtk_drag_get_source_widget(drag) != nullptr) return false;
  for (GList* t = gdk_drag_context_list_targets(drag); t != nullptr; t = t->next) {
    auto name = glib::adopt(gdk_atom_name(GDK_POINTER_TO_ATOM(t->data)));
    if (g_strcmp0(name.get(), "text/uri-list") == 0 || g_strcmp0(name.get(), "text/x-moz-url") == 0) return true;
  }
  return false;
}

}  // namespace

std::string page_transport() {
  return fmt::format(
      "(function () {{\n"
      "  const handlers = globalThis.webkit && globalThis.webkit.messageHandlers;\n"
      "  const handler = handlers && handlers.{0};\n"
      "  if (!handler) return undefined;\n"
      "  const post = handler.postMessage.bind(handler);\n"
      "  return function (message) {{ return post(message); }};\n"
      "}})()",
      kMessageHandler);
}

// GObject signal trampolines; `self` is the window, which disconnects them all before it goes.
struct WebWindowSignals {
  static gboolean message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<WebWindow*>(self)->on_message(value, reply);
    return TRUE;
  }
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self) {
    return static_cast<WebWindow*>(self)->on_decide_policy(decision, static_cast<int>(type)) ? TRUE : FALSE;
  }
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(self)->on_committed();
  }
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
    // No engine error page: it would replace the page the person was looking at.
    return TRUE;
  }
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    static_cast<WebWindow*>(self)->on_web_process_terminated();
  }
  static gboolean permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  static gboolean context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer self) {
    // Reload and back would lose the page's state; only text fields keep their edit menu.
    if (static_cast<WebWindow*>(self)->config_.devtools) return FALSE;
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
  }
  static gboolean drag_motion(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (!carries_outside_addresses(drag)) return FALSE;
    gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
    return TRUE;
  }
  static gboolean drag_drop(GtkWidget*, GdkDragContext* drag, gint, gint, guint time, gpointer) {
    if (!carries_outside_addresses(drag)) return FALSE;
    gtk_drag_finish(drag, FALSE, FALSE, time);
    return TRUE;
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    return static_cast<WebWindow*>(self)->on_delete() ? TRUE : FALSE;
  }
  static void destroy(GtkWidget*, gpointer self) { static_cast<WebWindow*>(self)->on_destroy(); }
  static void active(GObject*, GParamSpec*, gpointer self) { static_cast<WebWindow*>(self)->on_active_changed(); }
  static void scale(GObject*, GParamSpec*, gpointer self) { static_cast<WebWindow*>(self)->on_scale_changed(); }
  static gboolean configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    static_cast<WebWindow*>(self)->on_configure(event->x, event->y, event->width, event->height);
    return FALSE;
  }
  static void realize(GtkWidget* widget, gpointer self) {
    const WindowConfig& c = static_cast<WebWindow*>(self)->config_;
    // What the window manager offers in its own menus and frame.
    int functions = GDK_FUNC_MOVE;
    if (c.resizable) functions |= GDK_FUNC_RESIZE;
    if (c.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (c.maximizable && c.resizable) functions |= GDK_FUNC_MAXIMIZE;
    if (c.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
  }
};

WebWindow::WebWindow(const WindowConfig& config, App& app, WebWindowOptions options)
    : config_(config), app_(app), options_(std::move(options)) {}

Result<std::shared_ptr<WebWindow>> WebWindow::create(const WindowConfig& config, App& app, WebContext& context,
                                                     WebWindowOptions options) {
  if (config.label.empty()) return fail("a window needs a label");
  std::shared_ptr<WebWindow> window(new WebWindow(config, app, std::move(options)));
  if (auto r = window->build(context); !r) return fail(r.error());
  return window;
}

Result<void> WebWindow::build(WebContext& context) {
  const WindowConfig& c = config_;
  if (!(c.width > 0 && c.height > 0 && std::isfinite(c.width) && std::isfinite(c.height))) {
    return fail(fmt::format("size {}x{} is not a window size", c.width, c.height));
  }

  // --- the page's side ---
  content_ = webkit_user_content_manager_new();
  g_signal_connect(content_, fmt::format("script-message-with-reply-received::{}", kMessageHandler).c_str(),
                   G_CALLBACK(WebWindowSignals::message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
  const char* const embedded_only[] = {kEmbeddedPattern.data(), nullptr};
  std::string host_script;
  if (app_.context().security.freeze_prototype) host_script = "Object.freeze(Object.prototype);\n";
  if (std::string api = app_.page_script(page_transport()); !api.empty()) host_script += api;
  if (!host_script.empty()) {
    auto script = glib::adopt(webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, embedded_only, nullptr));
    webkit_user_content_manager_add_script(content_, script.get());
  }

  auto owned_settings = glib::adopt(webkit_settings_new());
  WebKitSettings* settings = owned_settings.get();
  webkit_settings_set_enable_developer_extras(settings, c.devtools);
  webkit_settings_set_enable_javascript(settings, c.scripts);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page never goes back; a cached copy of an old document would only hold memory.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // A small page drawn in software costs far less memory than the engine's GPU compositing, and
  // looks the same.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.page_console_to_stderr);

  // Floating until the window takes it below.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "user-content-manager",
                                            content_, "settings", settings, "is-ephemeral", context.ephemeral(), nullptr));
  view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(WebWindowSignals::decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(WebWindowSignals::load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(WebWindowSignals::load_failed), this);
  g_signal_connect(view, "create", G_CALLBACK(WebWindowSignals::create), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(WebWindowSignals::terminated), this);
  g_signal_connect(view, "permission-request", G_CALLBACK(WebWindowSignals::permission), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(WebWindowSignals::context_menu), this);
  g_signal_connect(view, "drag-motion", G_CALLBACK(WebWindowSignals::drag_motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(WebWindowSignals::drag_drop), this);
  if (c.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }

  // --- the window ---
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_role(w, c.label.c_str());
  gtk_window_set_decorated(w, c.decorations);
  // GTK sizes a window it may not resize to what its content asks for, which for a web view is the
  // document's own height; a window whose smallest and largest size are the same is as fixed for
  // the person and stays sizeable by the program.
  gtk_window_set_resizable(w, TRUE);
  gtk_window_set_deletable(w, c.closable);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom && !c.always_on_top);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
  gtk_window_set_focus_on_map(w, c.focus);
  gtk_window_set_accept_focus(w, c.focusable);
  if (c.visible_on_all_workspaces) gtk_window_stick(w);
  if (c.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }
  if (auto icon = pixbuf_of(app_.context().default_window_icon)) gtk_window_set_icon(w, icon.get());

  const int width = logical_length(c.width);
  const int height = logical_length(c.height);
  gtk_window_set_default_size(w, width, height);
  if (c.resizable) {
    if (c.min_width || c.min_height || c.max_width || c.max_height) {
      GdkGeometry geometry{};
      int hints = 0;
      if (c.min_width || c.min_height) {
        hints |= GDK_HINT_MIN_SIZE;
        geometry.min_width = c.min_width ? logical_length(*c.min_width) : 1;
        geometry.min_height = c.min_height ? logical_length(*c.min_height) : 1;
      }
      if (c.max_width || c.max_height) {
        hints |= GDK_HINT_MAX_SIZE;
        geometry.max_width = c.max_width ? logical_length(*c.max_width) : G_MAXSHORT;
        geometry.max_height = c.max_height ? logical_length(*c.max_height) : G_MAXSHORT;
      }
      gtk_window_set_geometry_hints(w, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
    }
  } else {
    fix_size(width, height);
  }
  if (c.x && c.y) {
    gtk_window_move(w, logical_length(*c.x), logical_length(*c.y));
  } else if (c.center) {
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  }
  if (c.maximized) gtk_window_maximize(w);
  if (c.fullscreen) gtk_window_fullscreen(w);

  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  g_signal_connect(window_, "realize", G_CALLBACK(WebWindowSignals::realize), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(WebWindowSignals::delete_event), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(WebWindowSignals::destroy), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(WebWindowSignals::active), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(WebWindowSignals::scale), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(WebWindowSignals::configure), this);
  // A hidden window has its X window from the start, so its size and position can be asked.
  gtk_widget_realize(window_);

  start_url_ = embedded_url(c.url);
  webkit_web_view_load_uri(view_, start_url_.c_str());
  if (c.visible) gtk_widget_show(window_);
  return {};
}

WebWindow::~WebWindow() {
  if (content_ != nullptr) {
    g_signal_handlers_disconnect_by_data(content_, this);
    webkit_user_content_manager_unregister_script_message_handler(content_, kMessageHandler);
  }
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (content_ != nullptr) g_object_unref(content_);
}

GtkWindow* WebWindow::gtk_window() const { return window_ != nullptr ? GTK_WINDOW(window_) : nullptr; }

Result<void> WebWindow::alive() const {
  if (window_ == nullptr) return fail(fmt::format("window `{}` is closed", config_.label));
  return {};
}

int WebWindow::scale() const { return window_ != nullptr ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1; }

Result<void> WebWindow::show() {
  if (auto r = alive(); !r) return r;
  gtk_widget_show(window_);
  return {};
}

Result<void> WebWindow::hide() {
  if (auto r = alive(); !r) return r;
  gtk_widget_hide(window_);
  return {};
}

Result<void> WebWindow::set_focus() {
  if (auto r = alive(); !r) return r;
  // The time of the click that asked for it, so the window manager's focus-stealing guard lets
  // the window come forward; the server's time when no event is being handled.
  guint32 time = gtk_get_current_event_time();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (time == GDK_CURRENT_TIME && gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) time = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  return {};
}

Result<void> WebWindow::center() {
  if (auto r = alive(); !r) return r;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkWindow* gdk = gtk_widget_get_window(window_);
  GdkMonitor* monitor = nullptr;
  if (gdk != nullptr && gtk_widget_get_mapped(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return fail("no screen to centre the window on");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  auto size = outer_size();
  if (!size) return fail(size.error());
  const int s = scale();
  const int width = static_cast<int>(size->width) / s;
  const int height = static_cast<int>(size->height) / s;
  gtk_window_move(GTK_WINDOW(window_), area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  return {};
}

Result<bool> WebWindow::is_visible() const {
  if (auto r = alive(); !r) return fail(r.error());
  return gtk_widget_get_visible(window_) != FALSE;
}

Result<PhysicalSize> WebWindow::outer_size() const {
  if (auto r = alive(); !r) return fail(r.error());
  int width = 0;
  int height = 0;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
    // The frame the window manager adds, if any, is part of the window.
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    width = frame.width;
    height = frame.height;
  } else {
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  }
  const int s = scale();
  return PhysicalSize{static_cast<uint32_t>(std::max(0, width) * s), static_cast<uint32_t>(std::max(0, height) * s)};
}

Result<PhysicalPosition> WebWindow::outer_position() const {
  if (auto r = alive(); !r) return fail(r.error());
  int x = 0;
  int y = 0;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
    GdkRectangle frame;
    gdk_window_get_frame_extents(gdk, &frame);
    x = frame.x;
    y = frame.y;
  } else {
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  }
  const int s = scale();
  return PhysicalPosition{x * s, y * s};
}

Result<PhysicalRect> WebWindow::work_area(PhysicalPosition point) const {
  if (auto r = alive(); !r) return fail(r.error());
  const int s = scale();
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(window_), to_logical(point.x, s),
                                                         to_logical(point.y, s));
  if (monitor == nullptr) return fail("no screen");
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return PhysicalRect{PhysicalPosition{area.x * s, area.y * s},
                      PhysicalSize{static_cast<uint32_t>(std::max(0, area.width) * s),
                                   static_cast<uint32_t>(std::max(0, area.height) * s)}};
}

Result<void> WebWindow::set_position(PhysicalPosition position) {
  if (auto r = alive(); !r) return r;
  const int s = scale();
  // The frame's top-left corner, which is what the window manager places for the default gravity.
  gtk_window_move(GTK_WINDOW(window_), to_logical(position.x, s), to_logical(position.y, s));
  return {};
}

Result<void> WebWindow::set_size(LogicalSize size) {
  if (auto r = alive(); !r) return r;
  if (!(size.width >= 1 && size.height >= 1 && size.width <= G_MAXSHORT && size.height <= G_MAXSHORT)) {
    return fail(fmt::format("size {}x{} is not a window size", size.width, size.height));
  }
  const int width = logical_length(size.width);
  const int height = logical_length(size.height);
  if (!config_.resizable) fix_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

void WebWindow::fix_size(int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

Result<double> WebWindow::scale_factor() const {
  if (auto r = alive(); !r) return fail(r.error());
  return static_cast<double>(scale());
}

void WebWindow::run_script(std::string script) {
  if (view_ == nullptr || window_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

void WebWindow::evaluate(std::string body, std::function<void(Result<std::string>)> done) {
  if (view_ == nullptr || window_ == nullptr) {
    done(fail(fmt::format("window `{}` is closed", config_.label)));
    return;
  }
  auto* pending = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(Result<std::string>)>> finish(static_cast<std::function<void(Result<std::string>)>*>(data));
        // The engine's objects are let go before `done` runs.
        auto outcome = [&]() -> Result<std::string> {
          GError* raw = nullptr;
          auto value = glib::adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw));
          auto error = glib::adopt(raw);
          if (!value) return fail(error ? error->message : "the script failed");
          auto json = glib::adopt(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
          return std::string(json ? json.get() : "null");
        }();
        (*finish)(std::move(outcome));
      },
      pending);
}

void WebWindow::load_html(std::string html, std::string base_url) {
  if (view_ == nullptr || window_ == nullptr) return;
  program_load_ = base_url;
  webkit_web_view_load_html(view_, html.c_str(), base_url.c_str());
}

void WebWindow::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  if (!jsc_value_is_string(value)) {
    pending->answer(envelope(fail("invalid invoke message: not text")));
    return;
  }
  auto text = glib::adopt(jsc_value_to_string(value));
  auto call = parse_message(text ? text.get() : "");
  if (!call) {
    pending->answer(envelope(fail(call.error())));
    return;
  }
  // Who called is what the view knows, never what the message says.
  call->window = config_.label;
  call->page_url = committed_url_;
  app_.invoke(std::move(*call), [pending](const Answer& answer) { pending->answer(envelope(answer)); });
}

bool WebWindow::on_decide_policy(WebKitPolicyDecision* decision, int type) {
  const auto kind = static_cast<WebKitPolicyDecisionType>(type);
  if (kind == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the view cannot show would become a download.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_ignore(decision);
      return true;
    }
    return false;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri != nullptr ? uri : "";
  NavigationRequest request;
  request.url = url;
  request.new_window = kind == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  request.user_initiated = webkit_navigation_action_is_user_gesture(action) ||
                           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  request.program_load = program_load_;
  const NavigationVerdict verdict = judge_navigation(request);
  if (verdict == NavigationVerdict::allow) {
    if (!program_load_.empty() && url == program_load_) program_load_.clear();
    webkit_policy_decision_use(decision);
    return true;
  }
  webkit_policy_decision_ignore(decision);
  if (options_.on_navigation_refused) options_.on_navigation_refused(url);
  if (verdict == NavigationVerdict::open_outside && options_.open_url) options_.open_url(url);
  return true;
}

void WebWindow::on_committed() {
  const char* uri = webkit_web_view_get_uri(view_);
  committed_url_ = uri != nullptr ? uri : "";
  // The old document's listeners went with it.
  app_.page_loaded(config_.label);
}

void WebWindow::on_web_process_terminated() {
  committed_url_.clear();
  app_.page_loaded(config_.label);
  const auto now = std::chrono::steady_clock::now();
  while (!crashes_.empty() && now - crashes_.front() > std::chrono::minutes(1)) crashes_.pop_front();
  crashes_.push_back(now);
  if (crashes_.size() > kRestartsPerMinute) {
    log::linef("window {}: the page's web process keeps ending; not restarted", config_.label);
    return;
  }
  log::linef("window {}: the page's web process ended; loading the page again", config_.label);
  webkit_web_view_load_uri(view_, start_url_.c_str());
}

bool WebWindow::on_delete() {
  WindowEvent event(WindowEventKind::close_requested);
  app_.window_event(config_.label, event);
  return event.close_prevented();
}

void WebWindow::on_destroy() {
  if (window_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  window_ = nullptr;
  view_ = nullptr;
  committed_url_.clear();
  WindowEvent event(WindowEventKind::destroyed);
  app_.window_event(config_.label, event);
}

void WebWindow::on_active_changed() {
  const bool active = gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
  if (active == active_) return;
  active_ = active;
  WindowEvent event(active ? WindowEventKind::focused : WindowEventKind::unfocused);
  app_.window_event(config_.label, event);
}

void WebWindow::on_configure(int x, int y, int width, int height) {
  const bool first = !configured_;
  const bool moved = first || x != last_x_ || y != last_y_;
  const bool resized = first || width != last_width_ || height != last_height_;
  configured_ = true;
  last_x_ = x;
  last_y_ = y;
  last_width_ = width;
  last_height_ = height;
  if (moved) {
    WindowEvent event(WindowEventKind::moved);
    app_.window_event(config_.label, event);
  }
  if (resized) {
    WindowEvent event(WindowEventKind::resized);
    app_.window_event(config_.label, event);
  }
}

void WebWindow::on_scale_changed() {
  WindowEvent event(WindowEventKind::scale_factor_changed);
  app_.window_event(config_.label, event);
}

}  // namespace ordovane::framework::gtk
