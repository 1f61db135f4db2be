// The framework's GTK tray icon (what the program does with it is shell/tray.h).
// The tray icon with its menu. On an X11 desktop with a system tray (XEmbed) it is a status icon
// that reports the left and right button's presses and releases, double clicks and where the icon
// is; its menu opens on a right click (and on a left one when asked). Where only a status-notifier
// host shows icons, it is an application indicator: an icon and its menu, opened by the host on
// any click, with no clicks reported and no rectangle known.
//
// Lengths and positions are physical pixels of the screen. Main thread only; the icon lives until
// the program ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/core/ports.h"

typedef struct _GtkStatusIcon GtkStatusIcon;
typedef struct _GtkWidget GtkWidget;

namespace ordovane::framework::gtk {

enum class TrayKind { status_icon, indicator };

// The status icon wherever a system tray could take it, even when none runs yet (it appears once
// one starts); the indicator only when no system tray but a status-notifier host is there.
TrayKind choose_tray(bool system_tray, bool status_notifier_host);

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
};
// A template image drawn in `colour`: every pixel takes the colour, keeping its own alpha.
std::vector<uint8_t> tinted(std::span<const uint8_t> rgba, Rgb colour);

struct TrayOptions {
  std::string identifier;           // the indicator's id and the icon's file name
  std::filesystem::path icon_dir;   // where the indicator's icon file goes (owner-only)
  std::optional<TrayKind> kind;     // none: `choose_tray` over what the desktop offers
};

class TrayIcon {
 public:
  static Result<std::unique_ptr<TrayIcon>> create(TrayIconSpec spec, const TrayOptions& options);
  ~TrayIcon();
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  TrayKind kind() const { return kind_; }
  // Where the status icon is; nothing while no system tray holds it, and always for an indicator.
  std::optional<PhysicalRect> rect() const;
  // The menu as built (for tests: whether it is open, its items).
  GtkWidget* menu() const { return menu_; }

 private:
  TrayIcon() = default;
  friend struct TraySignals;
  void on_button(int type, unsigned button, double x_root, double y_root, unsigned time);
  void on_item(const char* id);

  TrayKind kind_ = TrayKind::status_icon;
  TrayIconSpec spec_;
  GtkWidget* menu_ = nullptr;
  GtkStatusIcon* status_ = nullptr;
  void* indicator_ = nullptr;  // AppIndicator
};

// Whether an X11 system tray is there now: the tray selection of the default screen has an owner.
bool system_tray_present();
// Whether a status-notifier host has registered with the watcher on the session bus. False without
// a session bus; never starts one.
bool status_notifier_host_present();

}  // namespace ordovane::framework::gtk
