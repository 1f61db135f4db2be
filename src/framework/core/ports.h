// The display side that the framework core drives, as ports the GTK layer implements: the main
// loop, windows with their web views, the tray icon and the application's activation policy. Unit
// tests implement them with fakes, so the core runs without a display.
//
// Threads: `MainLoop::post` and `MainLoop::on_main_thread` from any thread; everything else only
// on the main thread, where the loop runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/core/context.h"

namespace ordovane::framework {

class App;

class MainLoop {
 public:
  virtual ~MainLoop() = default;
  // Runs `work` on the main thread, in the order posted. Work posted after the loop ended is
  // dropped.
  virtual void post(std::function<void()> work) = 0;
  virtual bool on_main_thread() const = 0;
  // Runs the loop until `quit`.
  virtual void run() = 0;
  virtual void quit() = 0;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};
// Screen coordinates: origin at the top left of the main screen, y growing downwards.
struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

struct PhysicalRect {
  PhysicalPosition position;  // top-left corner
  PhysicalSize size;
};

// One window with its web view. Operations asked on the main thread take effect at once.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> center() = 0;
  virtual Result<bool> is_visible() const = 0;
  // The whole window, frame included, in physical pixels.
  virtual Result<PhysicalSize> outer_size() const = 0;
  // Where the whole window's top-left corner is.
  virtual Result<PhysicalPosition> outer_position() const = 0;
  // The work area (the screen less what panels keep for themselves) of the screen that holds
  // `point`, or of the screen nearest to it.
  virtual Result<PhysicalRect> work_area(PhysicalPosition point) const = 0;
  virtual Result<void> set_position(PhysicalPosition position) = 0;
  // The inner size in logical pixels; works on a window the user may not resize.
  virtual Result<void> set_size(LogicalSize size) = 0;
  virtual Result<double> scale_factor() const = 0;
  // Runs a script in the window's page (how events reach the page's listeners).
  virtual void run_script(std::string script) = 0;
};

enum class ActivationPolicy { regular, accessory };

struct MenuItem {
  std::string id;  // what the menu handler is told; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuItem entry(std::string id, std::string label, bool enabled = true) {
    return MenuItem{std::move(id), std::move(label), enabled, false};
  }
  static MenuItem make_separator() { return MenuItem{{}, {}, true, true}; }
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };
enum class TrayEventKind { click, double_click, enter, move, leave };

struct TrayEvent {
  TrayEventKind kind = TrayEventKind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  PhysicalPosition pointer;
  PhysicalRect rect;  // the icon's
};

struct TrayIconSpec {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes a pixel
  bool is_template = false;   // drawn in the menu bar's own foreground colour
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = true;
  // Called on the main thread; the icon keeps them until the program ends.
  std::function<void(std::string_view id)> on_menu;
  std::function<void(const TrayEvent&)> on_event;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::shared_ptr<MainLoop> loop() = 0;
  // Creates one window of the configuration with its web view, which calls `app.invoke` for the
  // page's messages and `app.window_event` for the window's events.
  virtual Result<std::shared_ptr<Window>> create_window(const WindowConfig& config, App& app) = 0;
  // The icon stays with its menu and handlers until the program ends.
  virtual Result<void> create_tray(TrayIconSpec spec) = 0;
  virtual Result<void> set_activation_policy(ActivationPolicy policy) = 0;
};

}  // namespace ordovane::framework
