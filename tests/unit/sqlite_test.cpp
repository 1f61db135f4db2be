#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "test_support.h"

namespace ordovane {
namespace {

sqlite::Connection memory() { return std::move(*sqlite::Connection::open(":memory:")); }

TEST(Sqlite, ValuesComeBackAsTheyWereBound) {
  auto db = memory();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)"));
  auto insert = db.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert);
  struct Case {
    const char* name;
    std::function<Result<void>(sqlite::Statement&)> bind;
    std::optional<std::string> text;
    std::optional<int64_t> integer;
    std::optional<std::string> as_text;
  };
  const Case cases[] = {
      {"text", [](auto& s) { return s.bind(1, std::string_view("週次")); }, "週次", std::nullopt, "週次"},
      // A default view has a null pointer, which SQLite would bind as NULL.
      {"empty view", [](auto& s) { return s.bind(1, std::string_view{}); }, "", std::nullopt, ""},
      {"invalid UTF-8", [](auto& s) { return s.bind(1, std::string_view("a\xff")); }, std::nullopt, std::nullopt,
       "a\xff"},
      {"integer", [](auto& s) { return s.bind(1, int64_t{-5}); }, std::nullopt, -5, "-5"},
      {"null", [](auto& s) { return s.bind(1, std::nullopt); }, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.exec("DELETE FROM t"));
    insert->reset();
    ASSERT_TRUE(c.bind(*insert)) << c.name;
    ASSERT_TRUE(insert->run()) << c.name;
    EXPECT_EQ(db.changes(), 1) << c.name;
    auto read = db.prepare("SELECT v FROM t");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->step(), true) << c.name;
    EXPECT_EQ(read->text(0), c.text) << c.name;
    EXPECT_EQ(read->integer(0), c.integer) << c.name;
    EXPECT_EQ(read->as_text(0), c.as_text) << c.name;
    EXPECT_EQ(read->step(), false) << c.name;
  }
}

TEST(Sqlite, FailuresAreSqlitesOwnWords) {
  testing::TempDir dir;
  auto folder = sqlite::Connection::open(dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "unable to open database file");
  auto nul = sqlite::Connection::open(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "path contains a NUL byte");
  auto missing = sqlite::Connection::open((dir / "missing.db").string(), {.access = sqlite::Access::kReadWrite});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));

  auto db = memory();
  EXPECT_EQ(db.prepare("SELECT * FROM t").error(), "no such table: t");
  EXPECT_EQ(db.exec("CREATE TABLE t (v TEXT NOT NULL); INSERT INTO t VALUES (NULL)").error(),
            "NOT NULL constraint failed: t.v");
  EXPECT_EQ(db.run("INSERT INTO t VALUES (?1)", std::nullopt).error(), "NOT NULL constraint failed: t.v");
  EXPECT_EQ(db.filename(), "");
}

TEST(Sqlite, ATransactionTheDatabaseRolledBackIsNoLongerOpen) {
  auto db = memory();
  ASSERT_TRUE(db.exec(
      "CREATE TABLE t (v); CREATE TRIGGER undo BEFORE INSERT ON t WHEN new.v = 2 "
      "BEGIN SELECT RAISE(ROLLBACK, 'two undoes all'); END;"));
  ASSERT_TRUE(db.exec("BEGIN"));
  ASSERT_TRUE(db.run("INSERT INTO t VALUES (?1)", int64_t{1}));
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(db.run("INSERT INTO t VALUES (?1)", int64_t{2}).error(), "two undoes all");
  EXPECT_FALSE(db.in_transaction());
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_EQ(count->step(), true);
  EXPECT_EQ(count->integer(0), 0);
}

}  // namespace
}  // namespace ordovane
