#include "shell/tray.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "shell/updater.h"

namespace ordovane::shell {
namespace {

using framework::App;
using framework::PhysicalPosition;

constexpr uint32_t kBorder = 2;

double segment_distance(double x, double y, double ax, double ay, double bx, double by) {
  const double dx = bx - ax;
  const double dy = by - ay;
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// The glass: a ring, a handle towards the lower right and a four-pointed mark inside.
bool in_shape(double x, double y) {
  constexpr double cx = 14.5;
  constexpr double cy = 14.5;
  const double r = std::hypot(x - cx, y - cy);
  if (std::abs(r - 9.0) <= 1.6) return true;
  if (segment_distance(x, y, 21.8, 21.8, 30.5, 30.5) <= 1.9) return true;
  return std::sqrt(std::abs(x - cx)) + std::sqrt(std::abs(y - cy)) <= 2.3;
}

std::vector<uint8_t> draw_icon() {
  constexpr int kSamples = 4;  // per axis, for the anti-aliased edge
  std::vector<uint8_t> rgba(kTrayIconBytes, 0);
  for (uint32_t py = kBorder; py < kTrayIconSize - kBorder; ++py) {
    for (uint32_t px = kBorder; px < kTrayIconSize - kBorder; ++px) {
      int covered = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          if (in_shape(px + (sx + 0.5) / kSamples, py + (sy + 0.5) / kSamples)) ++covered;
        }
      }
      rgba[(size_t{py} * kTrayIconSize + px) * 4 + 3] =
          static_cast<uint8_t>((covered * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
    }
  }
  return rgba;
}

int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::trunc(v));
}

void show_and_focus(framework::Window& window) {
  (void)window.show();
  (void)window.set_focus();
}

// After a resize: the page grows the window from its top edge down, so a window placed where the
// shorter one fitted may now end below the screen.
void keep_window_on_screen(framework::Window& window) {
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!position || !size) return;
  auto area = window.work_area(*position);
  if (!area) return;
  const PhysicalPosition at = keep_on_screen(*position, *size, *area);
  if (at.x != position->x || at.y != position->y) (void)window.set_position(at);
}

}  // namespace

const std::vector<uint8_t>& tray_icon_rgba() {
  static const std::vector<uint8_t> pixels = draw_icon();
  return pixels;
}

std::vector<framework::MenuItem> tray_menu() {
  return {
      framework::MenuItem::entry(std::string(kShowWidgetId), "ウィジェットを開く"),
      framework::MenuItem::entry(std::string(kOpenSettingsId), "設定を開く"),
      framework::MenuItem::make_separator(),
      framework::MenuItem::entry(std::string(kQuitId), "Ordovane AI を終了"),
  };
}

PhysicalPosition popover_position(double icon_left, double icon_top, double outer_width) {
  // fmax keeps the margin when the centred value is not a number.
  const double x = std::fmax(icon_left - kPopoverCentring * outer_width, kPopoverLeftMargin);
  const double y = icon_top + kPopoverVerticalOffset;
  return PhysicalPosition{to_i32(x), to_i32(y)};
}

PhysicalPosition keep_on_screen(PhysicalPosition position, framework::PhysicalSize size, framework::PhysicalRect area) {
  const auto margin = static_cast<int64_t>(kPopoverLeftMargin);
  const int64_t left = area.position.x;
  const int64_t top = area.position.y;
  const int64_t right = left + area.size.width;
  const int64_t bottom = top + area.size.height;
  const int64_t x = std::max(std::min<int64_t>(position.x, right - margin - size.width), left + margin);
  const int64_t y = std::max(std::min<int64_t>(position.y, bottom - margin - size.height), top);
  return PhysicalPosition{to_i32(static_cast<double>(x)), to_i32(static_cast<double>(y))};
}

Result<void> setup(App& app, const TrayDeps& deps) {
  (void)app.set_activation_policy(framework::ActivationPolicy::accessory);

  framework::TrayIconSpec spec;
  spec.width = kTrayIconSize;
  spec.height = kTrayIconSize;
  spec.rgba = tray_icon_rgba();
  spec.is_template = true;
  spec.tooltip = std::string(kTrayTooltip);
  spec.menu = tray_menu();
  spec.menu_on_left_click = false;
  // The icon outlives this hook and is kept by the backend, which the application owns: the
  // handlers hold the application weakly.
  std::weak_ptr<App> weak = app.weak_from_this();
  spec.on_menu = [weak, deps](std::string_view id) {
    if (auto a = weak.lock()) on_menu_event(*a, id, deps);
  };
  spec.on_event = [weak](const framework::TrayEvent& event) {
    if (auto a = weak.lock()) on_tray_event(*a, event);
  };
  if (auto made = app.create_tray(std::move(spec)); !made) return made;

  if (auto window = app.window(kPopoverLabel)) {
    (void)window->center();
    show_and_focus(*window);
  }
  return deps.start_updates ? deps.start_updates(app) : run_auto_update(app);
}

framework::SetupHook setup_hook(TrayDeps deps) {
  return [deps = std::move(deps)](App& app) { return setup(app, deps); };
}

void on_menu_event(App& app, std::string_view id, const TrayDeps& deps) {
  if (id == kShowWidgetId) {
    if (auto window = app.window(kPopoverLabel)) show_and_focus(*window);
  } else if (id == kOpenSettingsId) {
    if (auto window = app.window(kPopoverLabel)) {
      show_and_focus(*window);
      app.emit(std::string(kOpenSettingsEvent), json::Value(nullptr));
    }
  } else if (id == kQuitId) {
    // The exit handling stops the recorder again; stopping first here lets the capture program end
    // before the exit is even asked for. A failed stop does not keep the person from quitting.
    if (deps.stop_recorder) (void)deps.stop_recorder();
    app.request_exit(0);
  }
}

void on_tray_event(App& app, const framework::TrayEvent& event) {
  if (event.kind != framework::TrayEventKind::click || event.button != framework::MouseButton::left ||
      event.state != framework::ButtonState::up) {
    return;
  }
  auto window = app.window(kPopoverLabel);
  if (!window) return;
  // An unanswered question counts as hidden, so the click shows the window.
  if (auto visible = window->is_visible(); visible && *visible) {
    (void)window->hide();
    return;
  }
  if (auto size = window->outer_size()) {
    PhysicalPosition at = popover_position(static_cast<double>(event.rect.position.x),
                                           static_cast<double>(event.rect.position.y), static_cast<double>(size->width));
    if (auto area = window->work_area(event.rect.position)) at = keep_on_screen(at, *size, *area);
    (void)window->set_position(at);
  }
  show_and_focus(*window);
}


void on_window_event(framework::Window& window, framework::WindowEvent& event, const std::function<bool()>& device_connected) {
  switch (event.kind()) {
    case framework::WindowEventKind::close_requested:
      event.prevent_close();
      (void)window.hide();
      return;
    case framework::WindowEventKind::unfocused:
      if (device_connected && device_connected()) (void)window.hide();
      return;
    case framework::WindowEventKind::resized:
      keep_window_on_screen(window);
      return;
    default:
      return;
  }
}

framework::WindowEventHandler window_event_handler(std::function<bool()> device_connected) {
  return [connected = std::move(device_connected)](framework::Window& window, framework::WindowEvent& event) {
    on_window_event(window, event, connected);
  };
}

}  // namespace ordovane::shell
