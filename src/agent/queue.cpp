#include "agent/queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/exit.h"
#include "common/log.h"
#include "common/text.h"

namespace ordovane::queue {

// Keeps exactly the kMaxQueuedEvents (?1) rows with the highest rowids, as "delete every row whose
// rowid is not among the ?1 highest" does, without reading the rows: the count comes from the pages
// of the primary key's index, and only the surplus oldest rows (none or one after a push) are
// stepped over and deleted by rowid.
const char* const detail::kTrimStatement =
    "DELETE FROM queued_events WHERE rowid IN (SELECT rowid FROM queued_events ORDER BY rowid ASC\n"
    "  LIMIT max((SELECT count(*) FROM queued_events) - ?1, 0))";

namespace {

using sqlite::Connection;
using detail::kTrimStatement;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS queued_events (
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS daily_usage (
  date TEXT NOT NULL,
  app_name TEXT NOT NULL,
  seconds INTEGER NOT NULL,
  PRIMARY KEY (date, app_name)
);
CREATE TABLE IF NOT EXISTS daily_domain (
  date TEXT NOT NULL,
  domain TEXT NOT NULL,
  seconds INTEGER NOT NULL,
  PRIMARY KEY (date, domain)
);
CREATE TABLE IF NOT EXISTS daily_active (
  date TEXT PRIMARY KEY,
  seconds INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS app_bundle (
  app_name TEXT PRIMARY KEY,
  bundle_id TEXT NOT NULL
);
DROP TABLE IF EXISTS queued_insights;
DROP TABLE IF EXISTS daily_category;
)sql";

constexpr const char* kInsertEvent = "INSERT OR REPLACE INTO queued_events (id, payload) VALUES (?1, ?2)";
constexpr const char* kCountEvents = "SELECT COUNT(*) FROM queued_events";
constexpr const char* kLoadEvents = "SELECT payload FROM queued_events ORDER BY rowid ASC";
constexpr const char* kDeleteEvent = "DELETE FROM queued_events WHERE id = ?1";

constexpr const char* kUpsertUsage =
    "INSERT INTO daily_usage (date, app_name, seconds) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(date, app_name) DO UPDATE SET seconds = seconds + excluded.seconds";
constexpr const char* kPruneUsage = "DELETE FROM daily_usage WHERE date < date(?1, '-14 days')";
constexpr const char* kUpsertDomain =
    "INSERT INTO daily_domain (date, domain, seconds) VALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(date, domain) DO UPDATE SET seconds = seconds + excluded.seconds";
constexpr const char* kPruneDomain = "DELETE FROM daily_domain WHERE date < date(?1, '-14 days')";
constexpr const char* kUpsertActive =
    "INSERT INTO daily_active (date, seconds) VALUES (?1, ?2)\n"
    "ON CONFLICT(date) DO UPDATE SET seconds = seconds + excluded.seconds";
constexpr const char* kPruneActive = "DELETE FROM daily_active WHERE date < date(?1, '-14 days')";

constexpr const char* kUsageFor = "SELECT app_name, seconds FROM daily_usage WHERE date = ?1 ORDER BY seconds DESC";
constexpr const char* kDomainUsageFor =
    "SELECT domain, seconds FROM daily_domain WHERE date = ?1 ORDER BY seconds DESC";
constexpr const char* kActiveFor = "SELECT seconds FROM daily_active WHERE date = ?1";

constexpr const char* kSetAppBundle =
    "INSERT INTO app_bundle (app_name, bundle_id) VALUES (?1, ?2)\n"
    "ON CONFLICT(app_name) DO UPDATE SET bundle_id = excluded.bundle_id";
constexpr const char* kAppBundle = "SELECT bundle_id FROM app_bundle WHERE app_name = ?1";

Result<sqlite::Connection> open_connection(const std::string& name) {
  return sqlite::Connection::open(name, {.access = sqlite::Access::kReadWriteCreate, .uri = true});
}

// SQLite would create a missing file as the umask allows (usually world-readable), and its journal
// files copy the file's mode; the queue holds window titles and addresses, so a new file is made
// owner-only first. An existing file is left exactly as it is.
void create_owner_only(const std::string& name) {
  if (name.empty() || name == ":memory:" || name.starts_with("file:")) return;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

[[noreturn]] void fatal(std::string_view what, const std::string& why) {
  log::linef("{}: {}", what, why);
  program_exit::finish(101);
}

std::vector<Usage> read_usage(Connection& db, const char* sql, std::string_view date) {
  std::vector<Usage> rows;
  auto stmt = db.prepare(sql);
  if (!stmt || !stmt->bind(1, date)) return {};
  while (true) {
    auto more = stmt->step();
    if (!more) return {};
    if (!*more) return rows;
    auto name = stmt->text(0);
    auto seconds = stmt->integer(1);
    if (name && seconds) rows.push_back(Usage{std::move(*name), *seconds});
  }
}

Result<void> record_daily(Connection& db, const char* upsert, const char* prune, std::string_view failure,
                          std::string_view date, const auto&... values) {
  if (auto added = db.run(upsert, date, values...); !added) {
    return fail(fmt::format("{}: {}", failure, added.error()));
  }
  (void)db.run(prune, date);  // a missed prune is caught up by the next write
  return {};
}

// Inserts the row and trims the queue in one transaction (a savepoint inside the caller's batch),
// so a push costs one commit. A failed trim still keeps the row. `stored` tells whether the row is
// in the table afterwards.
Result<void> push_payload(Connection& db, bool in_batch, const std::string& id, const std::string& payload,
                          bool& stored) {
  stored = false;
  if (auto begun = db.exec("SAVEPOINT push_event"); !begun) {
    return fail(fmt::format("failed to enqueue into queued_events: {}", begun.error()));
  }
  if (auto inserted = db.run(kInsertEvent, id, payload); !inserted) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK TO push_event; RELEASE push_event");
    return fail(fmt::format("failed to enqueue into queued_events: {}", inserted.error()));
  }
  auto trimmed = db.run(kTrimStatement, kMaxQueuedEvents);
  if (!trimmed && !db.in_transaction()) {
    // The failure took the transaction and the new row with it (a full disk, a trigger's ROLLBACK).
    // A queue that cannot be trimmed must not cost the event: the row goes in once more on its own.
    if (auto again = db.run(kInsertEvent, id, payload); !again) {
      return fail(fmt::format("failed to enqueue into queued_events: {}", again.error()));
    }
    stored = true;
    return fail(fmt::format("failed to trim queued_events: {}", trimmed.error()));
  }
  if (auto released = db.exec("RELEASE push_event"); !released) {
    // Outside a batch this was the commit, and nothing of it is stored.
    if (!in_batch && db.in_transaction()) (void)db.exec("ROLLBACK");
    return fail(fmt::format("failed to enqueue into queued_events: {}", released.error()));
  }
  stored = true;
  if (!trimmed) return fail(fmt::format("failed to trim queued_events: {}", trimmed.error()));
  return {};
}

// Deletes the rows of `ids` in order and stops at the first failure: gives how many were deleted
// before it, and the failure.
std::pair<size_t, Result<void>> delete_each(sqlite::Statement& stmt, std::span<const std::string> ids) {
  for (size_t i = 0; i < ids.size(); ++i) {
    stmt.reset();
    Result<void> done = stmt.bind(1, std::string_view(ids[i]));
    if (done) done = stmt.run();
    if (!done) return {i, fail(fmt::format("failed to delete from queued_events: {}", done.error()))};
  }
  return {ids.size(), {}};
}

}  // namespace

Queue::Queue(Connection db, bool on_disk) : db_(std::move(db)), on_disk_(on_disk) {}

Result<void> Queue::batch(const std::function<void()>& writes) {
  const bool began = !db_.in_transaction() && db_.exec("BEGIN").has_value();
  writes();
  if (!began) return {};
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back itself.
  if (!db_.in_transaction()) return fail("queue writes were rolled back by the database");
  if (auto committed = db_.exec("COMMIT"); !committed) {
    (void)db_.exec("ROLLBACK");
    // Nothing of the group is stored now: give every write its own chance, as it would have had
    // outside a group, so a commit that fails costs no more than the writes that fail on their own.
    writes();
    return fail(fmt::format("failed to commit queue writes: {}", committed.error()));
  }
  return {};
}

Result<Queue> Queue::initialize(Connection db, bool on_disk) {
  if (auto schema = db.exec(kSchema); !schema) {
    return fail(fmt::format("failed to initialize queue schema: {}", schema.error()));
  }
  // With the write-ahead log a commit is one append and one sync of the log, where the rollback
  // journal needs two files written and synced; FULL syncs the log at every commit, so a queued
  // event survives a power cut once its push returned.
  if (on_disk) {
    (void)db.exec("PRAGMA synchronous=FULL");
    if (auto wal = db.exec("PRAGMA journal_mode=WAL"); !wal) {
      log::linef("queue db keeps its rollback journal: {}", wal.error());
    }
  }
  return Queue(std::move(db), on_disk);
}

Queue Queue::open(const std::filesystem::path& path) {
  const std::string& name = path.native();
  Result<Queue> queue = fail("");
  if (name.find('\0') != std::string::npos) {
    queue = fail(fmt::format("failed to open queue db {}: path contains a NUL byte", name));
  } else {
    create_owner_only(name);
    auto db = open_connection(name);
    if (db) {
      // SQLite names no file for a temporary or in-memory database, whatever form the path took
      // (":memory:", "", or a URI such as "file:q?mode=memory").
      const bool on_disk = !db->filename().empty();
      queue = initialize(std::move(*db), on_disk);
    } else {
      queue = fail(fmt::format("failed to open queue db {}: {}", name, db.error()));
    }
  }
  if (queue) return std::move(*queue);

  log::linef("queue db unavailable, falling back to in-memory: {}", queue.error());
  auto memory = open_connection(":memory:");
  if (!memory) fatal("in-memory sqlite should open", memory.error());
  auto fallback = initialize(std::move(*memory), false);
  if (!fallback) fatal("in-memory queue should initialize", fallback.error());
  return std::move(*fallback);
}

Result<Queue> Queue::open_in_memory() {
  auto db = open_connection(":memory:");
  if (!db) return fail(std::move(db.error()));
  return initialize(std::move(*db), false);
}

// ---- The event queue ----

Result<void> Queue::push_event(const types::WorkEvent& event) {
  std::string payload;
  try {
    payload = types::to_json_text(event);
  } catch (const std::exception& e) {
    return fail(fmt::format("failed to encode queue payload: {}", e.what()));
  }
  const bool in_batch = db_.in_transaction();
  bool stored = false;
  auto pushed = push_payload(db_, in_batch, event.id, payload, stored);
  if (stored || !in_batch || db_.in_transaction()) return pushed;
  // The database rolled the caller's whole batch back, and the row with it: the event gets a try
  // of its own, as every write of a batch whose commit fails does.
  return push_payload(db_, false, event.id, payload, stored);
}

uint64_t Queue::count() {
  auto stmt = db_.prepare(kCountEvents);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto n = stmt->integer(0);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

Result<std::vector<std::string>> Queue::load_payloads() {
  auto stmt = db_.prepare(kLoadEvents);
  if (!stmt) return fail(fmt::format("failed to read queued_events: {}", stmt.error()));
  std::vector<std::string> payloads;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("failed to read queued_events: {}", more.error()));
    if (!*more) return payloads;
    if (auto payload = stmt->text(0)) payloads.push_back(std::move(*payload));
  }
}

std::vector<types::WorkEvent> parse_events(std::span<const std::string> payloads) {
  std::vector<types::WorkEvent> events;
  events.reserve(payloads.size());
  for (const auto& payload : payloads) {
    if (auto event = types::parse_work_event(payload)) events.push_back(std::move(*event));
  }
  return events;
}

Result<std::vector<types::WorkEvent>> Queue::load() {
  auto payloads = load_payloads();
  if (!payloads) return fail(std::move(payloads.error()));
  return parse_events(*payloads);
}

Result<void> Queue::remove(std::span<const std::string> ids) {
  auto stmt = db_.prepare(kDeleteEvent);
  if (!stmt) return fail(fmt::format("failed to prepare delete on queued_events: {}", stmt.error()));
  // One commit for all of them: a commit per row is a synced write per row, thousands of them for a
  // full queue, while the caller holds the agent's lock.
  const bool own = !db_.in_transaction() && db_.exec("BEGIN").has_value();
  auto [deleted, result] = delete_each(*stmt, ids);
  if (!own) return result;
  if (db_.in_transaction()) {
    if (db_.exec("COMMIT")) return result;
    if (db_.in_transaction()) (void)db_.exec("ROLLBACK");
  }
  // The transaction is gone (its commit failed, or the failure made the database roll it back), and
  // with it the deletions before the failure. Those rows go again one by one, each in its own
  // commit, so what was deleted before a failure stays deleted.
  if (auto [again, redone] = delete_each(*stmt, ids.first(deleted)); !redone) return redone;
  return result;
}

// ---- Daily totals ----

Result<void> Queue::record_usage(std::string_view date, std::string_view app_name, int64_t seconds) {
  return record_daily(db_, kUpsertUsage, kPruneUsage, "failed to record daily usage", date, app_name, seconds);
}

Result<void> Queue::record_domain_usage(std::string_view date, std::string_view domain, int64_t seconds) {
  return record_daily(db_, kUpsertDomain, kPruneDomain, "failed to record daily domain usage", date, domain,
                      seconds);
}

Result<void> Queue::record_active_seconds(std::string_view date, int64_t seconds) {
  return record_daily(db_, kUpsertActive, kPruneActive, "failed to record daily active seconds", date,
                      seconds);
}

std::vector<Usage> Queue::usage_for(std::string_view date) { return read_usage(db_, kUsageFor, date); }

std::vector<Usage> Queue::domain_usage_for(std::string_view date) {
  return read_usage(db_, kDomainUsageFor, date);
}

int64_t Queue::active_seconds_for(std::string_view date) {
  auto stmt = db_.prepare(kActiveFor);
  if (!stmt || !stmt->bind(1, date)) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->integer(0).value_or(0);
}

// ---- Bundle identifiers ----

Result<void> Queue::set_app_bundle(std::string_view app_name, std::string_view bundle_id) {
  if (auto done = db_.run(kSetAppBundle, app_name, bundle_id); !done) {
    return fail(fmt::format("failed to record app bundle: {}", done.error()));
  }
  return {};
}

std::optional<std::string> Queue::app_bundle(std::string_view app_name) {
  auto stmt = db_.prepare(kAppBundle);
  if (!stmt || !stmt->bind(1, app_name)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->text(0);
}

// ---- The old JSON queue file ----

std::filesystem::path old_queue_path(const std::filesystem::path& queue_path) {
  auto path = queue_path;
  path.replace_extension("json");
  return path;
}

ImportOutcome import_old_queue(Queue& queue, const std::filesystem::path& file) {
  auto text = files::read_all(file);
  if (!text || !text::is_valid_utf8(*text)) return ImportOutcome::kNoFile;
  auto old = types::parse_local_queue(*text);
  if (!old) return ImportOutcome::kRefused;
  // Events queued in memory would be gone at exit while the file still held them; they wait in the
  // file for a start whose database opens.
  if (!queue.on_disk()) return ImportOutcome::kNotOnDisk;
  bool all_stored = true;
  for (const auto& event : old->events) {
    if (!queue.push_event(event)) all_stored = false;
  }
  if (!all_stored) return ImportOutcome::kIncomplete;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return ImportOutcome::kImported;
}

}  // namespace ordovane::queue
