#include "trace/trace_cache.h"

#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "common/files.h"
#include "fakes/fake_secret_store.h"
#include "sqlite_fixture.h"
#include "test_support.h"
#include "trace/trace_transport.h"

namespace ordovane {
namespace {

namespace fs = std::filesystem;
using testing::FakeSecretStore;
using testing::Raw;
using testing::TempDir;
using trace_cache::Cache;

constexpr const char* kOwner = "org-1:user-1:device-1";
constexpr const char* kOtherOwner = "org-1:user-2:device-9";

trace_transport::Job job_for(std::string_view id, std::string_view operation, std::string_view payload,
                             std::string_view owner) {
  return {.id = std::string(id),
          .owner = std::string(owner),
          .session = "ep-1",
          .started = 1700000000000,
          .operation = std::string(operation),
          .metadata = json::Value{{"frameId", "f-1"}, {"sha256", std::string(64, 'a')}},
          .payload = std::string(payload)};
}

// A cache blob as the upload service builds it: the job's JSON form, then its payload.
std::string blob_for(std::string_view id, std::string_view operation = "frame", std::string_view payload = "jpeg-bytes",
                     std::string_view owner = kOwner) {
  auto job = job_for(id, operation, payload, owner);
  return trace_cache::make_blob(trace_transport::to_json_text(job), job.payload);
}

std::string read(const fs::path& path) { return files::read_all(path).value_or("<unreadable>"); }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(trace_cache::kIndexName)) names.insert(name);
  }
  return names;
}

class TraceCacheTest : public ::testing::Test {
 protected:
  // The cache folder as the Linux build places it: in the XDG data folder of a temporary home.
  fs::path dir() const { return trace_cache::folder_in(home_ / ".local/share"); }

  Cache open() {
    auto cache = Cache::open(store_, dir(), clock_);
    if (!cache) ADD_FAILURE() << cache.error();
    return std::move(*cache);
  }

  trace_cache::Key stored_key() const {
    trace_cache::Key key{};
    auto secret = store_.item(trace_cache::kKeyService, trace_cache::kKeyAccount).value_or("");
    EXPECT_EQ(secret.size(), key.size());
    std::copy_n(secret.begin(), std::min(secret.size(), key.size()), key.begin());
    return key;
  }

  // A file encrypted as the cache would write it, under its key, for fixtures with other names.
  void write_sealed(const std::string& name, std::string_view id, std::string_view blob,
                    std::string_view owner = kOwner) {
    auto sealed = trace_cache::seal(stored_key(), id, owner, blob);
    ASSERT_TRUE(sealed.has_value());
    testing::write_file(dir() / name, *sealed);
  }

  std::vector<std::string> rows(const std::string& columns = "id") {
    Raw raw(dir() / trace_cache::kIndexName);
    return raw.column("SELECT " + columns + " FROM pending ORDER BY id");
  }

  void advance() { clock_.advance(std::chrono::milliseconds(10)); }

  TempDir home_;
  FakeSecretStore store_;
  time::ManualClock clock_{time::utc(2025, 3, 1, 9)};
};

// ---- Opening and the key ----

TEST_F(TraceCacheTest, FirstOpenMakesAKeyAndAPrivateFolderLaterOpensReuseIt) {
  {
    auto cache = open();
    EXPECT_EQ(cache.limit(), 5'368'709'120u);
    EXPECT_EQ(cache.corrupt(), 0u);
  }
  auto key = store_.item(trace_cache::kKeyService, trace_cache::kKeyAccount);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(fs::exists(dir() / "receipts.sqlite3"));
  ASSERT_EQ(::stat((dir() / "receipts.sqlite3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The key is never written into the folder.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(read(entry.path()).find(*key), std::string::npos) << entry.path();
  }

  auto cache = open();
  ASSERT_TRUE(cache.put("job-1", kOwner, blob_for("job-1")).has_value());
  auto again = open();
  EXPECT_EQ(store_.writes(), 1) << "the key is made once";
  EXPECT_TRUE(again.decode(dir() / "job-1.enc").has_value());
}

TEST_F(TraceCacheTest, KeyStatesThatStopTheOpening) {
  struct Case {
    const char* name;
    std::function<void(FakeSecretStore&)> arrange;
    const char* error;
  };
  const Case cases[] = {
      {"wrong length", [](FakeSecretStore& s) { s.seed(trace_cache::kKeyService, trace_cache::kKeyAccount, std::string(31, 'k')); },
       "invalid cache key"},
      {"empty secret", [](FakeSecretStore& s) { s.seed(trace_cache::kKeyService, trace_cache::kKeyAccount, ""); },
       "invalid cache key"},
      {"locked", [](FakeSecretStore& s) { s.set_mode(FakeSecretStore::Mode::kLocked); },
       "cache key locked or unavailable"},
      {"cannot be addressed", [](FakeSecretStore& s) { s.set_mode(FakeSecretStore::Mode::kUnaddressable); },
       "cache key unavailable"},
      {"cannot be saved", [](FakeSecretStore& s) { s.refuse_writes(true); }, "cannot save cache key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSecretStore store;
    c.arrange(store);
    TempDir home;
    auto dir = trace_cache::folder_in(home.path());
    auto cache = Cache::open(store, dir, clock_);
    ASSERT_FALSE(cache.has_value());
    EXPECT_EQ(cache.error(), c.error);
    EXPECT_FALSE(fs::exists(dir)) << "nothing is created before the key is settled";
  }
}

TEST_F(TraceCacheTest, LostKeyWithEncFilesIsNeverReplaced) {
  ASSERT_TRUE(files::create_private_dirs(dir()).has_value());
  testing::write_file(dir() / "job-1.enc", "old images");
  auto cache = Cache::open(store_, dir(), clock_);
  ASSERT_FALSE(cache.has_value());
  EXPECT_EQ(cache.error(), "cache key missing; existing images retained");
  EXPECT_EQ(store_.size(), 0u);
  EXPECT_EQ(read(dir() / "job-1.enc"), "old images");
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-1.enc"});
}

TEST_F(TraceCacheTest, LostKeyWithOnlyTmpAndQuarantinedFilesGetsANewKey) {
  ASSERT_TRUE(files::create_private_dirs(dir()).has_value());
  testing::write_file(dir() / "job-1.tmp", std::string(200, 'x'));
  testing::write_file(dir() / "job-2.corrupt", std::string(200, 'y'));
  auto cache = open();
  EXPECT_EQ(store_.writes(), 1);
  ASSERT_TRUE(cache.recover().has_value());
  // The unfinished write goes; the quarantined file stays set aside and counts.
  EXPECT_EQ(cache.corrupt(), 1u);
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-2.corrupt"});
}

TEST_F(TraceCacheTest, OpeningFailuresOfTheFolderAndIndexGiveTheirMessages) {
  // A file where the folder should be.
  ASSERT_TRUE(files::create_private_dirs(dir().parent_path()).has_value());
  testing::write_file(dir(), "not a folder");
  auto listed = Cache::open(store_, dir(), clock_);
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().find("Not a directory"), std::string::npos) << listed.error();
  fs::remove(dir());

  // A folder where the index should be.
  fs::create_directories(dir() / "receipts.sqlite3");
  auto indexed = Cache::open(store_, dir(), clock_);
  ASSERT_FALSE(indexed.has_value());
  EXPECT_NE(indexed.error().find("unable to open database file"), std::string::npos) << indexed.error();
}

TEST_F(TraceCacheTest, OldIndexWithoutImageColumnGainsItCountingRowsAsImages) {
  ASSERT_TRUE(files::create_private_dirs(dir()).has_value());
  {
    Raw raw(dir() / "receipts.sqlite3");
    raw.exec(
        "CREATE TABLE pending(id TEXT PRIMARY KEY, owner TEXT NOT NULL, size INTEGER NOT NULL, state TEXT NOT NULL, "
        "created INTEGER NOT NULL); INSERT INTO pending VALUES('old-1','o',10,'pending',1),('old-2','o',10,'pending',2)");
  }
  auto cache = open();
  EXPECT_EQ(rows("image"), (std::vector<std::string>{"1", "1"}));
  ASSERT_TRUE(cache.put("chunk-1", kOwner, blob_for("chunk-1", "chunk")).has_value());
  EXPECT_EQ(cache.image_count(), 2u);
  // The next start finds the column and changes nothing.
  auto again = open();
  EXPECT_EQ(rows("image"), (std::vector<std::string>{"0", "1", "1"}));
}

// ---- Storing ----

TEST_F(TraceCacheTest, PutWritesTheEnvelopeNextGivesItBackAckForgetsIt) {
  auto cache = open();
  std::string payload(300 * 1024, 'j');
  auto blob = blob_for("job-1", "frame", payload);
  ASSERT_TRUE(cache.put("job-1", kOwner, blob).has_value());
  ASSERT_TRUE(cache.put("job-2", kOwner, blob_for("job-2")).has_value());

  // The layout, read without the cache: N, the associated data, nonce, ciphertext and tag, and
  // the key decrypts it with exactly that associated data.
  auto file = read(dir() / "job-1.enc");
  std::string ad = std::string("job-1\n") + kOwner;
  ASSERT_EQ(file.size(), ad.size() + 16 + blob.size() + 16);
  EXPECT_EQ(file.substr(0, 4), std::string("\0\0\0", 3) + static_cast<char>(ad.size()));
  EXPECT_EQ(file.substr(4, ad.size()), ad);
  EXPECT_NE(file.substr(4 + ad.size(), 12), read(dir() / "job-2.enc").substr(4 + ad.size(), 12)) << "fresh nonces";
  auto key = stored_key();
  std::string plain(blob.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(file.data());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), bytes + 4 + ad.size()), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, bytes + 4, static_cast<int>(ad.size())), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n, bytes + 16 + ad.size(),
                              static_cast<int>(blob.size())),
            1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, bytes + file.size() - 16), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, nullptr, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(plain == blob);

  struct stat st {};
  ASSERT_EQ(::stat((dir() / "job-1.enc").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"job-1.enc", "job-2.enc"}));
  EXPECT_EQ(rows("id || ' ' || size || ' ' || state || ' ' || image"),
            (std::vector<std::string>{fmt::format("job-1 {} pending 1", file.size()),
                                      fmt::format("job-2 {} pending 1", read(dir() / "job-2.enc").size())}));

  auto due = cache.next(kOwner);
  ASSERT_TRUE(due.has_value() && due->has_value());
  EXPECT_EQ((*due)->id, "job-1");
  EXPECT_TRUE((*due)->blob == blob);
  // What comes back reads as the same job.
  auto parts = trace_cache::split_blob((*due)->blob);
  ASSERT_TRUE(parts.has_value());
  auto job = trace_transport::parse_job(parts->header);
  ASSERT_TRUE(job.has_value()) << job.error();
  job->payload = std::string(parts->payload);
  EXPECT_TRUE(*job == job_for("job-1", "frame", payload, kOwner));
  ASSERT_TRUE(cache.ack("job-1").has_value());
  EXPECT_FALSE(fs::exists(dir() / "job-1.enc"));
  EXPECT_EQ(rows(), std::vector<std::string>{"job-2"});
}

TEST_F(TraceCacheTest, PutRefusesIdentitiesThatCannotBeCached) {
  auto cache = open();
  const std::string ok_id(100, 'a');
  const std::string ok_owner(512, 'o');
  struct Case {
    std::string id;
    std::string owner;
    bool accepted;
  };
  const Case cases[] = {
      {ok_id, kOwner, true},
      {"Az09_-", ok_owner, true},
      {"", kOwner, false},
      {std::string(101, 'a'), kOwner, false},
      {"a.b", kOwner, false},
      {"../x", kOwner, false},
      {"a b", kOwner, false},
      {"é", kOwner, false},
      {"job", std::string(513, 'o'), false},
      {"job", "org:\xff:dev", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " / " + std::to_string(c.owner.size()));
    auto put = cache.put(c.id, c.owner, blob_for("x"));
    if (c.accepted) {
      EXPECT_TRUE(put.has_value()) << put.error();
    } else {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error(), "invalid cache identity");
    }
  }
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{ok_id + ".enc", "Az09_-.enc"}));
}

TEST_F(TraceCacheTest, SameJobTwiceIsWrittenOnceAnotherJobUnderItsIdConflicts) {
  auto cache = open();
  auto blob = blob_for("job-1");
  ASSERT_TRUE(cache.put("job-1", kOwner, blob).has_value());
  auto first = read(dir() / "job-1.enc");
  ASSERT_TRUE(cache.put("job-1", kOwner, blob).has_value());
  EXPECT_EQ(read(dir() / "job-1.enc"), first) << "a rewrite would carry a new nonce";
  EXPECT_EQ(rows(), std::vector<std::string>{"job-1"});

  // A file whose row is gone (as after a crash before indexing) is indexed again, not rewritten.
  Raw(dir() / "receipts.sqlite3").exec("DELETE FROM pending");
  ASSERT_TRUE(cache.put("job-1", kOwner, blob).has_value());
  EXPECT_EQ(read(dir() / "job-1.enc"), first);
  EXPECT_EQ(rows("id || ' ' || size"), std::vector<std::string>{fmt::format("job-1 {}", first.size())});

  for (auto [owner, other] : {std::pair{kOwner, blob_for("job-1", "frame", "other")}, std::pair{kOtherOwner, blob}}) {
    auto conflict = cache.put("job-1", owner, other);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), "cache identity conflict");
  }
  EXPECT_EQ(read(dir() / "job-1.enc"), first);
}

TEST_F(TraceCacheTest, PutRemovesAStaleTmpAndAFailedWriteLeavesNone) {
  auto cache = open();
  testing::write_file(dir() / "job-1.tmp", "left by an earlier try");
  ASSERT_TRUE(cache.put("job-1", kOwner, blob_for("job-1")).has_value());
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-1.enc"});

  // A file size limit makes the write stop part-way, as a full disk would.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto put = cache.put("job-2", kOwner, blob_for("job-2", "frame", std::string(300 * 1024, 'j')));
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(put.has_value());
  EXPECT_NE(put.error().find("job-2.tmp"), std::string::npos) << put.error();
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-1.enc"}) << "no partial .tmp is left";
  EXPECT_EQ(rows(), std::vector<std::string>{"job-1"});
}

TEST_F(TraceCacheTest, CapacityCountsEveryCacheFileUpToExactlyTheLimit) {
  auto cache = open();
  auto blob = blob_for("job-1");
  const uint64_t file_size = (std::string("job-1\n") + kOwner).size() + 16 + blob.size() + 16;
  // A sparse quarantined file fills the cache without using the disk.
  auto filler = dir() / "filler.corrupt";
  testing::write_file(filler, "");
  testing::write_file(dir() / "other.txt", std::string(4096, 'x'));  // not a cache file
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(trace_cache::kLimit - file_size + 1)), 0);
  auto over = cache.put("job-1", kOwner, blob);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "cache capacity reached");
  EXPECT_FALSE(fs::exists(dir() / "job-1.enc"));

  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(trace_cache::kLimit - file_size)), 0);
  ASSERT_TRUE(cache.put("job-1", kOwner, blob).has_value());
  EXPECT_EQ(cache.bytes(), trace_cache::kLimit);
}

TEST_F(TraceCacheTest, BytesCountsEncTmpAndCorruptFilesOnly) {
  auto cache = open();
  testing::write_file(dir() / "a.enc", std::string(10, 'x'));
  testing::write_file(dir() / "b.tmp", std::string(20, 'x'));
  testing::write_file(dir() / "c.corrupt", std::string(30, 'x'));
  testing::write_file(dir() / "d.txt", std::string(40, 'x'));
  testing::write_file(dir() / ".enc", std::string(50, 'x'));
  EXPECT_EQ(cache.bytes(), 60u);
  fs::remove_all(dir());
  EXPECT_EQ(cache.bytes(), 0u);
}

// ---- Sending order ----

TEST_F(TraceCacheTest, NextTakesTheOldestOfItsOwnerAndMovesItToTheBack) {
  auto cache = open();
  for (auto [id, owner] : {std::pair{"a", kOwner}, std::pair{"b", kOtherOwner}, std::pair{"c", kOwner}}) {
    ASSERT_TRUE(cache.put(id, owner, blob_for(id, "frame", "p", owner)).has_value());
    advance();
  }
  std::vector<std::string> order;
  for (int i = 0; i < 4; ++i) {
    auto due = cache.next(kOwner);
    ASSERT_TRUE(due.has_value() && due->has_value());
    order.push_back((*due)->id);
    advance();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "a", "c"}));
  auto other = cache.next(kOtherOwner);
  ASSERT_TRUE(other.has_value() && other->has_value());
  EXPECT_EQ((*other)->id, "b");
  auto nobody = cache.next("org-2:user:dev");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value());
}

TEST_F(TraceCacheTest, NextFailuresLeaveTheRowAtTheBack) {
  auto cache = open();
  for (const char* id : {"gone", "moved", "fine"}) {
    ASSERT_TRUE(cache.put(id, kOwner, blob_for(id)).has_value());
    advance();
  }
  fs::remove(dir() / "gone.enc");
  // A row that names another owner than its file.
  Raw(dir() / "receipts.sqlite3").exec(std::string("UPDATE pending SET owner='") + kOtherOwner + "' WHERE id='moved'");

  auto missing = cache.next(kOwner);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();
  advance();
  auto fine = cache.next(kOwner);
  ASSERT_TRUE(fine.has_value() && fine->has_value()) << "the failing row moved behind the others";
  EXPECT_EQ((*fine)->id, "fine");

  auto mismatch = cache.next(kOtherOwner);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "cache owner mismatch");
  EXPECT_EQ(rows(), (std::vector<std::string>{"fine", "gone", "moved"}));
  EXPECT_TRUE(fs::exists(dir() / "moved.enc"));
}

TEST_F(TraceCacheTest, AStoredRowIsFinishedByTheNextNext) {
  auto cache = open();
  ASSERT_TRUE(cache.put("sent", kOwner, blob_for("sent")).has_value());
  advance();
  ASSERT_TRUE(cache.put("waiting", kOwner, blob_for("waiting")).has_value());
  Raw(dir() / "receipts.sqlite3").exec("UPDATE pending SET state='stored' WHERE id='sent'");

  auto finished = cache.next(kOwner);
  ASSERT_TRUE(finished.has_value());
  EXPECT_FALSE(finished->has_value()) << "nothing is due in the same call";
  EXPECT_FALSE(fs::exists(dir() / "sent.enc"));
  EXPECT_EQ(rows(), std::vector<std::string>{"waiting"});
  auto due = cache.next(kOwner);
  ASSERT_TRUE(due.has_value() && due->has_value());
  EXPECT_EQ((*due)->id, "waiting");
}

TEST_F(TraceCacheTest, AckOfAMissingFileSucceedsOneThatCannotBeRemovedFails) {
  auto cache = open();
  ASSERT_TRUE(cache.put("gone", kOwner, blob_for("gone")).has_value());
  ASSERT_TRUE(cache.put("stuck", kOwner, blob_for("stuck")).has_value());
  fs::remove(dir() / "gone.enc");
  ASSERT_TRUE(cache.ack("gone").has_value());

  // A non-empty folder under the job's name cannot be unlinked.
  fs::remove(dir() / "stuck.enc");
  fs::create_directories(dir() / "stuck.enc" / "inside");
  auto stuck = cache.ack("stuck");
  ASSERT_FALSE(stuck.has_value());
  EXPECT_EQ(stuck.error(), "cache delete failed");
  EXPECT_EQ(rows("id || ' ' || state"), std::vector<std::string>{"stuck stored"});
}

// ---- Reading files ----

TEST_F(TraceCacheTest, DecodeRefusesDamagedAndAlteredFiles) {
  auto cache = open();
  ASSERT_TRUE(cache.put("job-1", kOwner, blob_for("job-1")).has_value());
  const std::string good = read(dir() / "job-1.enc");
  const size_t n = std::string("job-1\n").size() + std::string(kOwner).size();

  struct Case {
    const char* name;
    std::function<std::string(std::string)> alter;
    const char* error;
  };
  const Case cases[] = {
      {"shorter than 32 bytes", [](std::string f) { return f.substr(0, 31); }, "corrupt encrypted cache"},
      {"associated data of 1025 bytes",
       [](std::string f) {
         f.replace(0, 4, std::string("\0\0\x04\x01", 4));
         return f + std::string(1100, 'x');
       },
       "corrupt encrypted cache"},
      {"shorter than N + 32", [n](std::string f) { return f.substr(0, n + 31); }, "corrupt encrypted cache"},
      {"associated data not UTF-8", [](std::string f) { f[6] = '\xff'; return f; }, "cache header"},
      {"no line feed", [](std::string f) { f[4 + 5] = '_'; return f; }, "cache identity"},
      {"owner changed", [](std::string f) { f[4 + 6] = 'O'; return f; }, "cache authentication failed"},
      {"truncated", [](std::string f) { f.pop_back(); return f; }, "cache authentication failed"},
      {"tag byte flipped", [](std::string f) { f.back() ^= 1; return f; }, "cache authentication failed"},
      // Through replace: at -O2, g++ 12 takes the copy for a short string and warns of a write past its
      // in-place buffer at this offset.
      {"ciphertext byte flipped",
       [n](std::string f) {
         f.replace(n + 20, 1, 1, static_cast<char>(f[n + 20] ^ 0x80));
         return f;
       },
       "cache authentication failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_file(dir() / "probe.enc", c.alter(good));
    auto decoded = cache.decode(dir() / "probe.enc");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), c.error);
  }
  auto decoded = cache.decode(dir() / "job-1.enc");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->id, "job-1");
  EXPECT_EQ(decoded->owner, kOwner);
}

TEST_F(TraceCacheTest, SealedBlobsOfEverySmallLengthDecodeToExactlyTheirBytes) {
  auto cache = open();
  // Short blobs cross the string's in-place and first heap sizes, where a buffer gets more room
  // than was asked for; none of that room may end up in the blob.
  for (size_t length = 0; length <= 40; ++length) {
    SCOPED_TRACE(length);
    const std::string blob(length, static_cast<char>('a' + length % 26));
    write_sealed("probe.enc", "job-1", blob);
    auto decoded = cache.decode(dir() / "probe.enc");
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(decoded->blob, blob);
  }
}

TEST_F(TraceCacheTest, ImageFlagAndBlobParts) {
  struct Case {
    const char* name;
    std::string blob;
    bool image;
  };
  const Case cases[] = {
      {"frame", blob_for("a", "frame"), true},
      {"chunk", blob_for("a", "chunk"), false},
      {"manifest", blob_for("a", "manifest", ""), false},
      {"header not JSON", trace_cache::make_blob("{not json", "p"), true},
      {"operation not a text", trace_cache::make_blob(R"({"operation":3})", "p"), true},
      {"no operation", trace_cache::make_blob(R"({"id":"a"})", "p"), true},
      {"header not an object", trace_cache::make_blob(R"(["chunk"])", "p"), true},
      {"repeated key", trace_cache::make_blob(R"({"operation":"chunk","operation":"chunk"})", "p"), true},
      {"header length beyond the blob", std::string("\0\0\0\x50{}", 6), true},
      {"shorter than 4 bytes", std::string("\0\0", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trace_cache::is_image(c.blob), c.image);
  }

  const auto blob = trace_cache::make_blob("{}", "payload");
  auto parts = trace_cache::split_blob(blob);
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->header, "{}");
  EXPECT_EQ(parts->payload, "payload");
  EXPECT_TRUE(trace_cache::split_blob(trace_cache::make_blob("", "")).has_value());
  std::string big_header(trace_cache::kMaxHeader + 1, ' ');
  for (const std::string& bad : {std::string("\0\0\0", 3), std::string("\0\0\0\x05{}", 6), trace_cache::make_blob(big_header, "")}) {
    auto split = trace_cache::split_blob(bad);
    ASSERT_FALSE(split.has_value());
    EXPECT_EQ(split.error(), "invalid cached job");
  }
}

// ---- Recovery ----

TEST_F(TraceCacheTest, RecoveryReindexesRenamesAndSetsAsideWithTheCounts) {
  { auto first = open(); }  // makes the key
  ASSERT_TRUE(files::create_private_dirs(dir()).has_value());
  const auto frame = blob_for("good");
  write_sealed("good.enc", "good", frame);
  write_sealed("wrong-name.enc", "misnamed", blob_for("misnamed", "chunk"));
  write_sealed("done.tmp", "done", blob_for("done"));
  write_sealed("back.corrupt", "back", blob_for("back"));
  write_sealed("torn.tmp", "torn", blob_for("torn"));
  testing::write_file(dir() / "torn.tmp", read(dir() / "torn.tmp").substr(0, 40));
  write_sealed("cut.enc", "cut", blob_for("cut"));
  testing::write_file(dir() / "cut.enc", read(dir() / "cut.enc").substr(0, 60));
  testing::write_file(dir() / "still.corrupt", "garbage");
  // A damaged file whose quarantine name is taken: both are kept.
  testing::write_file(dir() / "taken.enc", "garbage one");
  testing::write_file(dir() / "taken.corrupt", "garbage two");
  // A leftover copy of a job that is already in place, and another job claiming a used id.
  write_sealed("copy.tmp", "good", frame);
  write_sealed("rival.tmp", "good", blob_for("good", "frame", "another payload"));
  testing::write_file(dir() / "notes.txt", "not a cache file");
  // Not a file at all, so it cannot be removed as an unfinished write.
  fs::create_directories(dir() / "odd.tmp" / "inside");

  auto cache = open();
  ASSERT_TRUE(cache.recover().has_value());
  // cut.enc, still.corrupt, taken.enc, taken.corrupt, the rival and the folder.
  EXPECT_EQ(cache.corrupt(), 6u);
  EXPECT_EQ(names_in(dir()), (std::set<std::string>{"back.enc", "cut.corrupt", "done.enc", "good.enc", "misnamed.enc",
                                                     "notes.txt", "odd.corrupt", "rival.corrupt", "still.corrupt",
                                                     "taken.1.corrupt", "taken.corrupt"}));
  EXPECT_EQ(read(dir() / "taken.corrupt"), "garbage two");
  EXPECT_EQ(read(dir() / "taken.1.corrupt"), "garbage one");
  auto good = cache.decode(dir() / "good.enc");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->blob == frame);

  std::vector<std::string> expected;
  for (const char* id : {"back", "done", "good", "misnamed"}) {
    expected.push_back(fmt::format("{} {} {}", id, fs::file_size(dir() / (std::string(id) + ".enc")),
                                   std::string(id) == "misnamed" ? 0 : 1));
  }
  EXPECT_EQ(rows("id || ' ' || size || ' ' || image"), expected);

  // Every start counts the quarantined files again and moves nothing.
  auto names = names_in(dir());
  auto again = open();
  ASSERT_TRUE(again.recover().has_value());
  EXPECT_EQ(again.corrupt(), 6u);
  EXPECT_EQ(names_in(dir()), names);
}

TEST_F(TraceCacheTest, RecoveryWithAnotherKeySetsFilesAsideAndTheOldKeyBringsThemBack) {
  std::string old_key;
  {
    auto cache = open();
    ASSERT_TRUE(cache.put("job-1", kOwner, blob_for("job-1")).has_value());
    old_key = *store_.item(trace_cache::kKeyService, trace_cache::kKeyAccount);
  }
  store_.seed(trace_cache::kKeyService, trace_cache::kKeyAccount, std::string(32, 'n'));
  {
    auto cache = open();
    ASSERT_TRUE(cache.recover().has_value());
    EXPECT_EQ(cache.corrupt(), 1u);
    EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-1.corrupt"});
  }
  store_.seed(trace_cache::kKeyService, trace_cache::kKeyAccount, old_key);
  auto cache = open();
  ASSERT_TRUE(cache.recover().has_value());
  EXPECT_EQ(cache.corrupt(), 0u);
  EXPECT_EQ(names_in(dir()), std::set<std::string>{"job-1.enc"});
  auto due = cache.next(kOwner);
  ASSERT_TRUE(due.has_value() && due->has_value());
  EXPECT_EQ((*due)->id, "job-1");
}

TEST_F(TraceCacheTest, RecoveryStopsAtADecodedIdThatCannotBeAFileName) {
  { auto first = open(); }
  write_sealed("odd.enc", "not/a name", blob_for("x"));
  auto cache = open();
  auto recovered = cache.recover();
  ASSERT_FALSE(recovered.has_value());
  EXPECT_EQ(recovered.error(), "cache identity");
}

TEST_F(TraceCacheTest, LegacyReceiptsReplaceByKeyAndListInPathOrder) {
  auto cache = open();
  ASSERT_TRUE(cache.legacy_receipt("ep-1", kOwner, "0002.png", "f2", "h2").has_value());
  ASSERT_TRUE(cache.legacy_receipt("ep-1", kOwner, "0001.png", "old", "old").has_value());
  ASSERT_TRUE(cache.legacy_receipt("ep-1", kOwner, "0001.png", "f1", "h1").has_value());
  ASSERT_TRUE(cache.legacy_receipt("ep-1", kOtherOwner, "0003.png", "f3", "h3").has_value());
  auto frames = cache.legacy_frames("ep-1", kOwner);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(json::dump(json::Value(*frames)), R"([{"frameId":"f1","sha256":"h1"},{"frameId":"f2","sha256":"h2"}])");
}

}  // namespace
}  // namespace ordovane
