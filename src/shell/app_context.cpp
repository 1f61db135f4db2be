#include "shell/app_context.h"

#include <algorithm>
#include <cmath>

#include "common/base64.h"
#include "shell/app_settings.h"

namespace ordovane::app_context {
namespace {

// Coverage of a pixel by a shape whose signed distance (negative inside) is `d`, for a one-pixel
// soft edge.
double coverage(double d) { return std::clamp(0.5 - d, 0.0, 1.0); }

double rounded_square_distance(double x, double y, double size, double radius) {
  const double half = size / 2;
  const double qx = std::abs(x - half) - (half - radius);
  const double qy = std::abs(y - half) - (half - radius);
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

constexpr double kDiagonal = 0.70710678118654752;  // cos 45°

}  // namespace

framework::WindowConfig main_window() {
  framework::WindowConfig w;
  w.label = std::string(kMainWindow);
  w.url = "index.html";
  w.title = std::string(kProductName);
  w.width = kMainWindowWidth;
  w.height = kMainWindowHeight;
  w.center = false;  // the setup hook and the tray place it
  w.visible = false;
  w.decorations = false;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.focus = true;
  w.focusable = true;
  w.shadow = true;
  w.drag_drop = true;
  w.devtools = false;
  return w;
}

framework::Capability capability() {
  framework::Capability c;
  c.identifier = "default";
  c.windows = {std::string(kMainWindow)};
  c.local = true;
  c.permissions = {"core:default", "autostart:default", "process:default", "updater:default",
                   "core:window:allow-set-size"};
  return c;
}

framework::Icon default_window_icon() {
  framework::Icon icon;
  icon.width = kIconSize;
  icon.height = kIconSize;
  icon.rgba.resize(size_t{kIconSize} * kIconSize * 4);
  const double size = kIconSize;
  for (uint32_t y = 0; y < kIconSize; ++y) {
    for (uint32_t x = 0; x < kIconSize; ++x) {
      const double px = x + 0.5;
      const double py = y + 0.5;
      const double tile = coverage(rounded_square_distance(px, py, size, 112));
      // A white ring with a handle towards the lower right, over the accent green.
      const double r = std::hypot(px - 232, py - 232);
      const double ring = coverage(std::abs(r - 120) - 26);
      const double along = std::clamp((px - 232) * kDiagonal + (py - 232) * kDiagonal, 150.0, 290.0);
      const double handle = coverage(std::hypot(px - (232 + along * kDiagonal), py - (232 + along * kDiagonal)) - 30);
      const double mark = std::max(ring, handle);
      uint8_t* p = &icon.rgba[(size_t{y} * kIconSize + x) * 4];
      p[0] = static_cast<uint8_t>(std::lround(10 + (255 - 10) * mark));
      p[1] = static_cast<uint8_t>(std::lround(138 + (255 - 138) * mark));
      p[2] = static_cast<uint8_t>(std::lround(74 + (255 - 74) * mark));
      p[3] = static_cast<uint8_t>(std::lround(255 * tile));
    }
  }
  return icon;
}

framework::Context build() {
  framework::Context c;
  c.identity = {std::string(kProductName), std::string(kIdentifier)};
  c.package = {std::string(kPackageName), std::string(kVersion), std::string(kAuthors), std::string(kDescription)};
  c.windows = {main_window()};
  c.security = framework::SecuritySettings{};  // no content policy; the global page API on
  c.capability = capability();
  c.updater.endpoints = {std::string(settings::kUpdateEndpoint)};
  c.updater.pubkey = base64::encode(settings::kUpdaterPublicKeyFile);
  c.bundle.active = true;
  c.bundle.icons = {"icons/icon.icns", "icons/icon.ico", "icons/icon.png"};
  c.bundle.external_bins = {"bin/ordovane-helper", "bin/vistrel"};
  c.assets = framework::AssetStore(ui_assets());
  c.default_window_icon = default_window_icon();
  return c;
}

}  // namespace ordovane::app_context
