#include "trace/upload_service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "test_support.h"
#include "trace/migration.h"
#include "trace/trace_cache.h"
#include "trace/upload_retry.h"
#include "trace/upload_submission.h"
#include "upload_fixture.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using namespace upload_test;
using fakes::FakeService;
using fakes::Reply;
using trace_transport::Job;
using trace_transport::Service;


// A slot of its own for each started service. Slots live as long as the process, as the real one
// does, since the threads of the services they hold do.
trace_transport::ServiceSlot& fresh_slot() {
  // Never destroyed, so what the slots keep stays reachable to the end.
  static auto& slots = *new std::deque<trace_transport::ServiceSlot>;
  return slots.emplace_back();
}

// An outcome as a text, for comparisons: "ok", "ok: true" or "error: …".
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return fmt::format("ok: {}", *r);
  }
}

namespace fs = std::filesystem;

// A manual clock that can change the world when someone waits on it: the handshake the store loop
// tests use to mend or keep a failing cache between two attempts.
class HookClock final : public time::Clock {
 public:
  explicit HookClock(time::TimePoint start) : inner_(start) {}
  time::TimePoint now_utc() override { return inner_.now_utc(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard held(mutex_);
      sleeps_.push_back(duration.count());
    }
    inner_.sleep_for(duration);
    if (on_sleep) on_sleep(duration);
  }
  bool wait_until(time::TimePoint deadline, time::Stopper& stopper) override {
    return inner_.wait_until(deadline, stopper);
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard held(mutex_);
    return sleeps_;
  }
  std::chrono::milliseconds slept() const { return inner_.slept(); }
  void advance(std::chrono::milliseconds d) { inner_.advance(d); }
  void wait_for_waiters(size_t count) const { inner_.wait_for_waiters(count); }
  size_t waiters() const { return inner_.waiters(); }

  std::function<void(std::chrono::milliseconds)> on_sleep;

 private:
  time::ManualClock inner_;
  mutable std::mutex mutex_;
  std::vector<int64_t> sleeps_;
};

class UploadService : public ::testing::Test {
 protected:
  UploadService() {
    agent_ = image_agent(fake_.base_url(), time::system_clock());
    auto opened = trace_cache::Cache::open(store_, cache_dir(), clock_);
    if (!opened) throw std::runtime_error(opened.error());
    cache_ = std::make_shared<trace_cache::Cache>(std::move(*opened));
    rebuild();
  }

  void rebuild() {
    auto [sender, receiver] = trace_transport::bounded_channel<Job>(trace_transport::kChannelCapacity);
    trace_transport::Pacing pacing;
    pacing.clock = &clock_;
    service_ = std::make_shared<Service>(std::move(sender), agent_, cache_, trace_transport::Client{}, pacing);
    receiver_.emplace(std::move(receiver));
  }

  fs::path cache_dir() const { return trace_cache::folder_in(home_ / "data"); }

  // Cached jobs of `owner`, taken out in order without acknowledging them.
  std::vector<Job> cached(const std::string& owner = kOwner) {
    std::vector<Job> out;
    auto held = service_->cache.lock();
    for (;;) {
      // Each look moves the job to the back by its time, so time must move between two looks.
      clock_.advance(1ms);
      auto due = (*held)->next(owner);
      if (!due || !*due || (!out.empty() && out.front().id == (*due)->id)) break;
      auto parts = trace_cache::split_blob((*due)->blob);
      auto job = trace_transport::parse_job(parts->header);
      job->payload = std::string(parts->payload);
      out.push_back(*job);
    }
    return out;
  }

  // A file the cache counts against its limit without holding a job, leaving `room` bytes below it.
  void fill_cache_leaving(uint64_t room) {
    const fs::path filler = cache_dir() / "filler.tmp";
    fs::remove(filler);
    const uint64_t used = cache_->bytes();
    fs::resize_file((testing::write_file(filler, ""), filler), cache_->limit() - used - room);
  }
  void empty_filler() { fs::remove(cache_dir() / "filler.tmp"); }

  Job sized(std::string id, size_t bytes) {
    Job job = frame_job(std::move(id));
    job.payload.assign(bytes, 'j');
    return job;
  }

  testing::TempDir home_;
  FakeService fake_;
  testing::FakeSecretStore store_;
  HookClock clock_{time::utc(2025, 3, 1, 9, 0, 0, 250)};
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<trace_cache::Cache> cache_;
  std::shared_ptr<Service> service_;
  std::optional<trace_transport::JobReceiver> receiver_;
};

TEST_F(UploadService, AFullChannelSendsTheNextJobToTheCacheUncounted) {
  for (size_t i = 0; i < trace_transport::kChannelCapacity; ++i) {
    ASSERT_TRUE(service_->submit(sized(fmt::format("job-{}", i), 10)));
  }
  EXPECT_EQ(service_->queued.load(), 64u);
  EXPECT_EQ(service_->memory_bytes.load(), 640u);
  ASSERT_TRUE(service_->submit(sized("overflow", 10)));
  EXPECT_EQ(service_->queued.load(), 64u);
  EXPECT_EQ(service_->memory_bytes.load(), 640u);
  auto stored = cached();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], sized("overflow", 10)) << "the whole job, payload included";
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(UploadService, MemoryCapBoundary) {
  const uint64_t cap = trace_transport::kMemoryCap;
  ASSERT_TRUE(service_->submit(sized("big", cap - 10)));
  ASSERT_TRUE(service_->submit(sized("to-the-cap", 10)));
  EXPECT_EQ(service_->memory_bytes.load(), cap) << "exactly at the cap is still memory";
  EXPECT_EQ(service_->queued.load(), 2u);
  ASSERT_TRUE(service_->submit(sized("past-the-cap", 1)));
  EXPECT_EQ(service_->memory_bytes.load(), cap);
  EXPECT_EQ(service_->queued.load(), 2u);
  auto stored = cached();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "past-the-cap");
  EXPECT_EQ(receiver_->receive()->id, "big");
  EXPECT_EQ(receiver_->receive()->id, "to-the-cap");
}

TEST_F(UploadService, DeliverSendsOrStoresAndAlwaysReleasesTheCounters) {
  // A live success changes neither the pause nor the last error.
  service_->paused.store(true);
  service_->fail("earlier");
  ASSERT_TRUE(service_->submit(frame_job("live-1")));
  service_->deliver(*receiver_->receive());
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_TRUE(service_->paused.load());
  EXPECT_EQ(service_->last_error.copy(), "earlier");
  EXPECT_TRUE(cached().empty());

  // A failed exchange records its text and stores the job.
  fake_.set_replies("PUT", "/v1/trace/frame", {Reply::with(500)});
  ASSERT_TRUE(service_->submit(frame_job("live-2")));
  service_->deliver(*receiver_->receive());
  EXPECT_EQ(service_->last_error.copy(), "画像送信 HTTP 500");
  auto stored = cached();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], frame_job("live-2"));

  // Once shutdown has begun nothing is sent: the job is stored with the drain's text.
  const size_t sent_before = fake_.requests().size();
  ASSERT_TRUE(service_->submit(frame_job("live-3")));
  service_->begin_shutdown();
  service_->deliver(*receiver_->receive());
  EXPECT_EQ(fake_.requests().size(), sent_before);
  EXPECT_EQ(service_->last_error.copy(), "終了時の送信待ちを保存しています");
  EXPECT_EQ(cached().size(), 2u);

  EXPECT_EQ(service_->queued.load(), 0u);
  EXPECT_EQ(service_->memory_bytes.load(), 0u);
  EXPECT_TRUE(clock_.sleeps().empty()) << "every store succeeded at once";
}

TEST_F(UploadService, StoreLoopRetriesAfterItsWaitUntilTheCacheTakesTheJob) {
  fill_cache_leaving(0);
  int failures_left = 2;
  clock_.on_sleep = [&](std::chrono::milliseconds) {
    if (--failures_left == 0) empty_filler();
  };
  // From submit: waits of 1 s; the caller's thread stores the job (the channel is full).
  for (size_t i = 0; i < trace_transport::kChannelCapacity; ++i) ASSERT_TRUE(service_->submit(sized(fmt::format("q{}", i), 1)));
  ASSERT_TRUE(service_->submit(frame_job("from-submit")));
  EXPECT_EQ(clock_.sleeps(), (std::vector<int64_t>{1000, 1000}));
  EXPECT_EQ(service_->last_error.copy(), "cache capacity reached");
  EXPECT_TRUE(service_->paused.load());
  EXPECT_EQ(cached().size(), 1u);

  // From deliver: waits of 5 s.
  fill_cache_leaving(0);
  failures_left = 1;
  fake_.set_replies("POST", "/v1/trace/session", {Reply::with(503)});
  service_->deliver(*receiver_->receive());
  EXPECT_EQ(clock_.sleeps(), (std::vector<int64_t>{1000, 1000, 5000}));
  EXPECT_EQ(cached().size(), 2u);
}

TEST_F(UploadService, JobsTheCacheCanNeverTakeAreDroppedWithTheErrorRecorded) {
  Job long_id = frame_job(std::string(101, 'a'));
  Job long_owner = frame_job("owner-too-long");
  long_owner.owner = std::string(513, 'o');
  ASSERT_TRUE(service_->persist(frame_job("taken")));
  Job conflict = frame_job("taken");
  conflict.payload = "another image";
  const std::pair<Job, const char*> cases[] = {
      {long_id, "invalid cache identity"}, {long_owner, "invalid cache identity"}, {conflict, "cache identity conflict"}};
  for (const auto& [job, error] : cases) {
    service_->paused.store(false);
    service_->store(job, 5s);
    EXPECT_EQ(service_->last_error.copy(), error);
    EXPECT_TRUE(service_->paused.load());
  }
  EXPECT_TRUE(clock_.sleeps().empty()) << "no second attempt";
  EXPECT_EQ(cached(), std::vector<Job>{frame_job("taken")});
}

TEST_F(UploadService, AfterShutdownBeganAStoreLoopGivesUpAtTheDrainDeadline) {
  fill_cache_leaving(0);
  service_->begin_shutdown();
  clock_.advance(30s);
  service_->store(frame_job("late"), 5s);
  // 30 s had passed; 5 s would overshoot the give-up at 34 s, so the last wait is cut to 4 s.
  EXPECT_EQ(clock_.sleeps(), (std::vector<int64_t>{4000}));
  EXPECT_EQ(service_->last_error.copy(), "終了までに保存できなかった送信データを破棄しました");
  empty_filler();
  EXPECT_TRUE(cached().empty());
}

TEST_F(UploadService, RetrySendsTheCachedJobAndOnlyThenClearsPauseAndError) {
  ASSERT_TRUE(service_->persist(frame_job("cached-1")));
  ASSERT_TRUE(service_->persist(chunk_job()));
  Job foreign = frame_job("foreign");
  foreign.owner = "org-9:user-2:dev-3";
  ASSERT_TRUE(service_->persist(foreign));

  // A failed exchange keeps the job and is the result.
  fake_.set_replies("PUT", "/v1/trace/frame", {Reply::with(502)});
  service_->paused.store(true);
  service_->fail("earlier");
  auto failed = service_->retry();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "画像送信 HTTP 502");
  EXPECT_EQ(service_->last_error.copy(), "earlier") << "the retry thread records it, not retry itself";
  EXPECT_EQ(cached().size(), 2u);
  fake_.set_replies("PUT", "/v1/trace/frame", {});

  // Successes clear both, one job per call; then there is nothing to do for this device.
  std::vector<std::string> sent;
  for (int i = 0; i < 2; ++i) {
    auto done = service_->retry();
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(*done);
    EXPECT_FALSE(service_->paused.load());
    EXPECT_EQ(service_->last_error.copy(), std::nullopt);
    sent.push_back(fake_.requests().back().path());
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"/v1/trace/chunk", "/v1/trace/frame"}));
  EXPECT_EQ(fakes::frame_metadata(fake_.requests()[1]).value_or(nullptr).value("frameId", ""), "cached-1")
      << "the payload and metadata come back from the cache";
  auto idle = service_->retry();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(cached("org-9:user-2:dev-3").size(), 1u) << "another owner's job waits for its device";
}

TEST_F(UploadService, RetryDoesNothingWithoutImageCaptureOrAfterShutdown) {
  ASSERT_TRUE(service_->persist(frame_job("cached-1")));
  change_agent(*agent_, [](auto& in) { in.policy.collection_enabled = false; });
  EXPECT_EQ(outcome(service_->retry()), "ok: false");
  change_agent(*agent_, [](auto& in) { in.policy.collection_enabled = true; });
  agent_->disconnect();
  EXPECT_EQ(outcome(service_->retry()), "ok: false");
  agent_->configure(fake_.base_url(), device());
  change_agent(*agent_, [](auto& in) { in.policy_synced = true; });
  service_->begin_shutdown();
  EXPECT_EQ(outcome(service_->retry()), "ok: false");
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(cached().size(), 1u);
}

TEST_F(UploadService, CachedBlobsThatAreNoJob) {
  struct Case {
    const char* name;
    std::string blob;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"shorter than its length", "abc", "invalid cached job"},
      {"header longer than the blob", std::string("\0\0\0\x09{}", 6), "invalid cached job"},
      {"header above 2 MiB", trace_cache::make_blob(std::string(2'097'153, ' '), ""), "invalid cached job"},
      {"header not a job", trace_cache::make_blob("{}", "x"), "missing field `id`"},
  };
  for (const auto& c : cases) {
    {
      auto held = service_->cache.lock();
      ASSERT_TRUE((*held)->put("bad", kOwner, c.blob)) << c.name;
    }
    auto outcome = service_->retry();
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
    auto held = service_->cache.lock();
    ASSERT_TRUE((*held)->ack("bad"));
  }
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(UploadService, ARefusedTokenPausesUntilANewTokenSendsACachedJob) {
  ASSERT_TRUE(service_->persist(frame_job("cached-1")));
  fake_.set_replies("POST", "/v1/trace/session", {Reply::with(401)});
  auto refused = service_->retry();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "認証または収集権限を確認してください");
  EXPECT_TRUE(service_->paused.load());
  const size_t sent = fake_.requests().size();
  auto blocked = service_->retry();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "認証更新が必要です");
  EXPECT_EQ(fake_.requests().size(), sent);

  fake_.set_replies("POST", "/v1/trace/session", {});
  agent_->configure(fake_.base_url(), device("device-token-2"));
  change_agent(*agent_, [](auto& in) { in.policy_synced = true; });
  auto done = service_->retry();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(service_->paused.load());
}

TEST_F(UploadService, ShutdownWithNothingQueuedSucceedsAtOnce) {
  EXPECT_TRUE(trace_transport::shutdown(service_.get()));
  EXPECT_TRUE(service_->shutdown.load());
  EXPECT_TRUE(service_->retry_stopper.stopped());
  EXPECT_TRUE(clock_.sleeps().empty());
  EXPECT_TRUE(trace_transport::shutdown(nullptr)) << "no service, nothing to drain";
}

TEST_F(UploadService, ShutdownReportsAStalledExchangeWhichThenFinishesNormally) {
  trace_transport::ServiceSlot& slot = fresh_slot();
  Reply held = Reply::with(200, R"({"status":"registered"})");
  held.mode = fakes::Mode::hold;
  fake_.set_replies("POST", "/v1/trace/session", {held});
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(trace_transport::kChannelCapacity);
  trace_transport::Pacing pacing;
  pacing.clock = &clock_;
  auto service = std::make_shared<Service>(std::move(sender), agent_, cache_, trace_transport::Client{}, pacing);
  ASSERT_TRUE(trace_transport::start(slot, service, std::move(receiver)));
  EXPECT_EQ(outcome(trace_transport::start(slot, service, trace_transport::bounded_channel<Job>(1).second)),
            "error: transport already initialized");

  ASSERT_TRUE(service->submit(frame_job("stalled")));
  ASSERT_TRUE(fake_.wait_for_held(1, 10s));
  auto drained = trace_transport::shutdown(service.get());
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), "未送信画像の保存が完了していません");
  EXPECT_GE(clock_.slept(), 35s);
  EXPECT_EQ(service->queued.load(), 1u);

  // The exchange began before shutdown and ends as it would have: sent, not stored.
  fake_.release();
  ASSERT_TRUE(testing::eventually([&] { return service->queued.load() == 0; }))
      << "the stalled exchange did not finish once released";
  EXPECT_EQ(fake_.requests().back().path(), "/v1/trace/frame");
  EXPECT_TRUE(cached().empty());
  EXPECT_TRUE(trace_transport::shutdown(service.get()));
}

TEST_F(UploadService, TheRetryThreadSendsCachedJobsAfterItsPauseAndShutdownEndsIt) {
  trace_transport::ServiceSlot& slot = fresh_slot();
  ASSERT_TRUE(service_->persist(frame_job("cached-1")));
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(trace_transport::kChannelCapacity);
  trace_transport::Pacing pacing;
  pacing.clock = &clock_;
  auto service = std::make_shared<Service>(std::move(sender), agent_, cache_, trace_transport::Client{}, pacing);
  service->paused.store(true);
  ASSERT_TRUE(trace_transport::start(slot, service, std::move(receiver)));

  // The first pause is 1 s and the jitter of the clock's 250 ms; nothing goes out before it ends.
  clock_.wait_for_waiters(1);
  clock_.advance(1249ms);
  EXPECT_TRUE(fake_.requests().empty());
  clock_.advance(1ms);
  ASSERT_TRUE(fake_.wait_for_requests(2, 10s));
  ASSERT_TRUE(testing::eventually([&] { return !service->paused.load(); }))
      << "the retry thread's send did not clear the pause";
  EXPECT_TRUE(cached().empty());

  // Back in its pause; shutdown ends it at once and the thread stops.
  clock_.wait_for_waiters(1);
  ASSERT_TRUE(trace_transport::shutdown(service.get()));
  ASSERT_TRUE(testing::eventually([&] { return clock_.waiters() == 0; })) << "the retry thread did not stop";
  EXPECT_EQ(fake_.requests().size(), 2u);
}

TEST_F(UploadService, TransferStatusCountsImagesAndTellsWhyCaptureIsHeldBack) {
  ASSERT_TRUE(service_->persist(frame_job("f-1")));
  ASSERT_TRUE(service_->persist(frame_job("f-2")));
  ASSERT_TRUE(service_->persist(chunk_job()));
  ASSERT_TRUE(service_->submit(sized("in-memory", 1234)));
  service_->fail("画像送信 HTTP 500");

  auto status = trace_transport::transfer_status(service_.get());
  EXPECT_EQ(status.queued_images, 2u);
  EXPECT_EQ(status.cached_bytes, cache_->bytes());
  EXPECT_GT(status.cached_bytes, 0u);
  EXPECT_EQ(status.memory_bytes, 1234u);
  EXPECT_FALSE(status.paused);
  EXPECT_EQ(status.last_error, "画像送信 HTTP 500");
  EXPECT_EQ(json::dump(trace_transport::to_ordered(status)),
            fmt::format(R"({{"queuedImages":2,"cachedBytes":{},"memoryBytes":1234,"paused":false,)"
                        R"("lastError":"画像送信 HTTP 500","legacyPending":false}})",
                        status.cached_bytes));

  // Exactly 9 MiB of room left is enough; a byte less holds capture back.
  fill_cache_leaving(trace_transport::kStatusHeadroom);
  EXPECT_FALSE(trace_transport::transfer_status(service_.get()).paused);
  fill_cache_leaving(trace_transport::kStatusHeadroom - 1);
  EXPECT_TRUE(trace_transport::transfer_status(service_.get()).paused);
  EXPECT_FALSE(service_->paused.load());
  empty_filler();

  service_->last_error.replace(std::nullopt);
  service_->paused.store(true);
  status = trace_transport::transfer_status(service_.get());
  EXPECT_TRUE(status.paused);
  EXPECT_EQ(json::dump(trace_transport::to_ordered(status)).find(R"("lastError":null)") != std::string::npos, true);
}

TEST_F(UploadService, TransferStatusWithQuarantinedFilesAndWithoutAService) {
  testing::write_file(cache_dir() / "broken.enc", std::string(100, 'x'));
  auto reopened = trace_cache::Cache::open(store_, cache_dir(), clock_);
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(reopened->recover());
  cache_ = std::make_shared<trace_cache::Cache>(std::move(*reopened));
  rebuild();
  service_->fail("older text");
  auto status = trace_transport::transfer_status(service_.get());
  EXPECT_TRUE(status.paused);
  EXPECT_FALSE(service_->paused.load());
  EXPECT_EQ(status.last_error, "破損した送信キャッシュを隔離しました。確認が必要です");
  EXPECT_EQ(status.cached_bytes, 100u) << "quarantined bytes still count";

  EXPECT_EQ(trace_transport::transfer_status(nullptr),
            (trace_transport::TransferStatus{.paused = true, .last_error = "画像送信の初期化が必要です"}));
  EXPECT_EQ(json::dump(trace_transport::to_ordered(trace_transport::transfer_status(nullptr))),
            R"({"queuedImages":0,"cachedBytes":0,"memoryBytes":0,"paused":true,)"
            R"("lastError":"画像送信の初期化が必要です","legacyPending":false})");
}

TEST(LegacyPending, AnUnmarkedEpisodeFolderWaits) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    bool pending;
  };
  const std::vector<Case> cases = {
      {"no folder", [](const fs::path& root) { fs::remove(root); }, false},
      {"empty folder", [](const fs::path&) {}, false},
      {"an episode", [](const fs::path& root) { fs::create_directory(root / "ep-1"); }, true},
      {"any name counts", [](const fs::path& root) { fs::create_directory(root / "misc"); }, true},
      {"migrated",
       [](const fs::path& root) {
         fs::create_directory(root / "ep-1");
         testing::write_file(root / "ep-1" / ".migrated-v2", "");
       },
       false},
      {"only files", [](const fs::path& root) { testing::write_file(root / "ep-1", "x"); }, false},
      {"a link to a folder is no folder",
       [](const fs::path& root) {
         fs::create_directory(root.parent_path() / "elsewhere");
         fs::create_directory_symlink(root.parent_path() / "elsewhere", root / "ep-1");
       },
       false},
      {"root is a file",
       [](const fs::path& root) {
         fs::remove(root);
         testing::write_file(root, "x");
       },
       false},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    fs::create_directory(home / "OrdovaneTrace");
    c.arrange(home / "OrdovaneTrace");
    EXPECT_EQ(trace_transport::legacy_exists(home / "OrdovaneTrace"), c.pending) << c.name;
  }
  EXPECT_FALSE(trace_transport::legacy_exists(std::nullopt)) << "no home for old episodes";
}

TEST(Initialize, OpensTheCacheStartsTheThreadsAndUploadsASubmittedJob) {
  trace_transport::ServiceSlot& slot = fresh_slot();
  testing::TempDir home;
  FakeService fake;
  auto agent = image_agent(fake.base_url(), time::system_clock());
  testing::FakeSecretStore store;
  trace_transport::Setup setup;
  setup.secret_store = &store;

  // No data folder: the user has no home for the cache.
  EXPECT_EQ(outcome(trace_transport::initialize(slot, agent, setup)), "error: HOME unavailable");
  setup.user_data_dir = home / "data";
  store.set_mode(testing::FakeSecretStore::Mode::kLocked);
  auto locked = trace_transport::initialize(slot, agent, setup);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "cache key locked or unavailable");
  EXPECT_FALSE(slot.is_set());

  store.set_mode(testing::FakeSecretStore::Mode::kNormal);
  ASSERT_TRUE(trace_transport::initialize(slot, agent, setup));
  EXPECT_EQ(outcome(trace_transport::initialize(slot, agent, setup)), "error: transport already initialized");
  auto service = slot.get();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(fs::is_directory(trace_cache::folder_in(home / "data")));

  ASSERT_TRUE(service->submit(frame_job()));
  ASSERT_TRUE(fake.wait_for_requests(2, 10s));
  ASSERT_TRUE(trace_transport::shutdown(service.get()));
  EXPECT_EQ(fake.requests().back().path(), "/v1/trace/frame");
  EXPECT_EQ(trace_transport::transfer_status(service.get()).memory_bytes, 0u);
}

}  // namespace
}  // namespace ordovane
