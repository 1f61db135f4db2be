#include "common/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test_support.h"

namespace ordovane {
namespace {

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  testing::TempDir dir;
  auto path = dir / "state.json";
  ASSERT_TRUE(files::write_atomic(path, "first"));
  ASSERT_TRUE(files::write_atomic(path, "second"));
  EXPECT_EQ(*files::read_all(path), "second");
  EXPECT_EQ(mode_of(path), 0600u);
  // Only the file itself is left behind: no temporary names.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, AtomicWriteFailureLeavesOldContent) {
  testing::TempDir dir;
  auto path = dir / "target";
  std::filesystem::create_directory(path);  // a folder where the file should be
  auto r = files::write_atomic(path, "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Files, PrivateDirsAndFiles) {
  testing::TempDir dir;
  auto deep = dir / "a" / "b" / "c";
  ASSERT_TRUE(files::create_private_dirs(deep));
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(deep), 0700u);
  ASSERT_TRUE(files::touch_private(deep / "f"));
  EXPECT_EQ(mode_of(deep / "f"), 0600u);

  testing::write_file(dir / "plain", "x");
  EXPECT_FALSE(files::create_private_dirs(dir / "plain" / "sub"));
  EXPECT_FALSE(files::read_all(dir / "missing"));
}

}  // namespace
}  // namespace ordovane
