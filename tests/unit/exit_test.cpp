#include "common/exit.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/files.h"
#include "test_support.h"

namespace ordovane {
namespace {

std::string g_witness_path;

// Writes to the witness file when destroyed, as a static object's destructor would under `exit`.
struct Witness {
  ~Witness() {
    if (std::FILE* f = std::fopen(g_witness_path.c_str(), "a")) {
      std::fputs(" destructor", f);
      std::fclose(f);
    }
  }
};

TEST(Exit, FinishFlushesBufferedOutputAndRunsNoDestructor) {
  // Forked, so the child writes where this test reads.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir;
  g_witness_path = (dir / "witness.txt").string();
  EXPECT_EXIT(
      {
        static Witness witness;
        std::atexit([] {
          if (std::FILE* f = std::fopen(g_witness_path.c_str(), "a")) {
            std::fputs(" atexit", f);
            std::fclose(f);
          }
        });
        // Fully buffered: without a flush these bytes never reach the file.
        std::FILE* out = std::fopen(g_witness_path.c_str(), "w");
        std::setvbuf(out, nullptr, _IOFBF, 1 << 16);
        std::fputs("buffered", out);
        program_exit::finish(7);
      },
      ::testing::ExitedWithCode(7), "");
  auto text = files::read_all(g_witness_path);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "buffered");
}

}  // namespace
}  // namespace ordovane
