#include "trace/trace_cache.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/log.h"
#include "common/text.h"

namespace ordovane::trace_cache {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; "
    "CREATE TABLE IF NOT EXISTS pending(id TEXT PRIMARY KEY, owner TEXT NOT NULL, size INTEGER NOT NULL, "
    "state TEXT NOT NULL, created INTEGER NOT NULL, image INTEGER NOT NULL DEFAULT 1); "
    "CREATE TABLE IF NOT EXISTS legacy_receipts(session TEXT NOT NULL, owner TEXT NOT NULL, path TEXT NOT NULL, "
    "frame_id TEXT NOT NULL, sha256 TEXT NOT NULL, PRIMARY KEY(session,owner,path));";
constexpr const char* kTableInfo = "PRAGMA table_info(pending)";
constexpr const char* kAddImage = "ALTER TABLE pending ADD COLUMN image INTEGER NOT NULL DEFAULT 1";

constexpr const char* kIndex =
    "INSERT OR IGNORE INTO pending(id,owner,size,state,created,image) VALUES(?1,?2,?3,'pending',?4,?5)";
constexpr const char* kNext = "SELECT id,state FROM pending WHERE owner=?1 ORDER BY created LIMIT 1";
constexpr const char* kMoveBack = "UPDATE pending SET created=?2 WHERE id=?1";
constexpr const char* kMarkStored = "UPDATE pending SET state='stored' WHERE id=?1";
constexpr const char* kDelete = "DELETE FROM pending WHERE id=?1";
constexpr const char* kImageCount = "SELECT count(*) FROM pending WHERE image=1";
constexpr const char* kLegacyFrames =
    "SELECT frame_id,sha256 FROM legacy_receipts WHERE session=?1 AND owner=?2 ORDER BY path";
constexpr const char* kLegacyReceipt = "INSERT OR REPLACE INTO legacy_receipts VALUES(?1,?2,?3,?4,?5)";

// OpenSSL's update calls take an int length; larger inputs go through in pieces.
constexpr size_t kCipherChunk = size_t{1} << 30;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
std::string os_error(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

uint32_t read_be32(std::string_view bytes) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

void write_be32(char* out, uint32_t value) {
  out[0] = static_cast<char>(value >> 24);
  out[1] = static_cast<char>(value >> 16);
  out[2] = static_cast<char>(value >> 8);
  out[3] = static_cast<char>(value);
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

bool cache_extension(const fs::path& name) {
  auto ext = name.extension();
  return ext == ".enc" || ext == ".tmp" || ext == ".corrupt";
}

struct FreeCipher {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeCipher>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Runs `in` through the cipher into `out` (same length).
bool cipher_update(EVP_CIPHER_CTX* ctx, bool encrypt, std::string_view in, unsigned char* out) {
  while (!in.empty()) {
    size_t piece = std::min(in.size(), kCipherChunk);
    int written = 0;
    int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, bytes_of(in), static_cast<int>(piece))
                     : EVP_DecryptUpdate(ctx, out, &written, bytes_of(in), static_cast<int>(piece));
    if (ok != 1 || static_cast<size_t>(written) != piece) return false;
    in.remove_prefix(piece);
    out += piece;
  }
  return true;
}

// Whether `path` names anything (a dangling link included); an error other than "missing" fails.
Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(fmt::format("cannot read {}: {}", path.string(), os_error(errno)));
}

Result<uint64_t> size_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(fmt::format("cannot read {}: {}", path.string(), os_error(errno)));
  return static_cast<uint64_t>(st.st_size);
}

Result<void> remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(fmt::format("cannot remove {}: {}", path.string(), os_error(errno)));
  }
  return {};
}

// Writes `data` into a new owner-only file at `path` and flushes it to the disk. On failure the
// partial file is removed again: left behind, the next start would take it for a damaged job.
Result<void> write_new_file(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", path.string(), os_error(errno)));
  auto failed = [&](std::string_view what, int err) -> Result<void> {
    ::close(fd);
    ::unlink(path.c_str());
    return fail(fmt::format("cannot {} {}: {}", what, path.string(), os_error(err)));
  };
  if (::fchmod(fd, 0600) != 0) return failed("protect", errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return failed("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), os_error(err)));
  }
  return {};
}

enum class Move { kMoved, kTaken };

// Moves `from` to `to` unless `to` exists: a hard link claims the new name atomically (it fails
// when the name is taken), then the old name goes. A crash in between leaves the same file under
// both names, which the next recovery resolves as a leftover copy. Where the file system has no
// hard links, a check and a rename do the same while nothing else writes the folder.
Result<Move> move_no_replace(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    if (::unlink(from.c_str()) != 0) {
      return fail(fmt::format("cannot remove {}: {}", from.string(), os_error(errno)));
    }
    return Move::kMoved;
  }
  int err = errno;
  if (err == EEXIST) return Move::kTaken;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EMLINK) {
    return fail(fmt::format("cannot move {} to {}: {}", from.string(), to.string(), os_error(err)));
  }
  auto taken = present(to);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return Move::kTaken;
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(fmt::format("cannot move {} to {}: {}", from.string(), to.string(), os_error(errno)));
  }
  return Move::kMoved;
}

// Sets a file aside under its stem with the extension "corrupt", or, when that name is taken, with
// a number before the extension; no quarantined file is ever replaced.
Result<void> quarantine(const fs::path& file) {
  auto dir = file.parent_path();
  auto stem = file.stem().string();
  for (int n = 0; n < 1000; ++n) {
    auto name = n == 0 ? stem + ".corrupt" : fmt::format("{}.{}.corrupt", stem, n);
    auto moved = move_no_replace(file, dir / name);
    if (!moved) return fail(std::move(moved.error()));
    if (*moved == Move::kMoved) return {};
  }
  return fail(fmt::format("cannot set {} aside: every quarantine name is taken", file.string()));
}

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(fmt::format("cannot list {}: {}", dir.string(), os_error(ec)));
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return fail(fmt::format("cannot list {}: {}", dir.string(), os_error(ec)));
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> fill_random(unsigned char* out, size_t size) {
  // getentropy serves at most 256 bytes a call, more than a key or a nonce needs.
  if (::getentropy(out, size) != 0) return fail(os_error(errno));
  return {};
}

}  // namespace

fs::path folder_in(const fs::path& user_data_dir) { return user_data_dir / fs::path(std::string(kFolder)); }

bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Result<Key> obtain_key(platform::SecretStore& store, const fs::path& dir) {
  auto found = store.get(kKeyService, kKeyAccount);
  switch (found.status) {
    case platform::SecretStatus::kUnaddressable:
      log::linef("cache key: {}", found.detail);
      return fail("cache key unavailable");
    case platform::SecretStatus::kUnavailable:
      log::linef("cache key: {}", found.detail);
      return fail("cache key locked or unavailable");
    case platform::SecretStatus::kFound: {
      Key key{};
      bool fits = found.secret.size() == key.size();
      if (fits) std::memcpy(key.data(), found.secret.data(), key.size());
      OPENSSL_cleanse(found.secret.data(), found.secret.size());
      if (!fits) return fail("invalid cache key");
      return key;
    }
    case platform::SecretStatus::kNotFound:
      break;
  }

  auto exists = present(dir);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) {
    auto names = list_names(dir);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) {
      if (fs::path(name).extension() == ".enc") return fail("cache key missing; existing images retained");
    }
  }

  Key key{};
  if (auto drawn = fill_random(key.data(), key.size()); !drawn) {
    log::linef("cache key: no random bytes: {}", drawn.error());
    return fail("cannot save cache key");
  }
  auto saved = store.set(kKeyService, kKeyAccount,
                         std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (!saved) {
    OPENSSL_cleanse(key.data(), key.size());
    log::linef("cache key: {}", saved.error());
    return fail("cannot save cache key");
  }
  return key;
}

Result<std::string> seal(const Key& key, std::string_view id, std::string_view owner, std::string_view blob) {
  size_t associated = id.size() + 1 + owner.size();
  if (associated > kMaxAssociated) return fail("cache encryption failed");
  size_t body = 4 + associated + kNonceSize;
  bool ok = false;
  std::string out;
  // Every byte is written below; filling the buffer with zeros first would cost as much again as
  // the encryption of a large job.
  const size_t total = body + blob.size() + kTagSize;
  // The operation's size argument is not used: this library version passes the grown capacity
  // there (30 for a request of 16 to 29 bytes), not the length asked for.
  out.resize_and_overwrite(total, [&](char* data, size_t) {
    const size_t size = total;
    write_be32(data, static_cast<uint32_t>(associated));
    std::memcpy(data + 4, id.data(), id.size());
    data[4 + id.size()] = '\n';
    std::memcpy(data + 5 + id.size(), owner.data(), owner.size());
    auto* bytes = reinterpret_cast<unsigned char*>(data);
    unsigned char* nonce = bytes + 4 + associated;
    if (!fill_random(nonce, kNonceSize)) return size;

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int ignored = 0;
    ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
         EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &ignored, bytes + 4, static_cast<int>(associated)) == 1 &&
         cipher_update(ctx.get(), true, blob, bytes + body) &&
         EVP_EncryptFinal_ex(ctx.get(), bytes + body + blob.size(), &ignored) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), bytes + body + blob.size()) == 1;
    return size;
  });
  if (!ok) return fail("cache encryption failed");
  return out;
}

Result<Cache> Cache::open(platform::SecretStore& store, const fs::path& dir, time::Clock& clock) {
  auto key = obtain_key(store, dir);
  if (!key) return fail(std::move(key.error()));
  auto cache = with_key(dir, *key, clock);
  OPENSSL_cleanse(key->data(), key->size());
  return cache;
}

Result<Cache> Cache::with_key(const fs::path& dir, const Key& key, time::Clock& clock) {
  if (auto made = files::create_private_dirs(dir); !made) return fail(std::move(made.error()));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("cannot protect {}: {}", dir.string(), os_error(errno)));
  }
  // The index names jobs and owners; SQLite would create it as the umask allows.
  auto index_path = fs::absolute(dir / fs::path(std::string(kIndexName)));
  (void)files::touch_private(index_path);  // when this fails, opening says why

  auto conn = sqlite::Connection::open(index_path.string(), {.access = sqlite::Access::kReadWriteCreate, .uri = true});
  if (!conn) return fail(std::move(conn.error()));
  if (auto made = conn->exec(kSchema); !made) return fail(std::move(made.error()));

  // Databases from before the image flag lack its column; their rows count as images.
  auto info = conn->prepare(kTableInfo);
  if (!info) return fail(std::move(info.error()));
  bool has_image = false;
  while (true) {
    auto row = info->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    if (info->text(1) == "image") has_image = true;
  }
  if (!has_image) {
    if (auto added = conn->exec(kAddImage); !added) return fail(std::move(added.error()));
  }
  return Cache(dir, std::move(*conn), key, clock);
}

Cache::Cache(fs::path dir, sqlite::Connection conn, const Key& key, time::Clock& clock)
    : dir_(std::move(dir)), conn_(std::move(conn)), key_(key), clock_(&clock) {}

Cache::Cache(Cache&& other) noexcept
    : dir_(std::move(other.dir_)),
      conn_(std::move(other.conn_)),
      key_(other.key_),
      limit_(other.limit_),
      corrupt_(other.corrupt_),
      clock_(other.clock_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

Cache& Cache::operator=(Cache&& other) noexcept {
  if (this != &other) {
    dir_ = std::move(other.dir_);
    conn_ = std::move(other.conn_);
    key_ = other.key_;
    limit_ = other.limit_;
    corrupt_ = other.corrupt_;
    clock_ = other.clock_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

Cache::~Cache() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<Decoded> Cache::decode(const fs::path& path) const {
  // No file larger than the whole cache was ever written by it; reading one would only fill memory.
  std::error_code ec;
  if (auto size = fs::file_size(path, ec); !ec && size > kLimit) return fail("corrupt encrypted cache");
  auto data = files::read_all(path);
  if (!data) return fail(std::move(data.error()));
  std::string_view file(*data);

  if (file.size() < 32) return fail("corrupt encrypted cache");
  uint32_t associated = read_be32(file);
  if (associated > kMaxAssociated || file.size() < size_t{associated} + 32) return fail("corrupt encrypted cache");
  auto ad = file.substr(4, associated);
  if (!text::is_valid_utf8(ad)) return fail("cache header");
  auto lf = ad.find('\n');
  if (lf == std::string_view::npos) return fail("cache identity");

  auto nonce = file.substr(4 + associated, kNonceSize);
  auto sealed = file.substr(4 + associated + kNonceSize);
  auto ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));

  bool ok = false;
  std::string blob;
  // As in `seal`, the length asked for, not the operation's size argument, which can be larger and
  // would leave bytes nobody wrote at the end of the blob.
  blob.resize_and_overwrite(ciphertext.size(), [&](char* data, size_t) {
    const size_t size = ciphertext.size();
    auto* out = reinterpret_cast<unsigned char*>(data);
    CipherContext ctx(EVP_CIPHER_CTX_new());
    int ignored = 0;
    ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
         EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), bytes_of(nonce)) == 1 &&
         EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, bytes_of(ad), static_cast<int>(ad.size())) == 1 &&
         cipher_update(ctx.get(), false, ciphertext, out) &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + size, &ignored) == 1;
    // Unauthenticated bytes never leave this function, not even as leftovers in memory.
    if (!ok) OPENSSL_cleanse(data, size);
    return size;
  });
  if (!ok) {
    return fail("cache authentication failed");
  }
  return Decoded{std::string(ad.substr(0, lf)), std::string(ad.substr(lf + 1)), std::move(blob)};
}

uint64_t Cache::bytes() const {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!cache_extension(it->path().filename())) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    total = saturating_add(total, static_cast<uint64_t>(st.st_size));
  }
  return total;
}

Result<void> Cache::index(std::string_view id, std::string_view owner, uint64_t size, bool image) {
  // Only ids that can be file names get a row, so no row can ever point outside the folder.
  if (!valid_id(id)) return fail("invalid cache identity");
  return conn_.run(kIndex, id, owner, static_cast<int64_t>(size), time::unix_millis(clock_->now_utc()),
                   int64_t{image ? 1 : 0});
}

Result<void> Cache::put(std::string_view id, std::string_view owner, std::string_view blob) {
  // An owner that is not UTF-8 could be written but never read back: the file would be set aside
  // as damaged at the next start.
  if (!valid_id(id) || owner.size() > kMaxOwner || !text::is_valid_utf8(owner)) {
    return fail("invalid cache identity");
  }
  auto enc = dir_ / (std::string(id) + ".enc");
  auto tmp = dir_ / (std::string(id) + ".tmp");

  auto exists = present(enc);
  if (!exists) return fail(std::move(exists.error()));
  if (*exists) {
    auto existing = decode(enc);
    if (!existing) return fail(std::move(existing.error()));
    if (existing->id != id || existing->owner != owner || existing->blob != blob) {
      return fail("cache identity conflict");
    }
    auto size = size_of(enc);
    if (!size) return fail(std::move(size.error()));
    return index(id, owner, *size, is_image(blob));
  }
  if (auto removed = remove_file(tmp); !removed) return removed;

  auto envelope = seal(key_, id, owner, blob);
  if (!envelope) return fail(std::move(envelope.error()));
  if (saturating_add(bytes(), envelope->size()) > limit_) return fail("cache capacity reached");

  if (auto written = write_new_file(tmp, *envelope); !written) return written;
  if (::rename(tmp.c_str(), enc.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(fmt::format("cannot rename {} to {}: {}", tmp.string(), enc.string(), os_error(err)));
  }
  // Until the folder is synced, the new name may not survive a power loss.
  if (auto synced = files::sync_dir(dir_); !synced) return synced;
  return index(id, owner, envelope->size(), is_image(blob));
}

Result<std::optional<Due>> Cache::next(std::string_view owner) {
  std::string id;
  std::string state;
  {
    auto stmt = conn_.prepare(kNext);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind(1, owner); !bound) return fail(std::move(bound.error()));
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) return std::optional<Due>();
    id = stmt->as_text(0).value_or("");
    state = stmt->as_text(1).value_or("");
  }
  if (state == "stored") {
    if (auto acked = ack(id); !acked) return fail(std::move(acked.error()));
    return std::optional<Due>();
  }
  if (auto moved = conn_.run(kMoveBack, std::string_view(id), time::unix_millis(clock_->now_utc())); !moved) {
    return fail(std::move(moved.error()));
  }
  if (!valid_id(id)) return fail("invalid cache identity");
  auto decoded = decode(dir_ / (id + ".enc"));
  if (!decoded) return fail(std::move(decoded.error()));
  if (decoded->owner != owner) return fail("cache owner mismatch");
  return std::optional<Due>(Due{std::move(id), std::move(decoded->blob)});
}

Result<void> Cache::ack(std::string_view id) {
  if (auto marked = conn_.run(kMarkStored, id); !marked) return marked;
  // An id that cannot be a file name has no file; its row goes all the same. Never a path outside
  // the folder, whatever a row says.
  if (valid_id(id)) {
    auto enc = dir_ / (std::string(id) + ".enc");
    if (::unlink(enc.c_str()) != 0 && errno != ENOENT) return fail("cache delete failed");
  }
  return conn_.run(kDelete, id);
}

Result<uint64_t> Cache::image_count() {
  auto stmt = conn_.prepare(kImageCount);
  if (!stmt) return fail(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(std::move(row.error()));
  if (!*row) return uint64_t{0};
  return static_cast<uint64_t>(std::max<int64_t>(0, stmt->integer(0).value_or(0)));
}

Result<void> Cache::legacy_receipt(std::string_view session, std::string_view owner, std::string_view path,
                                   std::string_view frame_id, std::string_view sha256) {
  return conn_.run(kLegacyReceipt, session, owner, path, frame_id, sha256);
}

Result<std::vector<json::Value>> Cache::legacy_frames(std::string_view session, std::string_view owner) {
  auto stmt = conn_.prepare(kLegacyFrames);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_all(session, owner); !bound) return fail(std::move(bound.error()));
  std::vector<json::Value> frames;
  while (true) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    frames.push_back(json::Value{{"frameId", stmt->as_text(0).value_or("")}, {"sha256", stmt->as_text(1).value_or("")}});
  }
  return frames;
}

Result<void> Cache::recover() {
  auto names = list_names(dir_);
  if (!names) return fail(std::move(names.error()));

  struct Found {
    fs::path path;
    std::string id;
    std::string owner;
    bool image = true;
  };
  std::vector<Found> decodable;
  std::vector<fs::path> undecodable;
  for (const auto& name : *names) {
    fs::path path = dir_ / name;
    if (!cache_extension(path.filename())) continue;
    auto decoded = decode(path);
    if (!decoded) {
      undecodable.push_back(path);
      continue;
    }
    if (!valid_id(decoded->id)) return fail("cache identity");
    decodable.push_back({path, std::move(decoded->id), std::move(decoded->owner), is_image(decoded->blob)});
  }

  bool changed = false;
  // Files that do not decode go first, so the names they hold are free for files that do.
  for (const auto& path : undecodable) {
    auto ext = path.extension();
    if (ext == ".tmp") {
      // An unfinished write that was never acknowledged: the job is still with whoever wrote it.
      // Something that cannot even be removed (a folder under that name) is set aside instead.
      changed = true;
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    }
    ++corrupt_;
    if (ext != ".corrupt") {
      if (auto set_aside = quarantine(path); !set_aside) return set_aside;
      changed = true;
    }
  }

  // Files already under their right name keep it; the others move to theirs, in name order.
  std::stable_partition(decodable.begin(), decodable.end(),
                        [](const Found& f) { return f.path.filename() == f.id + ".enc"; });
  for (const auto& found : decodable) {
    auto target = dir_ / (found.id + ".enc");
    if (found.path != target) {
      auto moved = move_no_replace(found.path, target);
      if (!moved) return fail(std::move(moved.error()));
      changed = true;
      if (*moved == Move::kTaken) {
        auto ours = decode(found.path);
        auto theirs = decode(target);
        if (ours && theirs && ours->id == theirs->id && ours->owner == theirs->owner && ours->blob == theirs->blob) {
          // The same job is already in place: this is a leftover copy.
          if (auto removed = remove_file(found.path); !removed) return removed;
        } else {
          // Another job claims the same id; neither is dropped, this one waits to be looked at.
          ++corrupt_;
          if (found.path.extension() != ".corrupt") {
            if (auto set_aside = quarantine(found.path); !set_aside) return set_aside;
          }
        }
        continue;
      }
    }
    auto size = size_of(target);
    if (!size) return fail(std::move(size.error()));
    if (auto indexed = index(found.id, found.owner, *size, found.image); !indexed) return indexed;
  }
  if (changed) {
    if (auto synced = files::sync_dir(dir_); !synced) return synced;
  }
  return {};
}

bool is_image(std::string_view blob) {
  if (blob.size() < 4) return true;
  uint32_t length = read_be32(blob);
  if (length > blob.size() - 4) return true;
  auto header = json::parse(blob.substr(4, length));
  if (!header || !header->is_object()) return true;
  auto it = header->find("operation");
  if (it == header->end() || !it->is_string()) return true;
  return it->get_ref<const std::string&>() == "frame";
}

std::string make_blob(std::string_view header, std::string_view payload) {
  std::string blob(4 + header.size() + payload.size(), '\0');
  write_be32(blob.data(), static_cast<uint32_t>(header.size()));
  std::memcpy(blob.data() + 4, header.data(), header.size());
  std::memcpy(blob.data() + 4 + header.size(), payload.data(), payload.size());
  return blob;
}

Result<BlobParts> split_blob(std::string_view blob) {
  if (blob.size() < 4) return fail("invalid cached job");
  uint32_t length = read_be32(blob);
  if (length > kMaxHeader || blob.size() - 4 < length) return fail("invalid cached job");
  return BlobParts{blob.substr(4, length), blob.substr(4 + length)};
}

}  // namespace ordovane::trace_cache
