// A second SQLite connection to a test's database file, for fixtures the queue itself never
// makes: triggers that raise, dropped tables, rows with unreadable payloads.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/sqlite.h"

namespace ordovane::testing {

class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) : db_(open(path)) {}

  void exec(const std::string& sql) {
    if (auto done = db_.exec(sql); !done) ADD_FAILURE() << done.error() << "\n" << sql;
  }

  // The first column of every row, as text ("NULL" for NULL).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    auto stmt = db_.prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << stmt.error();
      return out;
    }
    while (stmt->step().value_or(false)) out.push_back(stmt->as_text(0).value_or("NULL"));
    return out;
  }

  void insert_payload(const std::string& id, const std::string& payload_sql) {
    exec("INSERT INTO queued_events (id, payload) VALUES ('" + id + "', " + payload_sql + ")");
  }

  sqlite::Connection& connection() { return db_; }

 private:
  static sqlite::Connection open(const std::filesystem::path& path) {
    auto db = sqlite::Connection::open(path.string());
    if (!db) {
      ADD_FAILURE() << db.error();
      return std::move(*sqlite::Connection::open(":memory:"));
    }
    return std::move(*db);
  }

  sqlite::Connection db_;
};

}  // namespace ordovane::testing
