#include "platform/start_at_login.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "test_support.h"

namespace ordovane {
namespace {

using testing::TempDir;

platform::StartAtLoginSettings settings(const TempDir& dir, std::filesystem::path exe = "/opt/ordovane/ordovane-ai-desktop") {
  return {dir / "config", std::move(exe), "ordovane-ai-desktop", "Ordovane AI"};
}

std::filesystem::path entry(const TempDir& dir) { return dir / "config/autostart/ordovane-ai-desktop.desktop"; }

TEST(StartAtLogin, EnableWritesAnEntryThatDisableRemoves) {
  TempDir dir;
  auto s = platform::make_start_at_login(settings(dir));
  EXPECT_EQ(s->is_enabled(), false);
  ASSERT_TRUE(s->enable());
  EXPECT_EQ(s->is_enabled(), true);
  EXPECT_EQ(files::read_all(entry(dir)).value_or(""),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Ordovane AI\n"
            "Comment=Starts Ordovane AI at login\n"
            "Exec=\"/opt/ordovane/ordovane-ai-desktop\"\n"
            "Terminal=false\n"
            "StartupNotify=false\n");
  ASSERT_TRUE(s->enable());  // again: the same entry, no error
  EXPECT_EQ(s->is_enabled(), true);
  ASSERT_TRUE(s->disable());
  EXPECT_FALSE(std::filesystem::exists(entry(dir)));
  EXPECT_EQ(s->is_enabled(), false);
  EXPECT_TRUE(s->disable());  // nothing to remove is no failure
}

TEST(StartAtLogin, AHiddenEntryIsNotEnabled) {
  TempDir dir;
  auto s = platform::make_start_at_login(settings(dir));
  std::filesystem::create_directories(entry(dir).parent_path());
  const std::pair<std::string_view, bool> cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nHiddenFlag=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},  // another group's key
      {"", true},
  };
  for (const auto& [text, enabled] : cases) {
    testing::write_file(entry(dir), text);
    EXPECT_EQ(s->is_enabled(), enabled) << text;
  }
}

TEST(StartAtLogin, TheExecutablesPathIsQuotedAndEscaped) {
  TempDir dir;
  auto s = platform::make_start_at_login(settings(dir, "/opt/My \"App\" $HOME/a\\b/`x`/100%/ordovane-ai-desktop"));
  ASSERT_TRUE(s->enable());
  auto text = files::read_all(entry(dir));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Exec=\"/opt/My \\\"App\\\" \\$HOME/a\\\\\\\\b/\\`x\\`/100%%/ordovane-ai-desktop\"\n"), std::string::npos)
      << *text;

  // What cannot be written as one argument, or is not absolute, is refused and nothing is written.
  TempDir other;
  EXPECT_FALSE(platform::make_start_at_login(settings(other, "/opt/a\nb"))->enable());
  EXPECT_FALSE(platform::make_start_at_login(settings(other, "relative/ordovane-ai-desktop"))->enable());
  EXPECT_FALSE(std::filesystem::exists(other / "config/autostart"));
}

TEST(StartAtLogin, WithoutAConfigFolderEveryCallFailsWithAText) {
  auto s = platform::make_start_at_login({std::nullopt, "/opt/ordovane/ordovane-ai-desktop", "ordovane-ai-desktop", "Ordovane AI"});
  const std::string text = "start at login: no config folder (neither XDG_CONFIG_HOME nor HOME is set)";
  EXPECT_EQ(s->enable(), fail(text));
  EXPECT_EQ(s->disable(), fail(text));
  EXPECT_EQ(s->is_enabled().error(), text);
}

TEST(StartAtLogin, AFileWhereTheFolderShouldBeFailsWithAText) {
  TempDir dir;
  std::filesystem::create_directories(dir / "config");
  testing::write_file(dir / "config/autostart", "not a folder");
  auto s = platform::make_start_at_login(settings(dir));
  auto enabled = s->enable();
  ASSERT_FALSE(enabled);
  EXPECT_TRUE(enabled.error().starts_with("start at login: ")) << enabled.error();
  EXPECT_EQ(s->is_enabled(), false);
}

}  // namespace
}  // namespace ordovane
