#include "framework/gtk/tray.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/guard.h"
#include "platform/linux/glib_owner.h"

// Last: Xlib's macros (None, Status, Success, …) must not meet our own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace ordovane::framework::gtk {
namespace {

namespace glib = platform::glib;

constexpr const char* kItemId = "ordovane-menu-id";

int screen_scale(GdkDisplay* display, int x, int y) {
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  return monitor != nullptr ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
}

int32_t physical(double logical, int scale) {
  const double v = std::floor(logical * scale);
  if (!(v >= INT32_MIN)) return INT32_MIN;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

::Window tray_manager(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return None;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string name = fmt::format("_NET_SYSTEM_TRAY_S{}", screen);
  return XGetSelectionOwner(x, gdk_x11_get_xatom_by_name_for_display(display, name.c_str()));
}

// The foreground colour that a system tray publishes for its icons, else the theme's text colour,
// which panels of the same theme follow.
Rgb template_colour() {
  GdkDisplay* display = gdk_display_get_default();
  if (::Window manager = tray_manager(display); manager != None) {
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(x, manager, gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_COLORS"),
                                          0, 12, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (status == Success && type == XA_CARDINAL && format == 32 && count >= 3 && data != nullptr) {
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      Rgb colour{static_cast<uint8_t>((v[0] & 0xffff) >> 8), static_cast<uint8_t>((v[1] & 0xffff) >> 8),
                 static_cast<uint8_t>((v[2] & 0xffff) >> 8)};
      XFree(data);
      return colour;
    }
    if (data != nullptr) XFree(data);
  }
  // No container takes the label's floating reference: the owner does.
  auto probe = glib::adopt(GTK_WIDGET(g_object_ref_sink(gtk_label_new(""))));
  GtkStyleContext* style = gtk_widget_get_style_context(probe.get());
  GdkRGBA rgba{};
  gtk_style_context_get_color(style, GTK_STATE_FLAG_NORMAL, &rgba);
  auto channel = [](double c) { return static_cast<uint8_t>(std::lround(std::clamp(c, 0.0, 1.0) * 255)); };
  return Rgb{channel(rgba.red), channel(rgba.green), channel(rgba.blue)};
}

// The class (WM_CLASS) of an X window of ours, both of its parts `name`, as GTK gives a window
// whose class is set before it exists.
void set_class(guint32 xid, const std::string& name) {
  GdkDisplay* display = gdk_display_get_default();
  if (xid == 0 || display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  std::string res_name = name;
  std::string res_class = name;
  XClassHint hint{res_name.data(), res_class.data()};
  XSetClassHint(GDK_DISPLAY_XDISPLAY(display), xid, &hint);
}

glib::Owned<GdkPixbuf> icon_pixbuf(const TrayIconSpec& spec) {
  std::vector<uint8_t> pixels = spec.is_template ? tinted(spec.rgba, template_colour()) : spec.rgba;
  auto bytes = glib::adopt(g_bytes_new(pixels.data(), pixels.size()));
  return glib::adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(spec.width),
                                               static_cast<int>(spec.height), static_cast<int>(spec.width * 4)));
}

}  // namespace

TrayKind choose_tray(bool system_tray, bool status_notifier_host) {
  return !system_tray && status_notifier_host ? TrayKind::indicator : TrayKind::status_icon;
}

std::vector<uint8_t> tinted(std::span<const uint8_t> rgba, Rgb colour) {
  std::vector<uint8_t> out(rgba.begin(), rgba.end());
  for (size_t i = 0; i + 3 < out.size(); i += 4) {
    out[i] = colour.r;
    out[i + 1] = colour.g;
    out[i + 2] = colour.b;
  }
  return out;
}

bool system_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && tray_manager(display) != None;
}

bool status_notifier_host_present() {
  // A session bus that is there already; GLib would otherwise start one through X11.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const bool socket = runtime != nullptr && g_file_test(fmt::format("{}/bus", runtime).c_str(), G_FILE_TEST_EXISTS);
  if ((address == nullptr || *address == '\0') && !socket) return false;
  auto bus = glib::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return false;
  auto reply = glib::adopt(g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, nullptr));
  if (!reply) return false;
  GVariant* unpacked = nullptr;
  g_variant_get(reply.get(), "(v)", &unpacked);
  auto value = glib::adopt(unpacked);
  return value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
}

struct TraySignals {
  static gboolean press(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    static_cast<TrayIcon*>(self)->on_button(event->type, event->button, event->x_root, event->y_root, event->time);
    // Handled: the icon's own activate and popup-menu are not wanted, the menu is opened here.
    return TRUE;
  }
  static gboolean release(GtkStatusIcon*, GdkEventButton* event, gpointer self) {
    static_cast<TrayIcon*>(self)->on_button(event->type, event->button, event->x_root, event->y_root, event->time);
    return TRUE;
  }
  static void item(GtkMenuItem* item, gpointer self) {
    static_cast<TrayIcon*>(self)->on_item(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId)));
  }
};

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayIconSpec spec, const TrayOptions& options) {
  if (spec.width == 0 || spec.height == 0 || spec.rgba.size() != size_t{spec.width} * spec.height * 4) {
    return fail(fmt::format("tray icon: {} bytes are not a {}x{} RGBA image", spec.rgba.size(), spec.width, spec.height));
  }
  std::unique_ptr<TrayIcon> icon(new TrayIcon());
  icon->kind_ = options.kind ? *options.kind : choose_tray(system_tray_present(), status_notifier_host_present());

  GtkWidget* menu = gtk_menu_new();
  for (const MenuItem& entry : spec.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.label.c_str());
    if (!entry.separator) {
      g_object_set_data_full(G_OBJECT(item), kItemId, g_strdup(entry.id.c_str()), g_free);
      gtk_widget_set_sensitive(item, entry.enabled);
      g_signal_connect(item, "activate", G_CALLBACK(TraySignals::item), icon.get());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  icon->menu_ = GTK_WIDGET(g_object_ref_sink(menu));

  auto pixbuf = icon_pixbuf(spec);
  if (icon->kind_ == TrayKind::status_icon) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // Made visible, so its plug window is made and handed to the system tray at once.
    icon->status_ = gtk_status_icon_new_from_pixbuf(pixbuf.get());
    // Not `gtk_status_icon_set_name`: on a window that exists it hides it, destroys it and shows a
    // new one while the tray is still docking the first, so the tray embeds a window that is gone
    // and GDK thaws the new one's updates without a freeze (a Gdk-CRITICAL at every start). The
    // name is only the window's class, which is set here on the window itself.
    if (!options.identifier.empty()) set_class(gtk_status_icon_get_x11_window_id(icon->status_), options.identifier);
    gtk_status_icon_set_title(icon->status_, spec.tooltip.c_str());
    if (!spec.tooltip.empty()) gtk_status_icon_set_tooltip_text(icon->status_, spec.tooltip.c_str());
    gtk_status_icon_set_visible(icon->status_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(icon->status_, "button-press-event", G_CALLBACK(TraySignals::press), icon.get());
    g_signal_connect(icon->status_, "button-release-event", G_CALLBACK(TraySignals::release), icon.get());
  } else {
    // The host loads the icon by name from a folder, so the pixels go to a file of our own.
    std::error_code ec;
    std::filesystem::create_directories(options.icon_dir, ec);
    if (ec) return fail(fmt::format("tray icon: cannot create {}: {}", options.icon_dir.string(), ec.message()));
    ::chmod(options.icon_dir.c_str(), 0700);
    const std::string name = fmt::format("{}-tray", options.identifier.empty() ? "ordovane" : options.identifier);
    const std::filesystem::path file = options.icon_dir / (name + ".png");
    GError* raw = nullptr;
    const bool saved = gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", &raw, nullptr) != FALSE;
    auto error = glib::adopt(raw);
    if (!saved) {
      return fail(fmt::format("tray icon: cannot write {}: {}", file.string(), error ? error->message : "unknown error"));
    }
    AppIndicator* indicator = app_indicator_new_with_path(name.c_str(), name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                          options.icon_dir.c_str());
    app_indicator_set_title(indicator, spec.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(icon->menu_));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    icon->indicator_ = indicator;
  }
  icon->spec_ = std::move(spec);
  return icon;
}

TrayIcon::~TrayIcon() {
  if (status_ != nullptr) {
    g_signal_handlers_disconnect_by_data(status_, this);
    g_object_unref(status_);
  }
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

std::optional<PhysicalRect> TrayIcon::rect() const {
  if (status_ == nullptr) return std::nullopt;
  GdkScreen* screen = nullptr;
  GdkRectangle area{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const bool known = gtk_status_icon_get_geometry(status_, &screen, &area, nullptr) != FALSE;
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!known) return std::nullopt;
  const int scale = screen_scale(gdk_screen_get_display(screen), area.x, area.y);
  return PhysicalRect{PhysicalPosition{area.x * scale, area.y * scale},
                  PhysicalSize{static_cast<uint32_t>(std::max(0, area.width) * scale),
                               static_cast<uint32_t>(std::max(0, area.height) * scale)}};
}

void TrayIcon::on_button(int type, unsigned button, double x_root, double y_root, unsigned time) {
  TrayEvent e;
  switch (button) {
    case 1:
      e.button = MouseButton::left;
      break;
    case 2:
      e.button = MouseButton::middle;
      break;
    case 3:
      e.button = MouseButton::right;
      break;
    default:
      return;  // scroll wheels and extra buttons
  }
  switch (type) {
    case GDK_BUTTON_PRESS:
      e.kind = TrayEventKind::click;
      e.state = ButtonState::down;
      break;
    case GDK_2BUTTON_PRESS:
      e.kind = TrayEventKind::double_click;
      e.state = ButtonState::down;
      break;
    case GDK_BUTTON_RELEASE:
      e.kind = TrayEventKind::click;
      e.state = ButtonState::up;
      break;
    default:
      return;
  }
  const int scale = screen_scale(gdk_display_get_default(), static_cast<int>(x_root), static_cast<int>(y_root));
  e.pointer = PhysicalPosition{physical(x_root, scale), physical(y_root, scale)};
  if (auto r = rect()) e.rect = *r;
  if (spec_.on_event) guard::log_throws("tray event handler failed", [&] { spec_.on_event(e); });

  const bool opens_menu = e.kind == TrayEventKind::click && e.state == ButtonState::down &&
                          (e.button == MouseButton::right || (e.button == MouseButton::left && spec_.menu_on_left_click));
  if (opens_menu && !spec_.menu.empty()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, status_, button, time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

void TrayIcon::on_item(const char* id) {
  if (id == nullptr || !spec_.on_menu) return;
  const std::string chosen(id);
  guard::log_throws("tray menu handler failed", [&] { spec_.on_menu(chosen); });
}

}  // namespace ordovane::framework::gtk
