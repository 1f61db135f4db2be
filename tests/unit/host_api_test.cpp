#include "framework/core/host_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "fakes/fake_backend.h"
#include "shell/app_context.h"

namespace ordovane {
namespace {

TEST(HostApi, TheInjectedScriptIsTheEmbeddedSourceWithItsTransportBound) {
  const auto source = files::read_all(std::filesystem::path(ORDOVANE_SOURCE_DIR) / "src/framework/core/page/host_api.js");
  ASSERT_TRUE(source);
  EXPECT_EQ(framework::host_api_source(), *source);
  const std::string transport = "(m) => window.webkit.messageHandlers.ordovane.postMessage(m)";
  EXPECT_EQ(framework::host_api_script(transport), "globalThis.__ordovaneTransport = (" + transport + ");\n" + *source);

  // The application injects it only while the configuration turns the global page API on.
  auto context = app_context::build();
  auto backend = std::make_shared<fakes::FakeBackend>();
  framework::Builder on;
  on.executable("/opt/x/ordovane-ai-desktop");
  auto app = framework::App::build(std::move(on), context, backend);
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->page_script(transport), framework::host_api_script(transport));
  context.security.global_page_api = false;
  framework::Builder off;
  off.executable("/opt/x/ordovane-ai-desktop");
  auto bare = framework::App::build(std::move(off), context, backend);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->page_script(transport), "");
}

}  // namespace
}  // namespace ordovane
