// The application context: everything the framework is told about the application at build time
// (identity, package, windows, security, the page's capability, plug-in settings, bundle contents,
// embedded assets, the default window icon). The shell's `app_context` fills it once before the
// event loop runs; it is read-only afterwards, so any thread may read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/assets.h"
#include "framework/core/capability.h"

namespace ordovane::framework {

struct Identity {
  std::string product_name;  // application name, window title default, package information name
  std::string identifier;    // reverse-domain application identifier
};

struct PackageInfo {
  std::string name;  // also the executable's name
  std::string version;
  std::string authors;
  std::string description;
};

// One window the framework creates at start-up. Sizes are logical pixels.
struct WindowConfig {
  std::string label;
  std::string url;  // a path of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool focus = true;
  bool focusable = true;
  bool shadow = true;
  bool transparent = false;
  bool fullscreen = false;
  bool maximized = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop = true;  // files dropped on the window reach the framework's handler
  bool devtools = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool scripts = true;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none: no policy added to the page
  bool global_page_api = true;                          // inject `window.ordovaneHost`
  bool freeze_prototype = false;
  bool asset_protocol = false;  // local files served to the page
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // The text of a minisign public-key file, base64-encoded whole.
  std::string pubkey;
};

struct Icon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // rows from the top, 4 bytes a pixel
};

struct BundleSettings {
  bool active = true;
  std::vector<std::string> icons;
  // Programs the bundle carries next to the main executable ("bin/vistrel").
  std::vector<std::string> external_bins;
};

struct Context {
  Identity identity;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  SecuritySettings security;
  Capability capability;
  UpdaterSettings updater;
  BundleSettings bundle;
  AssetStore assets;
  Icon default_window_icon;
};

}  // namespace ordovane::framework
