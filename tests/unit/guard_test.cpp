#include "common/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace ordovane {
namespace {

TEST(LogThrows, AThrowBecomesOneLineAndTheCallerGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> work;
    bool returned;
    std::string line;
  };
  const Case cases[] = {
      {"returns", [] {}, true, ""},
      {"std exception", [] { throw std::runtime_error("disk full"); }, false, "trace: upload worker: disk full\n"},
      {"other throw", [] { throw 7; }, false, "trace: upload worker: unknown exception\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    const bool returned = guard::log_throws("trace: upload worker", c.work);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.name;
    EXPECT_EQ(returned, c.returned) << c.name;
  }
}

}  // namespace
}  // namespace ordovane
