#include "agent/queue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>

#include "common/files.h"
#include "sample_events.h"
#include "sqlite_fixture.h"
#include "test_support.h"

namespace ordovane {
namespace {

using testing::Raw;
using testing::work_event;
using queue::ImportOutcome;
using queue::Queue;
using queue::Usage;

std::vector<std::string> ids_of(const std::vector<types::WorkEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
}

// Queues `rows` events "e0", "e1", … from a second connection, in one transaction.
void fill(const std::filesystem::path& path, int rows) {
  Raw raw(path);
  auto& db = raw.connection();
  auto insert = db.prepare("INSERT INTO queued_events (id, payload) VALUES (?1, ?2)");
  ASSERT_TRUE(insert) << insert.error();
  ASSERT_TRUE(db.exec("BEGIN"));
  for (int i = 0; i < rows; ++i) {
    auto e = work_event("e" + std::to_string(i));
    insert->reset();
    ASSERT_TRUE(insert->bind_all(e.id, types::to_json_text(e)));
    ASSERT_TRUE(insert->run());
  }
  ASSERT_TRUE(db.exec("COMMIT"));
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Opens a queue and gives the standard error it wrote.
std::pair<Queue, std::string> open_capturing(const std::filesystem::path& path) {
  ::testing::internal::CaptureStderr();
  Queue q = Queue::open(path);
  return {std::move(q), ::testing::internal::GetCapturedStderr()};
}

class QueueFile : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_ / "queue.sqlite3"; }
  Queue open() {
    auto [q, err] = open_capturing(path());
    EXPECT_EQ(err, "");
    EXPECT_TRUE(q.on_disk());
    return std::move(q);
  }

  testing::TempDir dir_;
};

// ---- Batches ----

TEST_F(QueueFile, BatchCommitsEveryWriteAndAFailedWriteCostsNoOther) {
  Queue q = open();
  {
    Raw raw(path());
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON daily_domain BEGIN SELECT RAISE(ABORT, 'no domains'); END;");
  }
  Result<void> domain;
  auto committed = q.batch([&] {
    ASSERT_TRUE(q.record_usage("2025-03-01", "Slack", 30));
    domain = q.record_domain_usage("2025-03-01", "slack.com", 30);
    ASSERT_TRUE(q.push_event(work_event("a")));
  });
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_FALSE(domain);
  // Seen from another connection, so the writes are committed, not just visible to the queue's own.
  Raw raw(path());
  EXPECT_EQ(raw.column("SELECT id FROM queued_events"), std::vector<std::string>{"a"});
  EXPECT_EQ(raw.column("SELECT seconds FROM daily_usage"), std::vector<std::string>{"30"});
  EXPECT_TRUE(raw.column("SELECT domain FROM daily_domain").empty());
}

TEST_F(QueueFile, BatchWhoseCommitFailsGivesEachWriteItsOwnTry) {
  testing::Disk disk;
  Queue q = open();
  int runs = 0;
  Result<void> pushed;
  auto committed = q.batch([&] {
    ++runs;
    ASSERT_TRUE(q.record_usage("2025-03-01", "Slack", 30));
    pushed = q.push_event(work_event("a"));
    if (runs == 1) disk.fail_writes(1);  // the commit's first write to the log
  });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error(), "failed to commit queue writes: database or disk is full");
  EXPECT_EQ(disk.refused(), 1);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(pushed) << pushed.error();  // on its own, with room on the disk again
  EXPECT_EQ(q.count(), 1u);
  EXPECT_EQ(q.usage_for("2025-03-01"), (std::vector<Usage>{{"Slack", 30}}));  // once, not twice
}

// A failure that makes the database roll the whole batch back (a full disk does; so does a
// trigger's RAISE(ROLLBACK)) must not cost the event being queued.
TEST_F(QueueFile, ABatchTheDatabaseRollsBackStillStoresTheEvent) {
  struct Case {
    const char* name;
    int queued;
    const char* trigger;
    const char* push_error;  // "" for success
  };
  const Case cases[] = {
      {"the trim", 5000,
       "CREATE TRIGGER full BEFORE DELETE ON queued_events BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END;",
       "failed to trim queued_events: disk full"},
      // Refuses while the batch's usage row exists: the event's own try, after the rollback, lands.
      {"the insert", 0,
       "CREATE TRIGGER full BEFORE INSERT ON queued_events WHEN EXISTS (SELECT 1 FROM daily_usage) "
       "BEGIN SELECT RAISE(ROLLBACK, 'disk full'); END;",
       ""},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    auto file = dir / "queue.sqlite3";
    Queue q = Queue::open(file);
    fill(file, c.queued);
    Raw(file).exec(c.trigger);
    Result<void> pushed;
    auto committed = q.batch([&] {
      (void)q.record_usage("2025-03-01", "Slack", 30);
      pushed = q.push_event(work_event("newest"));
    });
    ASSERT_FALSE(committed) << c.name;
    EXPECT_EQ(committed.error(), "queue writes were rolled back by the database") << c.name;
    if (*c.push_error == '\0') {
      EXPECT_TRUE(pushed) << c.name << ": " << pushed.error();
    } else {
      ASSERT_FALSE(pushed) << c.name;
      EXPECT_EQ(pushed.error(), c.push_error) << c.name;
    }
    EXPECT_EQ(Raw(file).column("SELECT id FROM queued_events ORDER BY rowid DESC LIMIT 1"),
              std::vector<std::string>{"newest"})
        << c.name;
    EXPECT_EQ(q.count(), static_cast<uint64_t>(c.queued + 1)) << c.name;
  }
}

// ---- The event queue ----

TEST_F(QueueFile, The5001stEventDropsTheOldest) {
  Queue q = open();
  fill(path(), 5000);
  ASSERT_EQ(q.count(), 5000u);
  ASSERT_TRUE(q.push_event(work_event("newest")));
  EXPECT_EQ(q.count(), 5000u);
  auto events = q.load();
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 5000u);
  EXPECT_EQ(events->front().id, "e1");
  EXPECT_EQ(events->back().id, "newest");
}

TEST_F(QueueFile, APushIsOneSyncedCommitOfTheWriteAheadLog) {
  testing::Disk disk;
  Queue q = open();
  fill(path(), 5000);
  Raw raw(path());
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  raw.exec("PRAGMA wal_checkpoint(TRUNCATE)");  // no checkpoint of the fill's pages during the push
  ASSERT_TRUE(q.push_event(work_event("first")));  // starts the emptied log afresh (its header is synced too)
  const int before = disk.syncs();
  ASSERT_TRUE(q.push_event(work_event("newest")));
  // The insert and the trim, in one commit, and that commit synced.
  EXPECT_EQ(disk.syncs() - before, 1);
  EXPECT_EQ(q.count(), 5000u);
}

// The trim keeps exactly the 5000 rows with the highest rowids, as "delete every row whose rowid is
// not among the 5000 highest" does, whatever gaps the rowids have.
TEST(QueueTrim, KeepsWhatThePlainStatementKeeps) {
  constexpr const char* kPlain =
      "DELETE FROM queued_events WHERE rowid NOT IN (SELECT rowid FROM queued_events ORDER BY rowid DESC LIMIT ?1)";
  std::mt19937 random(14);
  for (int rows : {0, 1, 4999, 5000, 5001, 7500}) {
    for (int gaps : {1, 1000}) {
      std::vector<int64_t> rowids;
      int64_t next = 1;
      for (int i = 0; i < rows; ++i) {
        rowids.push_back(next);
        next += 1 + static_cast<int64_t>(random() % static_cast<unsigned>(gaps));
      }
      std::vector<std::string> kept[2];
      const char* statements[2] = {kPlain, queue::detail::kTrimStatement};
      for (int s = 0; s < 2; ++s) {
        auto db = std::move(*sqlite::Connection::open(":memory:"));
        ASSERT_TRUE(db.exec("CREATE TABLE queued_events (id TEXT PRIMARY KEY, payload TEXT NOT NULL); BEGIN"));
        auto insert = db.prepare("INSERT INTO queued_events (rowid, id, payload) VALUES (?1, ?2, 'x')");
        for (int64_t rowid : rowids) {
          insert->reset();
          ASSERT_TRUE(insert->bind_all(rowid, "id" + std::to_string(rowid)));
          ASSERT_TRUE(insert->run());
        }
        ASSERT_TRUE(db.exec("COMMIT"));
        ASSERT_TRUE(db.run(statements[s], queue::kMaxQueuedEvents)) << statements[s];
        auto left = db.prepare("SELECT rowid FROM queued_events ORDER BY rowid");
        while (left->step().value_or(false)) kept[s].push_back(*left->as_text(0));
      }
      EXPECT_EQ(kept[1], kept[0]) << rows << " rows, gaps up to " << gaps;
      EXPECT_EQ(kept[1].size(), std::min<size_t>(static_cast<size_t>(rows), 5000u));
    }
  }
}

TEST_F(QueueFile, TheTrimOfAFullQueueReadsNoRowItKeeps) {
  { Queue q = open(); }
  fill(path(), 5001);
  Raw raw(path());
  auto& db = raw.connection();
  std::string plan;
  auto explain = db.prepare(std::string("EXPLAIN QUERY PLAN ") + queue::detail::kTrimStatement);
  ASSERT_TRUE(explain) << explain.error();
  while (explain->step().value_or(false)) plan += *explain->as_text(3) + "\n";
  // Rows are deleted by rowid, and counted in the primary key's index.
  EXPECT_NE(plan.find("SEARCH queued_events USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << plan;
  EXPECT_NE(plan.find("USING COVERING INDEX sqlite_autoindex_queued_events_1"), std::string::npos) << plan;

  auto trim = db.prepare(queue::detail::kTrimStatement);
  ASSERT_TRUE(trim->bind(1, queue::kMaxQueuedEvents));
  ASSERT_TRUE(trim->run());
  EXPECT_EQ(db.changes(), 1);
  // A statement that stepped through the 5000 kept rows would take tens of thousands of steps.
  EXPECT_LT(trim->vm_steps(), 200) << plan;
  EXPECT_EQ(raw.column("SELECT id FROM queued_events ORDER BY rowid LIMIT 1"), std::vector<std::string>{"e1"});
}

TEST_F(QueueFile, RequeuedIdReplacesTheRowAndBecomesNewest) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(work_event("a")));
  ASSERT_TRUE(q.push_event(work_event("b")));
  auto again = work_event("a");
  again.app_name = "Mail";
  again.url = "https://mail.example.com/";
  ASSERT_TRUE(q.push_event(again));
  EXPECT_EQ(q.count(), 2u);
  auto events = q.load();
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(ids_of(*events), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(events->back(), again);
}

TEST_F(QueueFile, LoadSkipsUnreadablePayloadsThatCountStillCounts) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(work_event("good-1")));
  {
    Raw raw(path());
    auto payload = json::parse(types::to_json_text(work_event("no-active"))).value();
    payload.erase("isActive");
    raw.insert_payload("not-json", "'{not json'");
    raw.insert_payload("blob", "CAST(" + quoted(types::to_json_text(work_event("blob"))) + " AS BLOB)");
    raw.insert_payload("no-active", quoted(json::dump(payload)));
  }
  ASSERT_TRUE(q.push_event(work_event("good-2")));
  auto events = q.load();
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"good-1", "good-2"}));
  EXPECT_EQ(q.count(), 5u);
  // The texts read in two steps, the database's and the parser's, give the same events.
  auto payloads = q.load_payloads();
  ASSERT_TRUE(payloads) << payloads.error();
  EXPECT_EQ(payloads->size(), 4u);  // every text row, the blob left out
  EXPECT_EQ(queue::parse_events(*payloads), *events);
}

TEST_F(QueueFile, RemoveStopsAtTheFirstFailure) {
  // ABORT undoes the failing deletion only; ROLLBACK (as a full disk would) the whole transaction.
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    testing::TempDir dir;
    auto file = dir / "queue.sqlite3";
    Queue q = Queue::open(file);
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(q.push_event(work_event(id)));
    Raw(file).exec(std::string("CREATE TRIGGER keep_c BEFORE DELETE ON queued_events WHEN old.id = 'c' ") +
                   "BEGIN SELECT RAISE(" + raise + ", 'c is kept'); END;");
    std::vector<std::string> ids{"a", "missing", "c", "b"};
    auto r = q.remove(ids);
    ASSERT_FALSE(r) << raise;
    EXPECT_EQ(r.error(), "failed to delete from queued_events: c is kept") << raise;
    auto events = q.load();
    ASSERT_TRUE(events);
    // "a" went before the failure; "b" came after it and stays.
    EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"b", "c", "d"})) << raise;

    std::vector<std::string> rest{"b", "d", "never-queued"};
    ASSERT_TRUE(q.remove(rest)) << raise;
    EXPECT_EQ(q.count(), 1u) << raise;
  }
}

TEST_F(QueueFile, RemoveIsOneCommitAndAFailedCommitDeletesRowByRow) {
  testing::Disk disk;
  Queue q = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("e" + std::to_string(i));
    ASSERT_TRUE(q.push_event(work_event(ids.back())));
  }
  int before = disk.syncs();
  ASSERT_TRUE(q.remove(std::span(ids).first(3)));
  EXPECT_EQ(disk.syncs() - before, 1);
  EXPECT_EQ(q.count(), 2u);

  disk.fail_writes(1);
  before = disk.syncs();
  auto r = q.remove(std::span(ids).last(2));
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(disk.refused(), 1);
  EXPECT_EQ(disk.syncs() - before, 2);  // the commit failed before its sync; then one per row
  EXPECT_EQ(q.count(), 0u);
}

TEST_F(QueueFile, FailedTrimReportsButKeepsTheEvent) {
  for (const char* raise : {"ABORT", "ROLLBACK"}) {
    testing::TempDir dir;
    auto file = dir / "queue.sqlite3";
    Queue q = Queue::open(file);
    {
      Raw raw(file);
      raw.exec("BEGIN;");
      for (int i = 0; i < 5000; ++i) raw.insert_payload("e" + std::to_string(i), "'x'");
      raw.exec("COMMIT;");
      raw.exec(std::string("CREATE TRIGGER keep_e0 BEFORE DELETE ON queued_events WHEN old.id = 'e0' ") +
               "BEGIN SELECT RAISE(" + raise + ", 'e0 is kept'); END;");
    }
    auto r = q.push_event(work_event("newest"));
    ASSERT_FALSE(r) << raise;
    EXPECT_EQ(r.error(), "failed to trim queued_events: e0 is kept") << raise;
    EXPECT_EQ(q.count(), 5001u) << raise;
    auto events = q.load();
    ASSERT_TRUE(events);
    EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"newest"})) << raise;
  }
}

TEST_F(QueueFile, DroppedTablesGiveTheirErrorsOrNothing) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(work_event("a")));
  ASSERT_TRUE(q.record_usage("2025-03-01", "Slack", 5));
  ASSERT_TRUE(q.set_app_bundle("Slack", "com.example.slack"));
  Raw(path()).exec(
      "DROP TABLE queued_events; DROP TABLE daily_usage; DROP TABLE daily_domain; DROP TABLE daily_active;"
      "DROP TABLE app_bundle;");

  EXPECT_EQ(q.count(), 0u);
  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* error;
  };
  std::vector<std::string> ids{"a"};
  const Case cases[] = {
      {"push", [&] { return q.push_event(work_event("b")); },
       "failed to enqueue into queued_events: no such table: queued_events"},
      {"load", [&]() -> Result<void> {
         auto r = q.load();
         if (!r) return fail(r.error());
         return {};
       },
       "failed to read queued_events: no such table: queued_events"},
      {"remove", [&] { return q.remove(ids); },
       "failed to prepare delete on queued_events: no such table: queued_events"},
      {"usage", [&] { return q.record_usage("2025-03-01", "Slack", 5); },
       "failed to record daily usage: no such table: daily_usage"},
      {"domain", [&] { return q.record_domain_usage("2025-03-01", "example.com", 5); },
       "failed to record daily domain usage: no such table: daily_domain"},
      {"active", [&] { return q.record_active_seconds("2025-03-01", 5); },
       "failed to record daily active seconds: no such table: daily_active"},
      {"bundle", [&] { return q.set_app_bundle("Slack", "x"); },
       "failed to record app bundle: no such table: app_bundle"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(q.usage_for("2025-03-01").empty());
  EXPECT_TRUE(q.domain_usage_for("2025-03-01").empty());
  EXPECT_EQ(q.app_bundle("Slack"), std::nullopt);
  EXPECT_EQ(q.active_seconds_for("2025-03-01"), 0);
}

// ---- Daily totals and bundles ----

TEST_F(QueueFile, UpsertsAddSecondsAndReadersSortByThem) {
  Queue q = open();
  ASSERT_TRUE(q.record_usage("2025-03-01", "Slack", 100));
  ASSERT_TRUE(q.record_usage("2025-03-01", "Slack", 50));
  ASSERT_TRUE(q.record_usage("2025-03-01", "Mail", 120));
  ASSERT_TRUE(q.record_usage("2025-03-02", "Slack", 7));
  EXPECT_EQ(q.usage_for("2025-03-01"), (std::vector<Usage>{{"Slack", 150}, {"Mail", 120}}));
  EXPECT_EQ(q.usage_for("2025-03-02"), (std::vector<Usage>{{"Slack", 7}}));
  EXPECT_TRUE(q.usage_for("2025-03-03").empty());

  ASSERT_TRUE(q.record_domain_usage("2025-03-01", "example.com", 10));
  ASSERT_TRUE(q.record_domain_usage("2025-03-01", "docs.example.com", 30));
  ASSERT_TRUE(q.record_domain_usage("2025-03-01", "example.com", 25));
  EXPECT_EQ(q.domain_usage_for("2025-03-01"), (std::vector<Usage>{{"example.com", 35}, {"docs.example.com", 30}}));

  ASSERT_TRUE(q.record_active_seconds("2025-03-01", 40));
  ASSERT_TRUE(q.record_active_seconds("2025-03-01", 2));
  EXPECT_EQ(Raw(path()).column("SELECT seconds FROM daily_active WHERE date = '2025-03-01'"),
            (std::vector<std::string>{"42"}));
  EXPECT_EQ(q.active_seconds_for("2025-03-01"), 42);
  EXPECT_EQ(q.active_seconds_for("2025-03-02"), 0);
  Raw(path()).exec("INSERT INTO daily_active (date, seconds) VALUES ('2025-03-03', 'many')");
  EXPECT_EQ(q.active_seconds_for("2025-03-03"), 0);
}

TEST_F(QueueFile, DailyRowsKeepFourteenDaysBeforeTheDateWritten) {
  Queue q = open();
  struct Table {
    const char* name;
    const char* insert_sql;  // with {d} for the date
    std::function<Result<void>(std::string_view)> record;
  };
  const Table tables[] = {
      {"daily_usage", "INSERT INTO daily_usage VALUES ('{d}', 'Slack', 1);",
       [&](std::string_view d) { return q.record_usage(d, "Mail", 1); }},
      {"daily_domain", "INSERT INTO daily_domain VALUES ('{d}', 'example.com', 1);",
       [&](std::string_view d) { return q.record_domain_usage(d, "example.org", 1); }},
      {"daily_active", "INSERT INTO daily_active VALUES ('{d}', 1);",
       [&](std::string_view d) { return q.record_active_seconds(d, 1); }},
  };
  for (const auto& t : tables) {
    Raw raw(path());
    for (const char* d : {"2025-02-28", "2025-03-01", "2025-03-20"}) {
      std::string sql = t.insert_sql;
      sql.replace(sql.find("{d}"), 3, d);
      raw.exec(sql);
    }
    ASSERT_TRUE(t.record("2025-03-15")) << t.name;
    std::string dates = std::string("SELECT DISTINCT date FROM ") + t.name + " ORDER BY date";
    // 2025-03-15 minus 14 days is 2025-03-01: kept; the day before goes; a later date stays.
    EXPECT_EQ(raw.column(dates), (std::vector<std::string>{"2025-03-01", "2025-03-15", "2025-03-20"})) << t.name;
    // The clock set back: an older date prunes only relative to itself.
    ASSERT_TRUE(t.record("2025-03-02")) << t.name;
    EXPECT_EQ(raw.column(dates), (std::vector<std::string>{"2025-03-01", "2025-03-02", "2025-03-15", "2025-03-20"}))
        << t.name;
  }
}

TEST_F(QueueFile, BundleLookupGivesTheLastOneSet) {
  Queue q = open();
  EXPECT_EQ(q.app_bundle("Slack"), std::nullopt);
  ASSERT_TRUE(q.set_app_bundle("Slack", "com.example.slack"));
  ASSERT_TRUE(q.set_app_bundle("Slack", "com.example.slack2"));
  EXPECT_EQ(q.app_bundle("Slack"), "com.example.slack2");
  EXPECT_EQ(q.app_bundle("slack"), std::nullopt);
  // An empty text is a text, whatever view it comes in (a null view's pointer would bind as NULL).
  ASSERT_TRUE(q.set_app_bundle(std::string_view{}, std::string_view{}));
  EXPECT_EQ(q.app_bundle(""), "");
}

// ---- Opening ----

TEST_F(QueueFile, SchemaDropsRetiredTablesAndKeepsRows) {
  {
    Raw raw(path());
    raw.exec(
        "CREATE TABLE queued_events (id TEXT PRIMARY KEY, payload TEXT NOT NULL);"
        "CREATE TABLE daily_usage (date TEXT NOT NULL, app_name TEXT NOT NULL, seconds INTEGER NOT NULL,"
        " PRIMARY KEY (date, app_name));"
        "CREATE TABLE queued_insights (id TEXT PRIMARY KEY, payload TEXT);"
        "CREATE TABLE daily_category (date TEXT, category TEXT, seconds INTEGER);"
        "INSERT INTO queued_insights VALUES ('i', 'x');");
    raw.insert_payload("kept", quoted(types::to_json_text(work_event("kept"))));
    raw.exec("INSERT INTO daily_usage VALUES ('2025-03-01', 'Slack', 9);");
  }
  Queue q = open();
  EXPECT_EQ(Raw(path()).column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"app_bundle", "daily_active", "daily_domain", "daily_usage", "queued_events"}));
  auto events = q.load();
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(q.usage_for("2025-03-01"), (std::vector<Usage>{{"Slack", 9}}));
}

TEST_F(QueueFile, NewDatabaseAndItsLogAreOwnerOnly) {
  mode_t old = ::umask(022);
  Queue q = open();
  ASSERT_TRUE(q.push_event(work_event("a")));
  ::umask(old);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat((path().string() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
}

TEST(QueueOpen, FallsBackToMemoryWithOneLine) {
  testing::TempDir dir;
  const std::string not_db = "this is no database, but a plain text file of some length.\n";
  testing::write_file(dir / "text", not_db);
  testing::write_file(dir / "file", "x");
  std::filesystem::create_directory(dir / "folder");

  struct Case {
    std::filesystem::path path;
    std::string why;
  };
  const Case cases[] = {
      {dir / "text", "failed to initialize queue schema: file is not a database"},
      {dir / "file" / "queue.sqlite3",
       "failed to open queue db " + (dir / "file" / "queue.sqlite3").string() + ": unable to open database file"},
      {dir / "folder",
       "failed to open queue db " + (dir / "folder").string() + ": unable to open database file"},
      {std::filesystem::path(std::string((dir / "nul").string() + std::string(1, '\0') + "x")),
       "failed to open queue db " + (dir / "nul").string() + std::string(1, '\0') + "x: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto [q, err] = open_capturing(c.path);
    EXPECT_EQ(err, "queue db unavailable, falling back to in-memory: " + c.why + "\n");
    EXPECT_FALSE(q.on_disk());
    // The fallback has the whole schema.
    EXPECT_TRUE(q.push_event(work_event("a")));
    EXPECT_TRUE(q.record_usage("2025-03-01", "Slack", 1));
    EXPECT_EQ(q.count(), 1u);
  }
  EXPECT_EQ(*files::read_all(dir / "text"), not_db);
  EXPECT_EQ(*files::read_all(dir / "file"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "nul"));
}

// ---- The old JSON queue file ----

TEST(OldQueue, PathReplacesTheFileNamesExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/Users/a/.kestova-agent-queue.sqlite3", "/Users/a/.kestova-agent-queue.json"},
      {"/data/queue.v2.db", "/data/queue.v2.json"},
      {"/data.d/queue", "/data.d/queue.json"},
      {"/data/.queue", "/data/.queue.json"},
      {"queue", "queue.json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(queue::old_queue_path(in), out) << in;
}

class OldQueueImport : public QueueFile {
 protected:
  std::filesystem::path old_file() const { return queue::old_queue_path(path()); }
  void write_old(const std::string& text) { testing::write_file(old_file(), text); }
  static std::string events_json(std::initializer_list<const char*> ids) {
    std::string out = "[";
    for (const char* id : ids) out += (out.size() > 1 ? "," : "") + types::to_json_text(work_event(id));
    return out + "]";
  }
};

TEST_F(OldQueueImport, EventsAreQueuedInFileOrderAndTheFileRemoved) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(work_event("already")));
  write_old(R"({"version":3,"other":{"x":[1,null]},"events":)" + events_json({"z", "a", "m"}) + "}");
  EXPECT_EQ(queue::import_old_queue(q, old_file()), ImportOutcome::kImported);
  EXPECT_FALSE(std::filesystem::exists(old_file()));
  auto events = q.load();
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"already", "z", "a", "m"}));
}

TEST_F(OldQueueImport, EmptyFilesImportNothingAndAreRemoved) {
  for (const char* text : {"{}", R"({"events":null})", R"({"events":[]})"}) {
    Queue q = open();
    write_old(text);
    EXPECT_EQ(queue::import_old_queue(q, old_file()), ImportOutcome::kImported) << text;
    EXPECT_FALSE(std::filesystem::exists(old_file())) << text;
    EXPECT_EQ(q.count(), 0u);
  }
}

TEST_F(OldQueueImport, UnusableFilesAreKeptAndNothingQueued) {
  const std::string one = events_json({"a"});
  const std::pair<std::string, ImportOutcome> cases[] = {
      {R"({"events":)" + one + R"(,"events":)" + one + "}", ImportOutcome::kRefused},
      {R"({"events":[{"id":"a"}]})", ImportOutcome::kRefused},
      {R"({"events":)" + one.substr(0, one.size() - 5), ImportOutcome::kRefused},
      {R"([])", ImportOutcome::kRefused},
      {"{\"events\":[],\"x\":\"\xff\"}", ImportOutcome::kNoFile},
  };
  Queue q = open();
  for (const auto& [text, outcome] : cases) {
    write_old(text);
    EXPECT_EQ(queue::import_old_queue(q, old_file()), outcome) << text;
    EXPECT_EQ(*files::read_all(old_file()), text);
  }
  EXPECT_EQ(q.count(), 0u);
  std::filesystem::remove(old_file());
  EXPECT_EQ(queue::import_old_queue(q, old_file()), ImportOutcome::kNoFile);
}

TEST_F(OldQueueImport, KeptWhileTheQueueIsOnlyInMemory) {
  write_old(R"({"events":)" + events_json({"a"}) + "}");
  auto fallback = Queue::open_in_memory();
  ASSERT_TRUE(fallback) << fallback.error();
  Queue asked_for = Queue::open(":memory:");
  Queue uri = Queue::open("file:q?mode=memory");
  for (Queue* q : {&*fallback, &asked_for, &uri}) {
    EXPECT_FALSE(q->on_disk());
    EXPECT_EQ(queue::import_old_queue(*q, old_file()), ImportOutcome::kNotOnDisk);
    EXPECT_TRUE(std::filesystem::exists(old_file()));
    EXPECT_EQ(q->count(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(":memory:"));
  EXPECT_FALSE(std::filesystem::exists("file:q?mode=memory"));
}

TEST_F(OldQueueImport, KeptWhenAnEventFailsAndSafeToImportAgain) {
  Queue q = open();
  Raw(path()).exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON queued_events WHEN new.id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'b refused'); END;");
  write_old(R"({"events":)" + events_json({"a", "b", "c"}) + "}");
  EXPECT_EQ(queue::import_old_queue(q, old_file()), ImportOutcome::kIncomplete);
  EXPECT_TRUE(std::filesystem::exists(old_file()));
  auto events = q.load();
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"a", "c"}));

  Raw(path()).exec("DROP TRIGGER refuse_b;");
  EXPECT_EQ(queue::import_old_queue(q, old_file()), ImportOutcome::kImported);
  EXPECT_FALSE(std::filesystem::exists(old_file()));
  events = q.load();
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace ordovane
