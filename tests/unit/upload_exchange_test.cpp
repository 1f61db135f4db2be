#include "trace/upload_exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_service.h"
#include "test_support.h"
#include "upload_fixture.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using namespace upload_test;
using fakes::FakeService;
using fakes::Reply;
using trace_transport::Job;
using trace_transport::Service;


// Real time of day; a wait only yields and is counted, so a caller waiting for a slot spins
// without sleeping and the test can see that it waits.
class CountingClock final : public time::Clock {
 public:
  time::TimePoint now_utc() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    sleeps_.fetch_add(1);
    slept_ms_.fetch_add(duration.count());
    std::this_thread::yield();
  }
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<uint64_t> sleeps_{0};
  std::atomic<int64_t> slept_ms_{0};
};

class Exchange : public ::testing::Test {
 protected:
  Exchange() {
    agent_ = image_agent(fake_.base_url(), time::system_clock());
    auto [sender, receiver] = trace_transport::bounded_channel<Job>(trace_transport::kChannelCapacity);
    trace_transport::Pacing pacing;
    pacing.clock = &clock_;
    service_ = std::make_shared<Service>(std::move(sender), agent_, nullptr, trace_transport::Client{}, pacing);
  }

  std::vector<fakes::RecordedRequest> requests() const { return fake_.requests(); }
  std::vector<fakes::RecordedRequest> uploads() const {
    auto all = requests();
    std::erase_if(all, [](const auto& r) { return r.path() == "/v1/trace/session"; });
    return all;
  }

  FakeService fake_;
  CountingClock clock_;
  std::shared_ptr<agent::Agent> agent_;
  std::shared_ptr<Service> service_;
};

TEST_F(Exchange, RegistrationThenEachUploadExactlyAsTheServiceExpectsIt) {
  const Job jobs[] = {frame_job(), chunk_job(), manifest_job()};
  for (const Job& job : jobs) {
    auto sent = service_->request(job);
    ASSERT_TRUE(sent) << job.operation << ": " << sent.error();
  }
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 6u);
  const std::string registration =
      R"({"id":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF","protocolVersion":2,"startedAtMs":1740820000123})";
  for (size_t i = 0; i < 6; i += 2) {
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].target, "/v1/trace/session?protocolVersion=2");
    EXPECT_EQ(seen[i].header("content-type"), "application/json");
    EXPECT_EQ(seen[i].body, registration);
  }
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer device-token-1") << r.target;
    EXPECT_EQ(r.header("expect"), std::nullopt) << r.target;
  }

  const auto& frame = seen[1];
  EXPECT_EQ(frame.method, "PUT");
  EXPECT_EQ(frame.target, "/v1/trace/frame?protocolVersion=2");
  EXPECT_EQ(frame.header("content-type"), "image/jpeg");
  EXPECT_EQ(frame.body, jobs[0].payload);
  auto metadata_text = fakes::frame_metadata_text(frame);
  ASSERT_TRUE(metadata_text) << metadata_text.error();
  EXPECT_EQ(*metadata_text, json::dump(jobs[0].metadata)) << "compact, keys in ascending order";
  EXPECT_EQ(fakes::frame_metadata(frame).value(), jobs[0].metadata);

  const auto& chunk = seen[3];
  EXPECT_EQ(chunk.method, "PUT");
  EXPECT_EQ(chunk.target, "/v1/trace/chunk?sessionId=ep-6F9619FF-8B86-D011-B42D-00C04FC964FF&name=events&index=3");
  EXPECT_EQ(chunk.header("content-type"), std::nullopt) << "no form type the client did not ask for";
  EXPECT_EQ(chunk.body, jobs[1].payload);

  const auto& manifest = seen[5];
  EXPECT_EQ(manifest.method, "POST");
  EXPECT_EQ(manifest.target, "/v1/trace/manifest");
  EXPECT_EQ(manifest.header("content-type"), "application/json");
  EXPECT_EQ(manifest.body,
            R"({"chunks":[],"endedAtMs":1740820900000,"frames":[{"frameId":"a","sha256":"b"}],)"
            R"("losses":[{"count":1,"reason":"capture_failed"}],"protocolVersion":2,)"
            R"("sessionId":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF"})");
  EXPECT_EQ(service_->in_flight.load(), 0u);
  EXPECT_FALSE(service_->paused.load());
}

TEST_F(Exchange, ChunkAddressValuesNeverChangeTheQuery) {
  // A missing index is written as JSON null; a value that could end or extend the query is escaped.
  Job job = chunk_job();
  job.metadata.erase("index");
  job.session = "s&x=1#f";
  job.metadata["name"] = "events focus";
  ASSERT_TRUE(service_->request(job));
  EXPECT_EQ(uploads().at(0).target, "/v1/trace/chunk?sessionId=s%26x%3D1%23f&name=events%20focus&index=null");
}

TEST_F(Exchange, AcknowledgementsThatDoNotMatch) {
  struct Case {
    const char* name;
    Job job;
    std::string method;
    std::string path;
    std::string answer;  // of the upload, when `path` is given
    std::string error;   // empty: delivered
    std::string registration = R"({"status":"registered"})";
  };
  const Job frame = frame_job();
  const std::string frame_id = frame.metadata["frameId"];
  const std::string sha = frame.metadata["sha256"];
  const std::string chunk_sha = chunk_job().metadata["sha256"];
  auto frame_ack = [&](json::Value ack) { return json::dump(ack); };
  Job frame_without_id = frame;
  frame_without_id.metadata.erase("frameId");

  std::vector<Case> cases = {
      {"registration not JSON", frame, "", "", "", "invalid registration ACK", "registered"},
      {"registration status other", frame, "", "", "", "invalid registration ACK", R"({"status":"ok"})"},
      {"registration status not text", frame, "", "", "", "invalid registration ACK", R"({"status":["registered"]})"},
      {"frame answer not JSON", frame, "PUT", "/v1/trace/frame", "stored", "invalid storage ACK"},
      {"frame other sha256", frame, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "stored"}, {"frameId", frame_id}, {"sha256", std::string(64, '0')}}),
       "image storage ACK mismatch"},
      {"frame other id", frame, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "stored"}, {"frameId", "x"}, {"sha256", sha}}), "image storage ACK mismatch"},
      {"frame id missing in the answer", frame, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "stored"}, {"sha256", sha}}), "image storage ACK mismatch"},
      {"frame status other", frame, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "complete"}, {"frameId", frame_id}, {"sha256", sha}}), "image storage ACK mismatch"},
      {"frame answer an array", frame, "PUT", "/v1/trace/frame", "[]", "image storage ACK mismatch"},
      {"frame id missing on both sides", frame_without_id, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "stored"}, {"sha256", sha}}), ""},
      {"frame sha256 as number", frame, "PUT", "/v1/trace/frame",
       frame_ack({{"status", "stored"}, {"frameId", frame_id}, {"sha256", 1}}), "image storage ACK mismatch"},
      {"chunk other sha256", chunk_job(), "PUT", "/v1/trace/chunk", R"({"status":"stored","sha256":"0"})",
       "event storage ACK mismatch"},
      {"chunk status other", chunk_job(), "PUT", "/v1/trace/chunk",
       json::dump(json::Value{{"status", "registered"}, {"sha256", chunk_sha}}), "event storage ACK mismatch"},
      {"chunk answer not JSON", chunk_job(), "PUT", "/v1/trace/chunk", "", "invalid storage ACK"},
      {"manifest partial", manifest_job(), "POST", "/v1/trace/manifest", R"({"status":"partial"})", ""},
      {"manifest stored", manifest_job(), "POST", "/v1/trace/manifest", R"({"status":"stored"})",
       "manifest ACK mismatch"},
      {"manifest answer a text", manifest_job(), "POST", "/v1/trace/manifest", R"("complete")",
       "manifest ACK mismatch"},
  };
  for (const auto& c : cases) {
    fake_.set_replies("POST", "/v1/trace/session", {Reply::with(200, c.registration)});
    if (!c.path.empty()) fake_.set_replies(c.method, c.path, {Reply::with(200, c.answer)});
    auto sent = service_->request(c.job);
    if (c.error.empty()) {
      EXPECT_TRUE(sent) << c.name << ": " << sent.error();
    } else {
      ASSERT_FALSE(sent) << c.name;
      EXPECT_EQ(sent.error(), c.error) << c.name;
    }
    if (!c.path.empty()) fake_.set_replies(c.method, c.path, {});
  }
  EXPECT_FALSE(service_->paused.load());
  EXPECT_EQ(service_->rejected_token.copy(), std::nullopt);
}

TEST_F(Exchange, ChunkWithoutTextNameAndUnknownOperationRegisterButSendNothingMore) {
  Job no_name = chunk_job();
  no_name.metadata.erase("name");
  Job number_name = chunk_job();
  number_name.metadata["name"] = 1;
  Job odd = frame_job();
  odd.operation = "video";
  const std::pair<Job, const char*> cases[] = {
      {no_name, "invalid chunk"}, {number_name, "invalid chunk"}, {odd, "unknown transport operation"}};
  for (const auto& [job, error] : cases) {
    auto sent = service_->request(job);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), error);
  }
  auto seen = requests();
  EXPECT_EQ(seen.size(), 3u);
  for (const auto& r : seen) EXPECT_EQ(r.path(), "/v1/trace/session");
}

TEST_F(Exchange, RefusalsBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Job job;
    const char* error;
  };
  Job other_owner = frame_job();
  other_owner.owner = "org-9:user-2:dev-3";
  const std::vector<Case> cases = {
      {"another owner's job", [] {}, other_owner, "画像の所有者または収集設定が変更されました"},
      {"collection disabled",
       [&] {
         change_agent(*agent_, [](auto& in) { in.policy.collection_enabled = false; });
       },
       frame_job(), "画像の所有者または収集設定が変更されました"},
      {"a token refused before", [&] { service_->rejected_token.replace(trace_transport::hash(kToken)); },
       frame_job(), "認証更新が必要です"},
      {"owner change checked before the refused token",
       [&] { service_->rejected_token.replace(trace_transport::hash(kToken)); }, other_owner,
       "画像の所有者または収集設定が変更されました"},
      {"no device connected", [&] { agent_->disconnect(); }, frame_job(), "画像送信モードまたは接続を確認してください"},
      {"image capture not allowed",
       [&] {
         agent_->configure(fake_.base_url(), device());
         change_agent(*agent_, [](auto& in) { in.policy.perception_mode = "local"; });
       },
       frame_job(), "画像送信モードまたは接続を確認してください"},
  };
  for (const auto& c : cases) {
    agent_ = image_agent(fake_.base_url(), time::system_clock());
    auto [sender, receiver] = trace_transport::bounded_channel<Job>(1);
    service_ = std::make_shared<Service>(std::move(sender), agent_, nullptr);
    c.arrange();
    auto sent = service_->request(c.job);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.error) << c.name;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Exchange, HttpFailures) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Reply reply;
    const char* error;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"500 on the upload", "PUT", "/v1/trace/frame", Reply::with(500), "画像送信 HTTP 500", false},
      {"404 on the registration", "POST", "/v1/trace/session", Reply::with(404), "画像送信 HTTP 404", false},
      {"403 on the registration", "POST", "/v1/trace/session", Reply::with(403), "認証または収集権限を確認してください",
       true},
      {"401 on the upload", "PUT", "/v1/trace/frame", Reply::with(401), "認証または収集権限を確認してください", true},
  };
  for (const auto& c : cases) {
    agent_ = image_agent(fake_.base_url(), time::system_clock());
    auto [sender, receiver] = trace_transport::bounded_channel<Job>(1);
    service_ = std::make_shared<Service>(std::move(sender), agent_, nullptr);
    fake_.set_replies(c.method, c.path, {c.reply});
    auto sent = service_->request(frame_job());
    ASSERT_FALSE(sent) << c.name;
    EXPECT_EQ(sent.error(), c.error) << c.name;
    EXPECT_EQ(service_->paused.load(), c.refused) << c.name;
    EXPECT_EQ(service_->rejected_token.copy(),
              c.refused ? std::optional(trace_transport::hash(kToken)) : std::nullopt)
        << c.name;
    fake_.set_replies(c.method, c.path, {});

    // After a refusal the same token sends nothing more; otherwise the next exchange goes out.
    const size_t before = requests().size();
    auto again = service_->request(frame_job());
    if (c.refused) {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error(), "認証更新が必要です");
      EXPECT_EQ(requests().size(), before) << c.name;
    } else {
      EXPECT_TRUE(again) << c.name << ": " << again.error();
    }
    EXPECT_EQ(service_->in_flight.load(), 0u);
  }

  // No answer at all: nothing listens at the address any more.
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(1);
  service_ = std::make_shared<Service>(std::move(sender), agent_, nullptr);
  fake_.stop();
  auto sent = service_->request(frame_job());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "画像送信に失敗しました");
}

TEST_F(Exchange, ARefusalBlocksTheTokenTheRequestCarriedNotOneConnectedMeanwhile) {
  fake_.set_replies("POST", "/v1/trace/session", {[] {
                      Reply r = Reply::with(401);
                      r.mode = fakes::Mode::hold;
                      return r;
                    }()});
  std::optional<Result<void>> outcome;
  std::thread caller([&] { outcome = service_->request(frame_job()); });
  ASSERT_TRUE(fake_.wait_for_held(1, 10s));
  // The device reconnects with a new token, and its policy arrives, while the old one is refused.
  agent_->configure(fake_.base_url(), device("device-token-2"));
  change_agent(*agent_, [](auto& in) { in.policy_synced = true; });
  fake_.release();
  caller.join();
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), "認証または収集権限を確認してください");
  EXPECT_EQ(service_->rejected_token.copy(), trace_transport::hash(kToken));
  EXPECT_TRUE(service_->paused.load());

  // The new token is not blocked: its exchange goes out and succeeds.
  fake_.set_replies("POST", "/v1/trace/session", {});
  auto sent = service_->request(frame_job());
  EXPECT_TRUE(sent) << sent.error();
  EXPECT_EQ(requests().back().header("authorization"), "Bearer device-token-2");
}

TEST_F(Exchange, AtMostTwoExchangesAtOnceAndAThirdStartsWhenOneEnds) {
  Reply held = Reply::with(200, R"({"status":"registered"})");
  held.mode = fakes::Mode::hold;
  fake_.set_replies("POST", "/v1/trace/session", {held});

  std::vector<Result<void>> outcomes(3, Result<void>{});
  std::vector<std::thread> callers;
  for (size_t i = 0; i < 3; ++i) {
    callers.emplace_back([&, i] { outcomes[i] = service_->request(frame_job()); });
  }
  ASSERT_TRUE(fake_.wait_for_held(2, 10s));
  // The third caller is looking for a slot, in waits of the slot poll, without a request.
  const uint64_t seen = clock_.sleeps();
  ASSERT_TRUE(testing::eventually([&] { return clock_.sleeps() >= seen + 3; }))
      << "the third caller does not wait for a slot";
  EXPECT_EQ(service_->in_flight.load(), 2u);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(fake_.held(), 2u);

  // One registration is answered, its frame goes out, its slot comes free and the third registers.
  fake_.release(1);
  ASSERT_TRUE(fake_.wait_for_requests(4, 10s));
  ASSERT_TRUE(fake_.wait_for_held(2, 10s));
  EXPECT_EQ(service_->in_flight.load(), 2u);
  const auto seen_now = requests();
  EXPECT_EQ(std::count_if(seen_now.begin(), seen_now.end(), [](const auto& r) { return r.path() == "/v1/trace/session"; }),
            3);

  fake_.release();
  for (auto& t : callers) t.join();
  for (const auto& o : outcomes) EXPECT_TRUE(o) << o.error();
  EXPECT_EQ(service_->in_flight.load(), 0u);
  EXPECT_EQ(requests().size(), 6u);
}

}  // namespace
}  // namespace ordovane
