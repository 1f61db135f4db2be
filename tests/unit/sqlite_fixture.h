// Fixtures the queue itself never makes: a second SQLite connection to a test's database file
// (triggers that raise, dropped tables, rows with unreadable payloads) and a disk that fills up.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>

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

// A disk under the test's control. While a `Disk` lives, every SQLite connection opened after it
// goes through a file system that passes everything on to SQLite's own, counts the syncs, and
// after `fail_writes(n)` refuses the next n writes with SQLITE_FULL ("database or disk is full"),
// as a full disk does. Connections opened before it are not affected.
class Disk {
 public:
  Disk() : real_(sqlite3_vfs_find(nullptr)) {
    vfs_.iVersion = 2;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "ordovane-test-disk";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
      return real(v)->xDelete(real(v), name, sync_dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      return real(v)->xAccess(real(v), name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      return real(v)->xFullPathname(real(v), name, n, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real(v)->xDlOpen(real(v), name); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { real(v)->xDlError(real(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* lib, const char* symbol) { return real(v)->xDlSym(real(v), lib, symbol); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* lib) { real(v)->xDlClose(real(v), lib); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xRandomness(real(v), n, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) { return real(v)->xGetLastError(real(v), n, out); };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    if (sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) ADD_FAILURE() << "the full disk could not be set up";
  }
  ~Disk() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  void fail_writes(int count) { failing_.store(count); }
  // Writes refused so far.
  int refused() const { return refused_.load(); }
  // Syncs of any file so far: with the write-ahead log and full syncs, one per commit.
  int syncs() const { return syncs_.load(); }

 private:
  // SQLite's file object for a file of this file system, followed by SQLite's own for the same file.
  struct File {
    sqlite3_file base;
    Disk* disk;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  static sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<Disk*>(v->pAppData)->real_; }
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* inner(sqlite3_file* f) { return file(f)->real(); }
  static const sqlite3_io_methods* methods(sqlite3_file* f) { return inner(f)->pMethods; }

  static int open(sqlite3_vfs* v, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* own = file(f);
    own->disk = static_cast<Disk*>(v->pAppData);
    int rc = real(v)->xOpen(real(v), name, own->real(), flags, out_flags);
    // SQLite closes a file whose methods are set, and only such a file.
    own->base.pMethods = own->real()->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
  }

  static int write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    Disk* disk = file(f)->disk;
    if (disk->failing_.load() > 0) {
      disk->failing_.fetch_sub(1);
      disk->refused_.fetch_add(1);
      return SQLITE_FULL;
    }
    return methods(f)->xWrite(inner(f), data, amount, offset);
  }

  static int sync(sqlite3_file* f, int flags) {
    file(f)->disk->syncs_.fetch_add(1);
    return methods(f)->xSync(inner(f), flags);
  }

  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return methods(f)->xClose(inner(f)); },
      [](sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
        return methods(f)->xRead(inner(f), out, amount, offset);
      },
      &write,
      [](sqlite3_file* f, sqlite3_int64 size) { return methods(f)->xTruncate(inner(f), size); },
      &sync,
      [](sqlite3_file* f, sqlite3_int64* size) { return methods(f)->xFileSize(inner(f), size); },
      [](sqlite3_file* f, int lock) { return methods(f)->xLock(inner(f), lock); },
      [](sqlite3_file* f, int lock) { return methods(f)->xUnlock(inner(f), lock); },
      [](sqlite3_file* f, int* out) { return methods(f)->xCheckReservedLock(inner(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return methods(f)->xFileControl(inner(f), op, arg); },
      [](sqlite3_file* f) { return methods(f)->xSectorSize(inner(f)); },
      [](sqlite3_file* f) { return methods(f)->xDeviceCharacteristics(inner(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return methods(f)->xShmMap(inner(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return methods(f)->xShmLock(inner(f), offset, n, flags); },
      [](sqlite3_file* f) { methods(f)->xShmBarrier(inner(f)); },
      [](sqlite3_file* f, int remove) { return methods(f)->xShmUnmap(inner(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return methods(f)->xFetch(inner(f), offset, amount, out);
      },
      [](sqlite3_file* f, sqlite3_int64 offset, void* p) { return methods(f)->xUnfetch(inner(f), offset, p); },
  };

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_{};
  std::atomic<int> failing_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> syncs_{0};
};

}  // namespace ordovane::testing
