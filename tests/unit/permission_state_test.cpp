#include "common/permission_state.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.h"
#include "test_support.h"

namespace ordovane {
namespace {

namespace ps = permission_state;
using ps::Permission;
using ps::State;
using ps::States;
using testing::TempDir;
using testing::write_file;

constexpr auto kGranted = State::granted;
constexpr auto kDenied = State::denied;
constexpr auto kUndetermined = State::undetermined;

TEST(PermissionStatePath, XdgConfigHomeThenHome) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/x/conf", "/home/a", "/x/conf/ordovane-ai/permissions.json"},
      {std::nullopt, "/home/a", "/home/a/.config/ordovane-ai/permissions.json"},
      {"", "/home/a", "/home/a/.config/ordovane-ai/permissions.json"},
      {"relative/conf", "/home/a", "/home/a/.config/ordovane-ai/permissions.json"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"/x", std::nullopt, "/x/ordovane-ai/permissions.json"},
  };
  for (const auto& c : cases) {
    auto path = ps::file_path(c.xdg, c.home);
    std::optional<std::string> got;
    if (path) got = path->string();
    EXPECT_EQ(got, c.expected) << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(PermissionStatePath, ReadsTheEnvironment) {
  auto* xdg = std::getenv("XDG_CONFIG_HOME");
  auto* home = std::getenv("HOME");
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "/x/config", 1);
  EXPECT_EQ(ps::file_path(), std::filesystem::path("/x/config/ordovane-ai/permissions.json"));
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ps::file_path(), std::filesystem::path("/home/u/.config/ordovane-ai/permissions.json"));
  if (xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  else ::unsetenv("HOME");
}

TEST(PermissionStateParse, MissingKeysAndNullAreGranted) {
  struct Case {
    const char* text;
    States expected;
  };
  const Case cases[] = {
      {"{}", {kGranted, kGranted, kGranted}},
      {R"({"screenRecording":null,"other":5})", {kGranted, kGranted, kGranted}},
      {R"({"screenRecording":"denied","accessibility":"undetermined","inputMonitoring":"granted"})",
       {kDenied, kUndetermined, kGranted}},
      {R"({"inputMonitoring":"undetermined"})", {kGranted, kGranted, kUndetermined}},
  };
  for (const auto& c : cases) {
    auto states = ps::parse(c.text);
    ASSERT_TRUE(states) << c.text << ": " << states.error();
    EXPECT_EQ(*states, c.expected) << c.text;
  }
}

TEST(PermissionStateParse, RefusesWhatItCannotUnderstand) {
  const char* bad[] = {
      R"({"accessibility":"Granted"})",  // values are exact
      R"({"accessibility":true})",
      R"({"accessibility":"denied","accessibility":"granted"})",
      R"({"accessibility":"granted","screenRecording":true})",
      R"(["granted"])",
      "not json",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(ps::parse(text)) << text;
  EXPECT_EQ(ps::parse(R"({"accessibility":"Granted"})").error(),
            "unknown permission state `Granted`, expected `granted`, `denied` or `undetermined` for field "
            "`accessibility` at line 1 column 18");
  // A word that looks like the name of a field does not hide which key holds it.
  EXPECT_EQ(ps::parse(R"({"inputMonitoring":"x for field `y"})").error(),
            "unknown permission state `x for field `y`, expected `granted`, `denied` or `undetermined` for field "
            "`inputMonitoring` at line 1 column 20");
}

class PermissionStateFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "conf" / "ordovane-ai" / "permissions.json";
  void write(std::string_view text) {
    ASSERT_TRUE(files::create_private_dirs(file.parent_path()).has_value());
    write_file(file, text);
  }
  std::string text() const { return files::read_all(file).value_or("<none>"); }
};

TEST_F(PermissionStateFile, MissingFileGrantsAndSaveRoundTrips) {
  auto missing = ps::load(file);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, States{});
  EXPECT_EQ(*ps::load(std::nullopt), States{});
  EXPECT_EQ(ps::current(file), States{});

  const States states{kDenied, kGranted, kUndetermined};
  ASSERT_TRUE(ps::save(file, states));
  EXPECT_EQ(*ps::load(file), states);
  EXPECT_EQ(text(), R"({"screenRecording":"denied","accessibility":"granted","inputMonitoring":"undetermined"})");
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Both programs answer a file they cannot use the same way: nothing granted, and a request leaves
// the file as it was.
TEST_F(PermissionStateFile, AFileThatCannotBeUsedGrantsNothing) {
  for (const char* bad : {"{not json", R"(["granted"])", R"({"accessibility":"yes"})",
                          R"({"accessibility":"granted","screenRecording":true})",
                          R"({"inputMonitoring":"denied","inputMonitoring":"granted"})"}) {
    write(bad);
    EXPECT_FALSE(ps::load(file)) << bad;
    EXPECT_EQ(ps::current(file), ps::kUnusable) << bad;
    EXPECT_FALSE(ps::request(file, Permission::accessibility).has_value()) << bad;
    EXPECT_EQ(text(), bad) << "left as it was";
  }
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // a folder where the file should be
  EXPECT_FALSE(ps::load(file));
  EXPECT_EQ(ps::current(file), ps::kUnusable);
}

TEST_F(PermissionStateFile, RequestGrantsOnlyWhatIsUndeterminedAndKeepsTheRest) {
  write(R"({"accessibility":"undetermined","inputMonitoring":"denied","screenRecording":"undetermined","other":1})");
  ASSERT_TRUE(ps::request(file, Permission::accessibility).has_value());
  ASSERT_TRUE(ps::request(file, Permission::input_monitoring).has_value());
  EXPECT_EQ(ps::current(file), (States{kUndetermined, kGranted, kDenied}));
  EXPECT_NE(text().find(R"("other":1)"), std::string::npos) << text();
  ASSERT_TRUE(ps::request(file, Permission::screen_recording).has_value());
  EXPECT_EQ(ps::current(file), (States{kGranted, kGranted, kDenied}));
}

TEST_F(PermissionStateFile, RequestWithoutAFileCreatesNone) {
  ASSERT_TRUE(ps::request(file, Permission::accessibility).has_value());
  ASSERT_TRUE(ps::request(std::nullopt, Permission::accessibility).has_value());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace ordovane
