#include "agent/queue.h"

#include <fcntl.h>
#include <sqlite3.h>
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

void detail::CloseConnection::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

namespace {

using Connection = std::unique_ptr<sqlite3, detail::CloseConnection>;

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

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
constexpr const char* kTrimEvents =
    "DELETE FROM queued_events WHERE rowid NOT IN (SELECT rowid FROM queued_events ORDER BY rowid DESC LIMIT ?1)";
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

std::string db_error(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// One prepared statement, finalized when it goes out of scope. Every failure is read from the
// connection's message right after the call that failed.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(db_error(db));
    }
    return Statement(db, stmt);
  }

  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Result<void> bind(int index, std::string_view text) {
    // SQLite binds a null pointer as NULL; an empty text must stay an empty text.
    const char* data = text.data() != nullptr ? text.data() : "";
    return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Result<void> bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

  // True while a row is available, false once the statement is done.
  Result<bool> step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
  }

  // Runs a statement that gives no rows (or whose rows are not wanted).
  Result<void> run() {
    while (true) {
      auto more = step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) return {};
    }
  }

  // Ready for the next set of bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  // The column as UTF-8 text, nothing when it holds another type or invalid UTF-8.
  std::optional<std::string> text(int column) {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    std::string value(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    if (!text::is_valid_utf8(value)) return std::nullopt;
    return value;
  }

  std::optional<int64_t> integer(int column) {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
    return sqlite3_column_int64(stmt_, column);
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  Result<void> check(int rc) {
    if (rc != SQLITE_OK) return fail(db_error(db_));
    return {};
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Prepares `sql`, binds `params` in order from ?1 and runs it to the end.
template <class... Params>
Result<void> execute(sqlite3* db, const char* sql, const Params&... params) {
  auto stmt = Statement::prepare(db, sql);
  if (!stmt) return fail(std::move(stmt.error()));
  int index = 0;
  Result<void> bound;
  ((bound = bound ? stmt->bind(++index, params) : bound), ...);
  if (!bound) return bound;
  return stmt->run();
}

Result<Connection> open_connection(const std::string& name) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, kOpenFlags, nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return fail(db_error(db.get()));
  return db;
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

std::vector<Usage> read_usage(sqlite3* db, const char* sql, std::string_view date) {
  std::vector<Usage> rows;
  auto stmt = Statement::prepare(db, sql);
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

Result<void> record_daily(sqlite3* db, const char* upsert, const char* prune, std::string_view failure,
                          std::string_view date, const auto&... values) {
  if (auto added = execute(db, upsert, date, values...); !added) {
    return fail(fmt::format("{}: {}", failure, added.error()));
  }
  (void)execute(db, prune, date);  // a missed prune is caught up by the next write
  return {};
}

}  // namespace

Queue::Queue(Connection db, bool on_disk) : db_(std::move(db)), on_disk_(on_disk) {}

Result<void> Queue::batch(const std::function<void()>& writes) {
  sqlite3* db = db_.get();
  const bool began = sqlite3_get_autocommit(db) != 0 && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  writes();
  if (!began) return {};
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back itself.
  if (sqlite3_get_autocommit(db) != 0) return fail("queue writes were rolled back by the database");
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    std::string why = db_error(db);
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    // Nothing of the group is stored now: give every write its own chance, as it would have had
    // outside a group, so a commit that fails costs no more than the writes that fail on their own.
    writes();
    return fail(fmt::format("failed to commit queue writes: {}", why));
  }
  return {};
}

Result<Queue> Queue::initialize(Connection db, bool on_disk) {
  char* message = nullptr;
  if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message != nullptr ? message : db_error(db.get());
    sqlite3_free(message);
    return fail(fmt::format("failed to initialize queue schema: {}", why));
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
      const char* file = sqlite3_db_filename(db->get(), "main");
      queue = initialize(std::move(*db), file != nullptr && *file != '\0');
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
  if (auto inserted = execute(db_.get(), kInsertEvent, event.id, payload); !inserted) {
    return fail(fmt::format("failed to enqueue into queued_events: {}", inserted.error()));
  }
  if (auto trimmed = execute(db_.get(), kTrimEvents, kMaxQueuedEvents); !trimmed) {
    return fail(fmt::format("failed to trim queued_events: {}", trimmed.error()));
  }
  return {};
}

uint64_t Queue::count() {
  auto stmt = Statement::prepare(db_.get(), kCountEvents);
  if (!stmt) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  auto n = stmt->integer(0);
  return n && *n > 0 ? static_cast<uint64_t>(*n) : 0;
}

Result<std::vector<types::WorkEvent>> Queue::load() {
  auto stmt = Statement::prepare(db_.get(), kLoadEvents);
  if (!stmt) return fail(fmt::format("failed to read queued_events: {}", stmt.error()));
  std::vector<types::WorkEvent> events;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(fmt::format("failed to read queued_events: {}", more.error()));
    if (!*more) return events;
    auto payload = stmt->text(0);
    if (!payload) continue;
    if (auto event = types::parse_work_event(*payload)) events.push_back(std::move(*event));
  }
}

Result<void> Queue::remove(std::span<const std::string> ids) {
  auto stmt = Statement::prepare(db_.get(), kDeleteEvent);
  if (!stmt) return fail(fmt::format("failed to prepare delete on queued_events: {}", stmt.error()));
  for (const auto& id : ids) {
    stmt->reset();
    Result<void> done = stmt->bind(1, std::string_view(id));
    if (done) done = stmt->run();
    if (!done) return fail(fmt::format("failed to delete from queued_events: {}", done.error()));
  }
  return {};
}

// ---- Daily totals ----

Result<void> Queue::record_usage(std::string_view date, std::string_view app_name, int64_t seconds) {
  return record_daily(db_.get(), kUpsertUsage, kPruneUsage, "failed to record daily usage", date, app_name, seconds);
}

Result<void> Queue::record_domain_usage(std::string_view date, std::string_view domain, int64_t seconds) {
  return record_daily(db_.get(), kUpsertDomain, kPruneDomain, "failed to record daily domain usage", date, domain,
                      seconds);
}

Result<void> Queue::record_active_seconds(std::string_view date, int64_t seconds) {
  return record_daily(db_.get(), kUpsertActive, kPruneActive, "failed to record daily active seconds", date,
                      seconds);
}

std::vector<Usage> Queue::usage_for(std::string_view date) { return read_usage(db_.get(), kUsageFor, date); }

std::vector<Usage> Queue::domain_usage_for(std::string_view date) {
  return read_usage(db_.get(), kDomainUsageFor, date);
}

int64_t Queue::active_seconds_for(std::string_view date) {
  auto stmt = Statement::prepare(db_.get(), kActiveFor);
  if (!stmt || !stmt->bind(1, date)) return 0;
  auto row = stmt->step();
  if (!row || !*row) return 0;
  return stmt->integer(0).value_or(0);
}

// ---- Bundle identifiers ----

Result<void> Queue::set_app_bundle(std::string_view app_name, std::string_view bundle_id) {
  if (auto done = execute(db_.get(), kSetAppBundle, app_name, bundle_id); !done) {
    return fail(fmt::format("failed to record app bundle: {}", done.error()));
  }
  return {};
}

std::optional<std::string> Queue::app_bundle(std::string_view app_name) {
  auto stmt = Statement::prepare(db_.get(), kAppBundle);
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
