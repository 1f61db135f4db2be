#include "framework/core/capability.h"

#include <fmt/format.h>
#include <fnmatch.h>

#include <algorithm>
#include <functional>

#include "framework/core/invoke.h"

namespace ordovane::framework {
namespace {

// The framework's own data. A default set names what a page may do without asking for more: the
// window's default set only queries state (and the internal maximise toggle that a title-bar
// double click uses); nothing in it shows, hides, moves or closes a window.
const std::vector<PermissionManifest> kManifests = {
    {"core", {},
     {"core:app:default", "core:event:default", "core:image:default", "core:menu:default", "core:path:default",
      "core:resources:default", "core:tray:default", "core:webview:default", "core:window:default"}},
    {"core:app",
     {"version", "name", "framework_version", "identifier", "bundle_type", "default_window_icon", "register_listener",
      "remove_listener", "app_show", "app_hide", "set_app_theme", "set_dock_visibility", "fetch_data_store_identifiers",
      "remove_data_store"},
     {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
      "allow-default-window-icon", "allow-register-listener", "allow-remove-listener"}},
    {"core:event",
     {"listen", "unlisten", "emit", "emit_to"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"new", "from_bytes", "from_path", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"},
     {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at", "allow-items",
      "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu", "allow-set-as-window-menu",
      "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp", "allow-is-checked",
      "allow-set-checked", "allow-set-icon"}},
    {"core:path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname", "allow-extname",
      "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
      "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu", "allow-set-tooltip",
      "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path", "allow-set-icon-as-template",
      "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools", "create_webview",
      "create_webview_window", "webview_close", "webview_show", "webview_hide", "set_webview_size",
      "set_webview_position", "set_webview_focus", "set_webview_zoom", "clear_all_browsing_data", "reparent", "print"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"}},
    {"core:window",
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
      "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
      "is_skip_taskbar", "title", "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors",
      "cursor_position", "theme", "internal_toggle_maximize", "is_focusable",
      // Commands that change the window: none is in the default set.
      "create", "center", "request_user_attention", "set_resizable", "set_maximizable", "set_minimizable",
      "set_closable", "set_title", "maximize", "unmaximize", "minimize", "unminimize", "toggle_maximize", "show",
      "hide", "close", "destroy", "set_decorations", "set_shadow", "set_always_on_top", "set_always_on_bottom",
      "set_content_protected", "set_size", "set_min_size", "set_max_size", "set_position", "set_fullscreen",
      "set_focus", "set_focusable", "set_skip_taskbar", "set_cursor_grab", "set_cursor_visible", "set_cursor_icon",
      "set_cursor_position", "set_ignore_cursor_events", "start_dragging", "start_resize_dragging", "set_icon",
      "set_visible_on_all_workspaces", "set_theme", "set_enabled", "set_background_color", "set_badge_count"},
     {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
      "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
      "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable",
      "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-is-always-on-top", "allow-is-skip-taskbar",
      "allow-title", "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point",
      "allow-available-monitors", "allow-cursor-position", "allow-theme", "allow-internal-toggle-maximize",
      "allow-is-focusable"}},
    {"autostart", {"enable", "disable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"updater",
     {"check", "download", "install", "download_and_install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

std::string kebab(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

bool glob(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

std::span<const PermissionManifest> framework_manifests() { return kManifests; }

std::string wire_name(std::string_view ns, std::string_view command) {
  std::string_view module = ns;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("plugin:{}|{}", module, command);
}

Result<Authority> Authority::resolve(std::span<const PermissionManifest> manifests, const Capability& capability) {
  Authority out;
  out.capability_ = capability;
  auto manifest = [&](std::string_view ns) -> const PermissionManifest* {
    auto it = std::ranges::find(manifests, ns, &PermissionManifest::ns);
    return it == manifests.end() ? nullptr : &*it;
  };

  // A permission "ns:name"; sets may name other sets, so resolution recurses with a depth bound
  // against a set that names itself.
  std::function<Result<void>(std::string_view, int)> grant = [&](std::string_view permission, int depth) -> Result<void> {
    if (depth > 8) return fail(fmt::format("permission `{}` nests too deeply", permission));
    const auto colon = permission.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("permission `{}` names no namespace", permission));
    const std::string_view ns = permission.substr(0, colon);
    const std::string_view name = permission.substr(colon + 1);
    const PermissionManifest* m = manifest(ns);
    if (m == nullptr) {
      // "core:default" is the set of namespace "core"; "core:window" alone would be a namespace, not a set.
      return fail(fmt::format("permission `{}` names an unknown namespace", permission));
    }
    if (name == "default") {
      for (std::string_view member : m->default_set) {
        const std::string qualified = member.find(':') == std::string_view::npos ? fmt::format("{}:{}", ns, member)
                                                                                    : std::string(member);
        if (auto r = grant(qualified, depth + 1); !r) return r;
      }
      return {};
    }
    const bool allow = name.starts_with("allow-");
    if (!allow && !name.starts_with("deny-")) return fail(fmt::format("unknown permission `{}`", permission));
    const std::string_view command = name.substr(allow ? 6 : 5);
    auto it = std::ranges::find_if(m->commands, [&](std::string_view c) { return kebab(c) == command; });
    if (it == m->commands.end()) return fail(fmt::format("unknown permission `{}`", permission));
    (allow ? out.allowed_ : out.denied_).insert(wire_name(ns, *it));
    return {};
  };

  for (const auto& permission : capability.permissions) {
    if (auto r = grant(permission, 0); !r) return fail(r.error());
  }
  for (const auto& d : out.denied_) out.allowed_.erase(d);
  return out;
}

Result<void> Authority::check(std::string_view command, std::string_view window, std::string_view page_url) const {
  if (!std::ranges::any_of(capability_.windows, [&](const std::string& p) { return glob(p, window); })) {
    return fail(fmt::format("{} not allowed: window `{}` has no capability", command, window));
  }
  const bool local = is_embedded_page(page_url);
  const bool remote_ok = std::ranges::any_of(capability_.remote_urls, [&](const std::string& p) { return glob(p, page_url); });
  if (!(local ? capability_.local : remote_ok)) {
    return fail(fmt::format("{} not allowed: only the embedded page may call it", command));
  }
  if (denied_.contains(std::string(command))) return fail(fmt::format("{} denied by the capability", command));
  if (!allowed_.contains(std::string(command))) return fail(fmt::format("{} not allowed by the capability", command));
  return {};
}

}  // namespace ordovane::framework
