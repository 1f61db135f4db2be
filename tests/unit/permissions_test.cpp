#include "agent/permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/files.h"
#include "platform/linux/platform.h"
#include "platform/permission_state.h"
#include "test_support.h"

namespace ordovane {
namespace {

namespace ps = platform::permission_state;
using platform::Access;
using testing::TempDir;
using testing::write_file;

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
    auto path = ps::state_file_path(c.xdg, c.home);
    std::optional<std::string> got;
    if (path) got = path->string();
    EXPECT_EQ(got, c.expected) << c.xdg.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(PermissionStateParse, MissingKeysAndNullAreGranted) {
  struct Case {
    const char* text;
    ps::PermissionState expected;
  };
  const Case cases[] = {
      {"{}", {Access::kGranted, Access::kGranted, Access::kGranted}},
      {R"({"screenRecording":null,"other":5})", {Access::kGranted, Access::kGranted, Access::kGranted}},
      {R"({"screenRecording":"denied","accessibility":"undetermined","inputMonitoring":"granted"})",
       {Access::kDenied, Access::kUndetermined, Access::kGranted}},
      {R"({"inputMonitoring":"undetermined"})", {Access::kGranted, Access::kGranted, Access::kUndetermined}},
  };
  for (const auto& c : cases) {
    auto state = ps::parse(c.text);
    ASSERT_TRUE(state) << c.text << ": " << state.error();
    EXPECT_EQ(*state, c.expected) << c.text;
  }
}

TEST(PermissionStateParse, RefusesWhatItCannotUnderstand) {
  const char* bad[] = {
      R"({"accessibility":"Granted"})",   // values are exact
      R"({"accessibility":true})",
      R"({"accessibility":"denied","accessibility":"granted"})",
      R"(["granted"])",
      "not json",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(ps::parse(text)) << text;
  EXPECT_EQ(ps::parse(R"({"accessibility":"Granted"})").error(),
            "unknown permission state `Granted`, expected `granted`, `denied` or `undetermined` for field "
            "`accessibility` at line 1 column 18");
}

TEST(PermissionStateFile, MissingFileGrantsAndSaveRoundTrips) {
  TempDir dir;
  auto path = dir / "conf" / "ordovane-ai" / "permissions.json";
  auto missing = ps::load(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ps::PermissionState{});
  EXPECT_EQ(*ps::load(std::nullopt), ps::PermissionState{});

  ps::PermissionState state{Access::kDenied, Access::kGranted, Access::kUndetermined};
  ASSERT_TRUE(ps::save(path, state));
  EXPECT_EQ(*ps::load(path), state);
  EXPECT_EQ(*ordovane::files::read_all(path),
            R"({"screenRecording":"denied","accessibility":"granted","inputMonitoring":"undetermined"})");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A folder where the file should be is an error, not "granted".
  auto folder = dir / "folder.json";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(ps::load(folder));
}

// The stand-in reads the file named by the environment at every check.
class PermissionCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }
  std::filesystem::path file() const { return dir_ / "ordovane-ai" / "permissions.json"; }
  void write(std::string_view text) {
    std::filesystem::create_directories(file().parent_path());
    write_file(file(), text);
  }

  TempDir dir_;
  platform::LinuxPermissions stand_in_;
};

TEST_F(PermissionCheck, FollowsTheStateFile) {
  EXPECT_EQ(permissions::check(stand_in_), (permissions::PermissionStatus{true, true, true}));

  struct Case {
    const char* file;
    permissions::PermissionStatus expected;
  };
  const Case cases[] = {
      {R"({"screenRecording":"denied"})", {false, true, true}},
      {R"({"accessibility":"undetermined"})", {true, false, true}},
      {R"({"inputMonitoring":"undetermined"})", {true, true, false}},
      {R"({"inputMonitoring":"denied"})", {true, true, false}},
      {"{broken", {false, false, false}},
  };
  for (const auto& c : cases) {
    write(c.file);
    EXPECT_EQ(permissions::check(stand_in_), c.expected) << c.file;
  }
}

TEST(PermissionStatusJson, KeysInOrder) {
  EXPECT_EQ(permissions::to_json_text({true, false, true}),
            R"({"screenRecording":true,"accessibility":false,"inputMonitoring":true})");
}

}  // namespace
}  // namespace ordovane
