// A thin owner of SQLite's C API for every module that keeps a database: one connection
// (`sqlite::Connection`) and its prepared statements (`sqlite::Statement`), each released when it
// goes out of scope. Error texts are SQLite's own words (its message for the connection), so a
// caller adds what it was doing: "failed to read queued_events: no such table: queued_events".
//
// A connection is opened without SQLite's own locking (SQLITE_OPEN_NOMUTEX): a connection and its
// statements are used by one thread at a time, under whatever lock their owner keeps. Different
// connections may be used on different threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ordovane::sqlite {

enum class Access {
  kReadWriteCreate,  // the file is created when missing
  kReadWrite,
  kReadOnly,
};

struct OpenOptions {
  Access access = Access::kReadWriteCreate;
  bool uri = false;  // the name may be a "file:" URI (with "?mode=memory" and the like)
};

class Statement;

class Connection {
 public:
  // Opens `name` (a path, ":memory:", "" for a temporary database, or a URI when allowed).
  static Result<Connection> open(const std::string& name, OpenOptions options = {});

  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a script of one or more statements without parameters; rows they give are dropped.
  Result<void> exec(const std::string& sql);

  Result<Statement> prepare(std::string_view sql);

  // Prepares `sql`, binds `params` in order from ?1 and runs it to the end.
  template <class... Params>
  Result<void> run(std::string_view sql, const Params&... params);

  // True between BEGIN (or an outermost SAVEPOINT) and its end. SQLite ends a transaction on its
  // own after some failures (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)); this is how a
  // caller learns that its writes went with it.
  bool in_transaction() const noexcept;

  // Rows inserted, changed or deleted by the last finished INSERT, UPDATE or DELETE.
  int64_t changes() const noexcept;

  // The file of the main database; empty for an in-memory or temporary one.
  std::string filename() const;

  // The connection's message for its last failure.
  std::string last_error() const;

  // For the few calls of the C API this wrapper does not offer. Stays owned by the connection.
  sqlite3* handle() const noexcept { return db_; }

 private:
  explicit Connection(sqlite3* db) noexcept : db_(db) {}

  sqlite3* db_ = nullptr;
};

// One prepared statement. Every failure is the connection's message right after the failing call.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters count from 1. An empty text binds as an empty text, never as NULL.
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, int64_t value);
  Result<void> bind(int index, std::nullopt_t);

  // Binds `params` in order from ?1.
  template <class... Params>
  Result<void> bind_all(const Params&... params) {
    int index = 0;
    Result<void> bound;
    ((bound = bound ? bind(++index, params) : bound), ...);
    return bound;
  }

  // True while a row is available, false once the statement is done.
  Result<bool> step();

  // Runs the statement to its end (its rows, if any, are dropped).
  Result<void> run();

  // Ready to run again with new bindings.
  void reset() noexcept;

  // The column as UTF-8 text; nothing when it holds another type or is not valid UTF-8.
  std::optional<std::string> text(int column) const;
  // The column as an integer; nothing when it holds another type.
  std::optional<int64_t> integer(int column) const;
  // Any value but NULL as SQLite converts it to text (bytes unchecked); nothing for NULL.
  std::optional<std::string> as_text(int column) const;

  // Steps of SQLite's virtual machine this statement has run so far: the work it did, whatever
  // the clock says.
  int64_t vm_steps() const noexcept;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}

  Result<void> check(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

template <class... Params>
Result<void> Connection::run(std::string_view sql, const Params&... params) {
  auto stmt = prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(params...); !bound) return bound;
  return stmt->run();
}

}  // namespace ordovane::sqlite
