#include "agent/permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/linux/platform.h"
#include "test_support.h"

namespace ordovane {
namespace {

using testing::TempDir;
using testing::write_file;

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
