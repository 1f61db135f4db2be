#include "agent/queue.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "common/files.h"
#include "sqlite_fixture.h"
#include "test_support.h"

namespace ordovane {
namespace {

using testing::Raw;
using queue::ImportOutcome;
using queue::Queue;
using queue::Usage;

types::WorkEvent event(std::string id, std::string app = "Slack") {
  types::WorkEvent e;
  e.id = std::move(id);
  e.organization_id = "org";
  e.user_id = "user";
  e.device_id = "dev";
  e.started_at = "2025-03-01T09:15:30.000Z";
  e.ended_at = "2025-03-01T09:16:00.250Z";
  e.duration_seconds = 30;
  e.app_name = std::move(app);
  e.is_active = true;
  return e;
}

std::vector<std::string> ids_of(const std::vector<types::WorkEvent>& events) {
  std::vector<std::string> ids;
  for (const auto& e : events) ids.push_back(e.id);
  return ids;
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
    ASSERT_TRUE(q.push_event(event("a")));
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
  Queue q = open();
  Raw reader(path());
  reader.exec("BEGIN; SELECT count(*) FROM queued_events;");  // a shared lock: no commit can finish
  int runs = 0;
  Result<void> pushed;
  auto committed = q.batch([&] {
    ++runs;
    pushed = q.push_event(event("a"));
  });
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().rfind("failed to commit queue writes: ", 0), 0u) << committed.error();
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(pushed);  // on its own the write meets the same lock, and says so
  reader.exec("COMMIT;");
  EXPECT_EQ(q.count(), 0u);
  ASSERT_TRUE(q.batch([&] { ASSERT_TRUE(q.push_event(event("a"))); }));
  EXPECT_EQ(q.count(), 1u);
}

// ---- The event queue ----

TEST_F(QueueFile, The5001stEventDropsTheOldest) {
  Queue q = open();
  {
    Raw raw(path());
    std::string sql = "BEGIN;";
    for (int i = 0; i < 5000; ++i) {
      sql += "INSERT INTO queued_events (id, payload) VALUES ('e" + std::to_string(i) + "', " +
             quoted(types::to_json_text(event("e" + std::to_string(i)))) + ");";
    }
    raw.exec(sql + "COMMIT;");
  }
  ASSERT_EQ(q.count(), 5000u);
  ASSERT_TRUE(q.push_event(event("newest")));
  EXPECT_EQ(q.count(), 5000u);
  auto events = q.load();
  ASSERT_TRUE(events) << events.error();
  ASSERT_EQ(events->size(), 5000u);
  EXPECT_EQ(events->front().id, "e1");
  EXPECT_EQ(events->back().id, "newest");
}

TEST_F(QueueFile, RequeuedIdReplacesTheRowAndBecomesNewest) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(event("a")));
  ASSERT_TRUE(q.push_event(event("b")));
  auto again = event("a", "Mail");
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
  ASSERT_TRUE(q.push_event(event("good-1")));
  {
    Raw raw(path());
    auto payload = json::parse(types::to_json_text(event("no-active"))).value();
    payload.erase("isActive");
    raw.insert_payload("not-json", "'{not json'");
    raw.insert_payload("blob", "CAST(" + quoted(types::to_json_text(event("blob"))) + " AS BLOB)");
    raw.insert_payload("no-active", quoted(json::dump(payload)));
  }
  ASSERT_TRUE(q.push_event(event("good-2")));
  auto events = q.load();
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"good-1", "good-2"}));
  EXPECT_EQ(q.count(), 5u);
}

TEST_F(QueueFile, RemoveStopsAtTheFirstFailure) {
  Queue q = open();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(q.push_event(event(id)));
  Raw(path()).exec(
      "CREATE TRIGGER keep_c BEFORE DELETE ON queued_events WHEN old.id = 'c' "
      "BEGIN SELECT RAISE(ABORT, 'c is kept'); END;");
  std::vector<std::string> ids{"a", "missing", "c", "b"};
  auto r = q.remove(ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to delete from queued_events: c is kept");
  auto events = q.load();
  ASSERT_TRUE(events);
  // "a" went before the failure; "b" came after it and stays.
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"b", "c", "d"}));

  std::vector<std::string> rest{"b", "d", "never-queued"};
  ASSERT_TRUE(q.remove(rest));
  EXPECT_EQ(q.count(), 1u);
}

TEST_F(QueueFile, FailedTrimReportsButKeepsTheEvent) {
  Queue q = open();
  {
    Raw raw(path());
    raw.exec("BEGIN;");
    for (int i = 0; i < 5000; ++i) raw.insert_payload("e" + std::to_string(i), "'x'");
    raw.exec("COMMIT;");
    raw.exec(
        "CREATE TRIGGER keep_e0 BEFORE DELETE ON queued_events WHEN old.id = 'e0' "
        "BEGIN SELECT RAISE(ABORT, 'e0 is kept'); END;");
  }
  auto r = q.push_event(event("newest"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to trim queued_events: e0 is kept");
  EXPECT_EQ(q.count(), 5001u);
  auto events = q.load();
  ASSERT_TRUE(events);
  EXPECT_EQ(ids_of(*events), (std::vector<std::string>{"newest"}));
}

TEST_F(QueueFile, DroppedTablesGiveTheirErrorsOrNothing) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(event("a")));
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
      {"push", [&] { return q.push_event(event("b")); },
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
    raw.insert_payload("kept", quoted(types::to_json_text(event("kept"))));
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

TEST_F(QueueFile, NewDatabaseIsOwnerOnly) {
  mode_t old = ::umask(022);
  { Queue q = open(); ASSERT_TRUE(q.push_event(event("a"))); }
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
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
    EXPECT_TRUE(q.push_event(event("a")));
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
    for (const char* id : ids) out += (out.size() > 1 ? "," : "") + types::to_json_text(event(id));
    return out + "]";
  }
};

TEST_F(OldQueueImport, EventsAreQueuedInFileOrderAndTheFileRemoved) {
  Queue q = open();
  ASSERT_TRUE(q.push_event(event("already")));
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
