#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/base64.h"
#include "common/files.h"
#include "common/version.h"
#include "fakes/fake_backend.h"
#include "framework/core/minisign.h"
#include "framework/core/plugins.h"

namespace ordovane {
namespace {

TEST(AppContext, OneVersionEverywhere) {
  const auto context = app_context::build();
  EXPECT_EQ(ordovane::kVersion, "0.1.31");
  EXPECT_EQ(app_context::kVersion, ordovane::kVersion);
  EXPECT_EQ(context.package.version, ordovane::kVersion);

  // What the page's version query and the updater are told.
  auto backend = std::make_shared<fakes::FakeBackend>();
  framework::Builder builder;
  builder.plugin(std::make_unique<framework::UpdaterPlugin>()).executable("/opt/ordovane/ordovane-ai-desktop");
  auto app = framework::App::build(std::move(builder), context, backend);
  ASSERT_TRUE(app) << app.error();
  EXPECT_EQ((*app)->version(), "0.1.31");
  auto version = fakes::page_invoke(**app, "plugin:app|version");
  ASSERT_TRUE(version->answer && *version->answer);
  EXPECT_EQ((*version->answer)->text, "\"0.1.31\"");
  auto updater = framework::obtain_updater(**app);
  ASSERT_TRUE(updater) << updater.error();
  EXPECT_EQ(updater->config().current_version, "0.1.31");
  EXPECT_EQ(updater->config().install_dir, "/opt/ordovane");
  EXPECT_EQ(updater->config().executables, (std::vector<std::string>{"ordovane-ai-desktop", "ordovane-helper", "vistrel"}));
  EXPECT_EQ(updater->config().endpoints, context.updater.endpoints);
}

TEST(AppContext, IdentityPackageAndPlugInSettings) {
  const auto c = app_context::build();
  EXPECT_EQ(c.identity.product_name, "Ordovane AI");
  EXPECT_EQ(c.identity.identifier, "cloud.kestova.ordovane-ai.desktop");
  EXPECT_EQ(app_context::kKeychainService, "cloud.kestova.ordovane-ai.desktop");
  EXPECT_EQ(c.package.name, "ordovane-ai-desktop");
  EXPECT_EQ(c.package.authors, "KESTOVA");
  EXPECT_EQ(c.package.description, "Ordovane AI desktop tool");
  EXPECT_FALSE(c.security.content_security_policy);
  EXPECT_TRUE(c.security.global_page_api);
  EXPECT_FALSE(c.security.asset_protocol);
  ASSERT_EQ(c.windows.size(), 1u);
  EXPECT_EQ(c.windows[0].label, "main");

  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://")) << c.updater.endpoints[0];
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/desktop/latest/latest.json")) << c.updater.endpoints[0];
  // The key file, whole, in base64: 152 characters, the committed public key, usable.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(base64::decode(c.updater.pubkey), files::read_all(std::filesystem::path(ORDOVANE_SOURCE_DIR) / "app/updater.pub").value());
  EXPECT_TRUE(framework::minisign::parse_public_key(c.updater.pubkey));

  EXPECT_EQ(c.bundle.external_bins, (std::vector<std::string>{"bin/ordovane-helper", "bin/vistrel"}));
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/icon.icns", "icons/icon.ico", "icons/icon.png"}));
}

TEST(AppContext, TheDefaultWindowIconIsRawRgbaWithTransparentCorners) {
  const auto icon = app_context::default_window_icon();
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  ASSERT_EQ(icon.rgba.size(), 1048576u);
  auto alpha = [&](uint32_t x, uint32_t y) { return icon.rgba[(size_t{y} * 512 + x) * 4 + 3]; };
  for (auto [x, y] : {std::pair{0u, 0u}, {511u, 0u}, {0u, 511u}, {511u, 511u}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(256, 256), 255);
  EXPECT_EQ(alpha(256, 2), 255);  // the edges are filled, only the corners are rounded off
}

TEST(AppContext, TheEmbeddedPageIsWhatUiHolds) {
  const auto c = app_context::build();
  const std::filesystem::path ui = std::filesystem::path(ORDOVANE_SOURCE_DIR) / "ui";
  size_t files_in_ui = 0;
  if (std::filesystem::is_directory(ui)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with('.')) continue;
      ++files_in_ui;
      const std::string path = "/" + std::filesystem::relative(e.path(), ui).generic_string();
      EXPECT_EQ(c.assets.get(path), files::read_all(e.path()).value()) << path;
    }
  }
  EXPECT_EQ(c.assets.entries().size(), files_in_ui);
}

}  // namespace
}  // namespace ordovane
