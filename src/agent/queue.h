// The queue database: the one SQLite connection of the activity agent. It holds the work events that
// wait for upload ("queued_events", oldest row first), the daily totals of seconds per application,
// per web domain and of active time (each pruned to the last 14 days on every write), and the bundle
// identifier last seen per application name.
//
// On disk it runs with the write-ahead log and a sync at every commit: a write returned is a write
// kept.
//
// Start-up opens it (`Queue::open`), imports the old JSON queue file (`import_old_queue`) on the main
// thread, then hands it to the agent; from then on only code holding the agent's lock touches it.
// The object itself has no lock and must never be used from two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.h"
#include "common/result.h"
#include "common/sqlite.h"

namespace ordovane::queue {

// The queue never holds more rows than this; the newest survive.
inline constexpr int64_t kMaxQueuedEvents = 5000;

// One row of a daily table: the application name or domain, and its seconds that day.
struct Usage {
  std::string name;
  int64_t seconds = 0;

  bool operator==(const Usage&) const = default;
};

class Queue {
 public:
  // Opens (creating owner-only when missing) the database at `path` and sets up its tables. When
  // that fails, writes "queue db unavailable, falling back to in-memory: <why>" to standard error and
  // gives an in-memory database instead, whose contents end with the process. Never fails back to
  // the caller: if even the in-memory database cannot be set up, the process ends with status 101.
  static Queue open(const std::filesystem::path& path);

  // A fresh in-memory database with the tables set up.
  static Result<Queue> open_in_memory();

  // REQUIRES for every call below: the queue has not been moved from.
  Queue(Queue&&) noexcept = default;
  Queue& operator=(Queue&&) noexcept = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() = default;

  // False for an in-memory or temporary database (the fallback, `open_in_memory`, a path of
  // ":memory:" or "", an in-memory URI): nothing written there survives the process.
  bool on_disk() const { return on_disk_; }

  // Runs `writes` as one transaction, so a group of writes costs one commit instead of one each.
  // Every write inside still reports its own failure and the others still land; when no
  // transaction can be begun, or the commit fails (then after a rollback), the writes run one by
  // one as they would outside. The error is the commit's (or says that the database rolled the group
  // back on its own).
  Result<void> batch(const std::function<void()>& writes);

  // ---- The event queue ----

  // Queues `event` as the newest row, replacing a queued row with the same "id", then trims the
  // queue to the `kMaxQueuedEvents` newest rows, in one commit. A failed trim is reported, but the
  // event stays, inside a batch too (when the database rolls the batch back, the event is stored
  // on its own).
  Result<void> push_event(const types::WorkEvent& event);

  // Rows in the queue, unreadable ones included; 0 when the count cannot be read.
  uint64_t count();

  // Every readable queued event, oldest first. A row whose payload is not a valid work event is
  // skipped and left in the table.
  Result<std::vector<types::WorkEvent>> load();

  // What `load` reads, unparsed: the payload of every row that holds UTF-8 text, oldest first.
  // `parse_events` then gives what `load` gives, without the database.
  Result<std::vector<std::string>> load_payloads();

  // Deletes the rows of `ids` one after the other, in one transaction, and stops at the first
  // failure; rows deleted before it stay deleted. An id without a row is no failure.
  Result<void> remove(std::span<const std::string> ids);

  // ---- Daily totals ----
  // `date` is a local date "%Y-%m-%d". Each adds `seconds` to that day's row (creating it), then
  // deletes the rows dated more than 14 days before `date`; rows after `date` are left alone. Only
  // a failure to add is reported.

  Result<void> record_usage(std::string_view date, std::string_view app_name, int64_t seconds);
  Result<void> record_domain_usage(std::string_view date, std::string_view domain, int64_t seconds);
  Result<void> record_active_seconds(std::string_view date, int64_t seconds);

  // That day's seconds per application / per domain, most seconds first. Empty when the table
  // cannot be read; a row that cannot be read is skipped.
  std::vector<Usage> usage_for(std::string_view date);
  std::vector<Usage> domain_usage_for(std::string_view date);
  // That day's active seconds; 0 when there is no row or it cannot be read.
  int64_t active_seconds_for(std::string_view date);

  // ---- Bundle identifiers ----

  // Remembers `bundle_id` as the bundle identifier of `app_name`, replacing an earlier one.
  Result<void> set_app_bundle(std::string_view app_name, std::string_view bundle_id);

  // The bundle identifier last remembered for `app_name`; nothing when there is none or it cannot
  // be read.
  std::optional<std::string> app_bundle(std::string_view app_name);

 private:
  Queue(sqlite::Connection db, bool on_disk);

  // Runs the schema script on `db`; on failure the connection is closed.
  static Result<Queue> initialize(sqlite::Connection db, bool on_disk);

  sqlite::Connection db_;
  bool on_disk_ = false;
};

// The work events among `payloads`, in order; a payload that is not a valid work event is skipped.
std::vector<types::WorkEvent> parse_events(std::span<const std::string> payloads);

namespace detail {
// The statement that trims the queue after every insert, run with ?1 bound to `kMaxQueuedEvents`.
// Named here for the tests that hold it to "keep the ?1 rows with the highest rowids".
extern const char* const kTrimStatement;
}  // namespace detail

// ---- The old JSON queue file ----

// The old file beside the database: `queue_path` with the file name's last extension replaced by
// "json", or ".json" added when it has none.
std::filesystem::path old_queue_path(const std::filesystem::path& queue_path);

enum class ImportOutcome {
  kNoFile,     // missing or unreadable (or not UTF-8): nothing happened
  kRefused,    // not a valid old queue file: kept, nothing queued
  kNotOnDisk,  // the queue is the in-memory fallback: kept for a start with a working database
  kIncomplete, // some event could not be queued: the others are queued, the file is kept
  kImported,   // every event is in the on-disk queue; the file was removed (or removing it failed)
};

// Queues the events of the old JSON queue file at `file` in file order, and removes the file only
// once every one of them is in the on-disk queue. Importing the same file again is harmless: rows
// are keyed by the event's id. Prints nothing.
ImportOutcome import_old_queue(Queue& queue, const std::filesystem::path& file);

}  // namespace ordovane::queue
