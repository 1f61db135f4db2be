#include "framework/core/capability.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "shell/app_context.h"

namespace ordovane {
namespace {

using framework::Authority;
using framework::Capability;

std::map<std::string, int> per_module(const std::set<std::string>& allowed) {
  std::map<std::string, int> out;
  for (const auto& name : allowed) out[name.substr(7, name.find('|') - 7)]++;  // "plugin:" … "|"
  return out;
}

TEST(Capability, TheApplicationsCapabilityResolvesToTheGrantedCommands) {
  auto a = Authority::resolve(framework::framework_manifests(), app_context::capability());
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->allowed().size(), 102u);
  EXPECT_EQ(per_module(a->allowed()), (std::map<std::string, int>{{"app", 8},
                                                                  {"event", 4},
                                                                  {"image", 5},
                                                                  {"menu", 22},
                                                                  {"path", 8},
                                                                  {"resources", 1},
                                                                  {"tray", 12},
                                                                  {"webview", 4},
                                                                  {"window", 29},
                                                                  {"autostart", 3},
                                                                  {"process", 2},
                                                                  {"updater", 4}}));
  for (std::string_view granted : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                                   "plugin:window|set_size", "plugin:window|internal_toggle_maximize",
                                   "plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled",
                                   "plugin:process|exit", "plugin:process|restart", "plugin:updater|check",
                                   "plugin:updater|download", "plugin:updater|install",
                                   "plugin:updater|download_and_install", "plugin:resources|close"}) {
    EXPECT_TRUE(a->allowed().contains(std::string(granted))) << granted;
    EXPECT_TRUE(a->check(granted, "main", "ordovane://localhost/index.html")) << granted;
  }
  // No window command that changes the window, besides set-size and the maximise toggle.
  for (std::string_view refused : {"plugin:window|show", "plugin:window|hide", "plugin:window|close",
                                   "plugin:window|set_position", "plugin:window|set_focus", "plugin:window|destroy",
                                   "plugin:window|minimize", "plugin:window|set_always_on_top", "plugin:app|app_hide",
                                   "plugin:app|app_show", "plugin:webview|create_webview"}) {
    EXPECT_FALSE(a->allowed().contains(std::string(refused))) << refused;
    EXPECT_EQ(a->check(refused, "main", "ordovane://localhost/"), fail(fmt::format("{} not allowed by the capability", refused)));
  }
  // Bound to window "main" and to the embedded page.
  EXPECT_FALSE(a->check("plugin:app|version", "main2", "ordovane://localhost/"));
  EXPECT_FALSE(a->check("plugin:app|version", "", "ordovane://localhost/"));
  EXPECT_FALSE(a->check("plugin:app|version", "main", "https://api.kestova.cloud/"));
}

TEST(Capability, PatternsRemotePagesDenialsAndUnknownPermissions) {
  const auto manifests = framework::framework_manifests();
  Capability c{"c", {"pop*"}, false, {"https://*.example.com/*"},
               {"core:app:default", "core:app:deny-name", "updater:allow-check"}};
  auto a = Authority::resolve(manifests, c);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->check("plugin:app|version", "popover", "https://app.example.com/page"));
  EXPECT_EQ(a->check("plugin:app|name", "popover", "https://app.example.com/page"),
            fail("plugin:app|name denied by the capability"));
  EXPECT_TRUE(a->check("plugin:updater|check", "popover", "https://app.example.com/x"));
  EXPECT_FALSE(a->check("plugin:updater|install", "popover", "https://app.example.com/x"));
  // This capability leaves out local content.
  EXPECT_FALSE(a->check("plugin:app|version", "popover", "ordovane://localhost/"));

  for (std::string bad : {"core:nothing:default", "core:app:allow-nothing", "core:app:grant-version", "default",
                          "autostart:allow-is_enabled"}) {
    Capability broken{"b", {"main"}, true, {}, {bad}};
    EXPECT_FALSE(Authority::resolve(manifests, broken)) << bad;
  }
}

TEST(Capability, WireNames) {
  EXPECT_EQ(framework::wire_name("core:window", "set_size"), "plugin:window|set_size");
  EXPECT_EQ(framework::wire_name("autostart", "is_enabled"), "plugin:autostart|is_enabled");
}

}  // namespace
}  // namespace ordovane
