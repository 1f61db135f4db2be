// The desktop shell's tray (the framework's GTK tray icon is framework/gtk/tray.h): the menu-bar
// side of the program, that is the setup hook (menu-bar only, the tray icon with its menu, the
// popover's first showing, the self-update task), the tray menu's and the tray icon's handlers and
// the window-event handler of the popover "main". They keep no state: whether the popover is shown
// is asked of the window each time.
//
// The click's placement keeps the popover's x off the left edge only; a window the person cannot
// reach is plainly wrong, so the popover also stays inside its screen's work area on the right and
// at the bottom, placed under the icon or grown by the page's fit (`keep_on_screen`).
//
// Threads: everything here runs on the main thread, where the framework calls it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/core/app.h"
#include "framework/core/ports.h"

namespace ordovane::shell {

inline constexpr std::string_view kPopoverLabel = "main";
inline constexpr std::string_view kShowWidgetId = "show_widget";
inline constexpr std::string_view kOpenSettingsId = "open_settings";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kOpenSettingsEvent = "open-settings";
inline constexpr std::string_view kTrayTooltip = "Ordovane AI";

// The popover's place under the icon, in physical pixels. The Part's left margin is kept from
// the work area's right and bottom edges too.
inline constexpr double kPopoverLeftMargin = 8;
inline constexpr double kPopoverVerticalOffset = 28;
inline constexpr double kPopoverCentring = 0.5;

inline constexpr uint32_t kTrayIconSize = 36;
inline constexpr size_t kTrayIconBytes = size_t{kTrayIconSize} * kTrayIconSize * 4;

// The tray icon: black pixels, the shape (a magnifying glass around a small four-pointed mark) in
// the alpha channel alone, anti-aliased, with a clear border of 2 pixels. Drawn in code, so no
// image file is read.
const std::vector<uint8_t>& tray_icon_rgba();

// "ウィジェットを開く", "設定を開く", a separator, "Ordovane AI を終了".
std::vector<framework::MenuItem> tray_menu();

// Where a left click puts the popover: x = max(icon left − 0.5 × outer width, 8), y = icon top + 28,
// each truncated toward zero and clamped to 32 bits (not a number gives 0 for y; x keeps the margin).
framework::PhysicalPosition popover_position(double icon_left, double icon_top, double outer_width);

// Where a window of `size` whose top-left corner is `position` goes to stay inside `area` (its
// screen's work area): no further right or down than leaves the margin to the area's right and
// bottom edges, then no further left than the margin from its left edge and not above its top (a
// window too wide or too tall for the area keeps its left or top edge inside it). A window that
// fits stays where it is.
framework::PhysicalPosition keep_on_screen(framework::PhysicalPosition position, framework::PhysicalSize size,
                                           framework::PhysicalRect area);

// What the handlers act on beside the application.
struct TrayDeps {
  // Whether the agent has a device connection (`agent::Agent::is_connected`).
  std::function<bool()> device_connected;
  // Stops the capture program and waits for its readers (`trace_recorder::TraceRecorder::stop`);
  // its result is not looked at.
  std::function<Result<bool>()> stop_recorder;
  // Starts the self-update task; `run_auto_update` unless given.
  std::function<Result<void>(framework::App&)> start_updates;
};

// The setup hook's steps, in order: menu-bar only, the tray icon with its menu and handlers (the
// first failure ends the hook), the popover centred, shown and focused, the self-update task.
Result<void> setup(framework::App& app, const TrayDeps& deps);
framework::SetupHook setup_hook(TrayDeps deps);

// The tray menu: "show_widget" shows and focuses the popover where it is; "open_settings" does the
// same and tells the page "open-settings"; "quit" stops the recorder, then asks for exit code 0.
void on_menu_event(framework::App& app, std::string_view id, const TrayDeps& deps);

// The tray icon: the release of the left button alone hides a shown popover where it is, or places
// a hidden one under the icon (when its outer size can be read), kept on the icon's screen when
// that screen's work area is known, and shows and focuses it.
void on_tray_event(framework::App& app, const framework::TrayEvent& event);

// A close request hides the window instead; losing the focus hides it while a device is connected;
// a new size (the page fits the window's height to its content) that takes it past its screen's
// work area moves it back inside.
void on_window_event(framework::Window& window, framework::WindowEvent& event, const std::function<bool()>& device_connected);
framework::WindowEventHandler window_event_handler(std::function<bool()> device_connected);

}  // namespace ordovane::shell
