#include "agent/device_info.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"

namespace ordovane {
namespace {

TEST(DeviceInfo, ComputerNameFromTool) {
  testing::TempDir dir;
  struct Case {
    const char* script;
    const char* expected;
  };
  const Case cases[] = {
      {"printf 'Taro\\342\\200\\231s MacBook\\n'", "Taro’s MacBook"},
      {"printf '  \\343\\200\\200 \\n'", "Mac"},
      {"echo name; exit 1", "Mac"},
      {"printf 'bad\\377name'", "bad\xEF\xBF\xBDname"},
      {"echo \"$1-$2\"", "--get-ComputerName"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto tool = testing::write_script(dir / ("tool" + std::to_string(i++)), c.script);
    EXPECT_EQ(device_info::hostname({tool.string(), {"--get", "ComputerName"}}), c.expected) << c.script;
  }
  EXPECT_EQ(device_info::hostname({(dir / "missing").string(), {}}), "Mac");
}

TEST(DeviceInfo, HungToolIsBounded) {
  using namespace std::chrono_literals;
  testing::TempDir dir;
  auto tool = testing::write_script(dir / "hang", "exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device_info::hostname({tool.string(), {}}, 100ms), "Mac");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the tool's own 60 s
}

TEST(DeviceInfo, DefaultToolAnswers) { EXPECT_FALSE(device_info::hostname().empty()); }

}  // namespace
}  // namespace ordovane
