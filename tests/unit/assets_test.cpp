#include "framework/core/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace ordovane::test_assets {
framework::AssetTable fixture_assets();
}  // namespace ordovane::test_assets

namespace ordovane {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(ORDOVANE_TEST_FIXTURES) / "assets" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Assets, TheTableHoldsEveryFileButHiddenOnesSortedAndDecompressesEachHit) {
  framework::AssetStore store(test_assets::fixture_assets());
  std::vector<std::string> paths;
  for (const auto& e : store.entries()) paths.emplace_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a b.html", "/about.html", "/app/style.css", "/docs/index.html",
                                             "/index.html", "/logo.png"}));
  for (const auto& path : paths) EXPECT_EQ(store.get(path), fixture(path.substr(1))) << path;
  // Exact paths only: no leading-slash repair, no case folding.
  EXPECT_EQ(store.get("index.html"), std::nullopt);
  EXPECT_EQ(store.get("/INDEX.html"), std::nullopt);
  EXPECT_EQ(store.get("/.hidden"), std::nullopt);
}

TEST(Assets, DataThatFailsToDecompressIsNoEntry) {
  static const unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  const framework::AssetEntry entries[] = {{"/index.html", garbage, sizeof garbage, 100}};
  framework::AssetStore store(entries);
  EXPECT_TRUE(store.contains("/index.html"));
  EXPECT_EQ(store.get("/index.html"), std::nullopt);
  EXPECT_EQ(framework::serve(store, "/"), std::nullopt);
}

TEST(Assets, RequestsFallBackToThePage) {
  framework::AssetStore store(test_assets::fixture_assets());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/logo.png", "/logo.png"},
      {"/logo.png/", "/logo.png"},          // one trailing slash dropped
      {"/about", "/about.html"},            // then ".html"
      {"/docs", "/docs/index.html"},        // then "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/a%20b.html", "/a b.html"},         // percent-decoded
      {"/a%20b", "/a b.html"},
      {"/%61pp/style.css", "/app/style.css"},
      {"/bad%zzescape", "/index.html"},     // a broken escape stays as it is, and misses
      {"/nothing/here", "/index.html"},     // every miss gets the page
      {"/logo.png//", "/index.html"},       // only one slash is dropped
      {"/../index.html", "/index.html"},
      {"/.hidden", "/index.html"},
  };
  for (const auto& [request, served] : cases) {
    auto answer = framework::serve(store, request);
    ASSERT_TRUE(answer) << request;
    EXPECT_EQ(answer->path, served) << request;
    EXPECT_EQ(answer->bytes, fixture(std::string(served.substr(1)))) << request;
  }
  EXPECT_EQ(framework::serve(store, "/logo.png")->mime_type, "image/png");
  EXPECT_EQ(framework::serve(store, "/about")->mime_type, "text/html");
  EXPECT_EQ(framework::serve(framework::AssetStore(), "/"), std::nullopt);
}

TEST(Assets, ContentTypesByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},   {"/a/b.JS", "text/javascript"}, {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},    {"/f.woff2", "font/woff2"},     {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(framework::mime_type(path), type) << path;
}

}  // namespace
}  // namespace ordovane
