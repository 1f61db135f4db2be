#include "framework/gtk/navigation.h"

#include <glib.h>

#include <string>

#include "framework/core/invoke.h"
#include "platform/linux/glib_owner.h"

namespace ordovane::framework::gtk {

bool is_outside_address(std::string_view url) {
  const std::string text(url);
  auto parsed = platform::glib::adopt(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  GUri* uri = parsed.get();
  if (uri == nullptr) return false;
  const std::string_view scheme = g_uri_get_scheme(uri) != nullptr ? g_uri_get_scheme(uri) : "";
  const char* host = g_uri_get_host(uri);
  // GLib gives the scheme lower-cased.
  return (scheme == "http" || scheme == "https") && host != nullptr && *host != '\0' && g_uri_get_userinfo(uri) == nullptr;
}

NavigationVerdict judge_navigation(const NavigationRequest& request) {
  if (!request.new_window) {
    if (!request.program_load.empty() && request.url == request.program_load) return NavigationVerdict::allow;
    if (is_embedded_page(request.url)) return NavigationVerdict::allow;
  }
  // A second window of the page, or any page but ours, never opens inside the program.
  if (request.user_initiated && is_outside_address(request.url)) return NavigationVerdict::open_outside;
  return NavigationVerdict::refuse;
}

}  // namespace ordovane::framework::gtk
