// The encrypted image cache: upload jobs that could not be sent at once, kept on disk until the
// retry thread has delivered them. One file per job ("<id>.enc") encrypted with AES-256-GCM under a
// key that only the user's secret store holds, in an owner-only folder, with a SQLite index of the
// waiting jobs ("receipts.sqlite3", which also keeps the old episode migration's receipts). Files
// it cannot decode are set aside ("<name>.corrupt") and counted, which keeps capture refused until
// someone removes them; their bytes still count against the 5 GiB limit.
//
// Start-up opens it (`open`) and runs `recover` on the main thread before any upload thread exists;
// from then on every call runs under the upload service's cache mutex. The object has no lock of
// its own and must never be used from two threads at once.
//
// A file on disk (big-endian numbers):
//   envelope  N:u32 | associated data (N bytes: id "\n" owner) | nonce (12) | ciphertext | tag (16)
//   blob      H:u32 | header (H bytes: the job's JSON form) | payload
// The envelope's associated data is authenticated, so an id or owner changed on disk is refused.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "platform/secret_store.h"

namespace ordovane::trace_cache {

// The secret store item that holds the key: the key's 32 raw bytes, made at run time.
inline constexpr std::string_view kKeyService = "com.kestova.ordovane-ai.image-cache";
inline constexpr std::string_view kKeyAccount = "aes-v1";

// The cache folder's place inside the per-user data folder (Application Support on macOS, the XDG
// data folder on Linux).
inline constexpr std::string_view kFolder = "com.kestova.ordovane-ai/image-cache";
inline constexpr std::string_view kIndexName = "receipts.sqlite3";

// Bytes all ".enc", ".tmp" and ".corrupt" files together may hold.
inline constexpr uint64_t kLimit = 5'368'709'120;  // 5 GiB

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMaxAssociated = 1024;
inline constexpr size_t kMaxId = 100;
inline constexpr size_t kMaxOwner = 512;
inline constexpr size_t kMaxHeader = 2'097'152;  // 2 MiB

using Key = std::array<unsigned char, kKeySize>;

// `user_data_dir` / kFolder.
std::filesystem::path folder_in(const std::filesystem::path& user_data_dir);

// 1 to 100 characters from A-Z, a-z, 0-9, "_" and "-": the ids whose jobs can be cached (the id is
// the file name).
bool valid_id(std::string_view id);

// The cache key from the store (the first steps of opening). When the store has no item and no
// ".enc" file lies in `dir`, a new key is drawn from the operating system's random source and
// saved; while ".enc" files exist a lost key is never replaced, so they stay readable once the old
// key is back.
Result<Key> obtain_key(platform::SecretStore& store, const std::filesystem::path& dir);

// A decoded cache file.
struct Decoded {
  std::string id;
  std::string owner;
  std::string blob;
};

// The next job due for sending.
struct Due {
  std::string id;
  std::string blob;
};

class Cache {
 public:
  // The whole opening: the key (`obtain_key`), then `with_key`.
  static Result<Cache> open(platform::SecretStore& store, const std::filesystem::path& dir, time::Clock& clock);

  // Creates `dir` (owner-only), opens its index, creating it when missing, and brings its schema
  // up to date. `clock` gives the index's times and must outlive the cache.
  static Result<Cache> with_key(const std::filesystem::path& dir, const Key& key, time::Clock& clock);

  Cache(Cache&&) noexcept;
  Cache& operator=(Cache&&) noexcept;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache();  // wipes the key from memory

  // The start-up scan, once, before any upload thread exists. Every file that decodes is indexed
  // under its right name ("<id>.enc"), so a complete ".tmp" and a quarantined file that decodes again
  // become normal jobs; a ".tmp" that does not decode is an unfinished write and is deleted; an
  // ".enc" or ".corrupt" file that does not decode is set aside as ".corrupt" and counted. A rename
  // never replaces an existing file: a file whose right name is taken by the same job is a leftover
  // copy and is removed, one whose name is taken by another job is set aside and counted.
  Result<void> recover();

  // Stores one job. REQUIRES: `blob` is a cache blob (`make_blob`). An id that already has an
  // ".enc" file holding the same job is only indexed again; one holding another job is refused.
  // Once this returns, the file is on disk and its name is synced; a failure leaves no ".tmp".
  Result<void> put(std::string_view id, std::string_view owner, std::string_view blob);

  // The oldest job of `owner`, moved to the back of the order before its file is read, so a job
  // that keeps failing lets the others pass. Nothing when none waits (a row already acknowledged
  // by the service is finished off first).
  Result<std::optional<Due>> next(std::string_view owner);

  // Forgets a delivered job: its file and its row. A missing file counts as removed.
  Result<void> ack(std::string_view id);

  // Adds a 'pending' row for a file; an existing row of that id stays as it is.
  Result<void> index(std::string_view id, std::string_view owner, uint64_t size, bool image);

  // Reads and decrypts one file with this cache's key.
  Result<Decoded> decode(const std::filesystem::path& path) const;

  // Bytes held by ".enc", ".tmp" and ".corrupt" files, counted anew from the folder's listing
  // (0 when it cannot be listed).
  uint64_t bytes() const;

  // Rows whose job is an image.
  Result<uint64_t> image_count();

  // The old episode migration's receipts: one per frame file sent, replaced when written again.
  Result<void> legacy_receipt(std::string_view session, std::string_view owner, std::string_view path,
                              std::string_view frame_id, std::string_view sha256);
  // The frames sent for that episode and owner, in the order of their file names, each as
  // {"frameId": …, "sha256": …}.
  Result<std::vector<json::Value>> legacy_frames(std::string_view session, std::string_view owner);

  const std::filesystem::path& dir() const { return dir_; }
  uint64_t limit() const { return limit_; }
  // Files that could not be decoded at start-up; raised only by `recover`.
  uint64_t corrupt() const { return corrupt_; }

 private:
  Cache(std::filesystem::path dir, sqlite::Connection conn, const Key& key, time::Clock& clock);

  std::filesystem::path dir_;
  sqlite::Connection conn_;
  Key key_;
  uint64_t limit_ = kLimit;
  uint64_t corrupt_ = 0;
  time::Clock* clock_;
};

// The image flag of a blob: false only for a blob whose header is readable JSON naming an
// "operation" other than "frame".
bool is_image(std::string_view blob);

// A cache blob: the header's length, the header, the payload.
std::string make_blob(std::string_view header, std::string_view payload);

// The parts of a blob as the retry reads it: refuses ("invalid cached job") a blob shorter than
// 4 bytes, a header above 2 MiB and a blob shorter than its header. The views point into `blob`.
struct BlobParts {
  std::string_view header;
  std::string_view payload;
};
Result<BlobParts> split_blob(std::string_view blob);

// The envelope of a job: the associated data ("<id>\n<owner>") sealed with `key` and a fresh nonce
// from the operating system's random source. Exposed for the benchmark and for tests that build
// files by hand; `put` is the way to store a job.
Result<std::string> seal(const Key& key, std::string_view id, std::string_view owner, std::string_view blob);

}  // namespace ordovane::trace_cache
