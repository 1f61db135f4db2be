#include "common/sqlite.h"

#include <sqlite3.h>

#include "common/text.h"

namespace ordovane::sqlite {
namespace {

// SQLite gives no connection at all when it cannot even allocate one.
std::string message_of(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

int open_flags(const OpenOptions& options) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (options.access) {
    case Access::kReadWriteCreate:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Access::kReadWrite:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Access::kReadOnly:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  if (options.uri) flags |= SQLITE_OPEN_URI;
  return flags;
}

}  // namespace

// ---- Connection ----

Result<Connection> Connection::open(const std::string& name, OpenOptions options) {
  if (name.find('\0') != std::string::npos) return fail("path contains a NUL byte");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, open_flags(options), nullptr);
  Connection db(raw);
  if (rc != SQLITE_OK) return fail(message_of(raw));
  return db;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// close_v2 defers the close until the last statement is finalized, so the order in which a
// connection and its statements go out of scope does not matter.
Connection::~Connection() { sqlite3_close_v2(db_); }

Result<void> Connection::exec(const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string why = message != nullptr ? message : message_of(db_);
    sqlite3_free(message);
    return fail(std::move(why));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(message_of(db_));
  }
  // An empty or comment-only text prepares to no statement; running it is doing nothing.
  return Statement(db_, stmt);
}

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

int64_t Connection::changes() const noexcept { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

std::string Connection::filename() const {
  const char* file = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  return file != nullptr ? file : "";
}

std::string Connection::last_error() const { return message_of(db_); }

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Result<void> Statement::check(int rc) const {
  if (rc != SQLITE_OK) return fail(message_of(db_));
  return {};
}

Result<void> Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL; an empty text must stay an empty text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return check(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind(int index, int64_t value) { return check(sqlite3_bind_int64(stmt_, index, value)); }

Result<void> Statement::bind(int index, std::nullopt_t) { return check(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  if (stmt_ == nullptr) return false;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(message_of(db_));
}

Result<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return fail(std::move(more.error()));
    if (!*more) return {};
  }
}

void Statement::reset() noexcept {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::optional<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  std::string value(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::as_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(data != nullptr ? data : "", static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

int64_t Statement::vm_steps() const noexcept {
  return stmt_ != nullptr ? sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_VM_STEP, 0) : 0;
}

}  // namespace ordovane::sqlite
