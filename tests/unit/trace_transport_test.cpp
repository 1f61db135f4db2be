#include "trace/trace_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_access.h"
#include "fakes/fake_secret_store.h"
#include "fakes/fake_service.h"
#include "test_support.h"
#include "trace/migration.h"
#include "trace/trace_cache.h"
#include "trace/upload_exchange.h"
#include "trace/upload_retry.h"
#include "trace/upload_service.h"
#include "trace/upload_submission.h"

namespace ordovane {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using trace_transport::Job;
using trace_transport::Service;

Job sample_job() {
  Job job;
  job.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  job.owner = "org-1:user-2:dev-3";
  job.session = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";
  job.started = 1740820000123;
  job.operation = "frame";
  job.metadata = json::parse(R"({"sha256":"ab","frameId":"0f8f","cursor":{"y":2.5,"x":1},)"
                             R"("losses":[{"reason":"capture_failed","count":2}],"type":null,"app":"日本語"})")
                     .value();
  job.payload = std::string("\xff\xd8\x00jpeg", 7);
  return job;
}

TEST(JobForm, WritesTopLevelInDeclarationOrderAndMetadataSorted) {
  const Job job = sample_job();
  EXPECT_EQ(trace_transport::to_json_text(job),
            R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","owner":"org-1:user-2:dev-3",)"
            R"("session":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF","started":1740820000123,"operation":"frame",)"
            R"("metadata":{"app":"日本語","cursor":{"x":1,"y":2.5},"frameId":"0f8f",)"
            R"("losses":[{"count":2,"reason":"capture_failed"}],"sha256":"ab","type":null}})");
}

TEST(JobForm, RoundTripLeavesThePayloadToTheCaller) {
  std::vector<Job> jobs{sample_job()};
  for (const char* metadata : {"null", "[3,\"x\"]", "{}", "-0.25", R"({"index":18446744073709551615})"}) {
    Job job = sample_job();
    job.metadata = json::parse(metadata).value();
    job.started = -1;
    jobs.push_back(job);
  }
  for (const Job& job : jobs) {
    const std::string text = trace_transport::to_json_text(job);
    EXPECT_EQ(text.find("jpeg"), std::string::npos);
    auto back = trace_transport::parse_job(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    Job expected = job;
    expected.payload.clear();
    EXPECT_EQ(*back, expected) << text;
    EXPECT_EQ(trace_transport::to_json_text(*back), text);
  }
}

TEST(JobForm, UnknownKeysAreSkippedAndNeverFillThePayload) {
  auto job = trace_transport::parse_job(
      R"({"payload":"abc","metadata":{"name":"events"},"operation":"chunk","started":0,"session":"s",)"
      R"("owner":"o","id":"i","extra":[1,{"x":null}]})");
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(job->payload, "");
  EXPECT_EQ(job->operation, "chunk");
  EXPECT_EQ(job->metadata, json::parse(R"({"name":"events"})").value());
}

TEST(JobForm, RefusedHeaders) {
  const json::Value base = json::parse(trace_transport::to_json_text(sample_job())).value();
  // The reader's texts may gain where the fault lies at their end; the part before stays.
  struct Case {
    std::string name;
    std::function<std::string()> text;
    std::string starts;                  // how the refusal text begins
    std::vector<std::string> contains{};  // further parts it holds
  };
  auto changed = [&](std::function<void(json::Value&)> change) {
    return [&base, change] {
      json::Value v = base;
      change(v);
      return json::dump(v);
    };
  };
  std::vector<Case> cases;
  for (const char* key : {"id", "owner", "session", "started", "operation", "metadata"}) {
    cases.push_back({std::string("no ") + key, changed([key](json::Value& v) { v.erase(key); }),
                     fmt::format("missing field `{}`", key)});
  }
  cases.push_back({"id as number", changed([](json::Value& v) { v["id"] = 5; }),
                   "invalid type: integer `5`, expected a string", {"`id`"}});
  cases.push_back({"owner null", changed([](json::Value& v) { v["owner"] = nullptr; }),
                   "invalid type: null, expected a string", {"`owner`"}});
  cases.push_back({"started as fraction", changed([](json::Value& v) { v["started"] = 1.5; }),
                   "invalid type: floating point `1.5`, expected i64", {"`started`"}});
  cases.push_back({"started as text", changed([](json::Value& v) { v["started"] = "1"; }),
                   "invalid type: string, expected i64", {"`started`"}});
  cases.push_back({"started past i64", changed([](json::Value& v) { v["started"] = 9223372036854775808ull; }),
                   "invalid value: integer `9223372036854775808`, expected i64", {"`started`"}});
  cases.push_back({"operation as list", changed([](json::Value& v) { v["operation"] = json::Value::array(); }),
                   "invalid type: sequence, expected a string", {"`operation`"}});
  cases.push_back({"not an object", [] { return std::string("[]"); }, "invalid type: sequence, expected a map"});
  cases.push_back({"repeated top-level key",
                   [] { return std::string(R"({"id":"a","id":"b","owner":"o","session":"s","started":0,)"
                                           R"("operation":"frame","metadata":{}})"); },
                   "duplicate field `id`"});
  cases.push_back({"repeated key inside the metadata",
                   [] { return std::string(R"({"id":"a","owner":"o","session":"s","started":0,)"
                                           R"("operation":"frame","metadata":{"x":{"k":1,"k":2}}})"); },
                   "duplicate field `k`"});
  cases.push_back({"text after the object", [&] { return json::dump(base) + "{}"; }, ""});

  for (const auto& c : cases) {
    auto job = trace_transport::parse_job(c.text());
    ASSERT_FALSE(job) << c.name;
    EXPECT_TRUE(job.error().starts_with(c.starts)) << c.name << ": " << job.error();
    for (const auto& part : c.contains) {
      EXPECT_NE(job.error().find(part), std::string::npos) << c.name << ": " << job.error();
    }
  }
}

TEST(Hash, Sha256AsLowerCaseHex) {
  struct Case {
    std::string bytes;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // A NUL inside the bytes is hashed like any other byte, not taken for the end.
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace_transport::hash(c.bytes), c.hex) << c.bytes.size();

  for (int i = 0; i < 256; ++i) {
    const std::string h = trace_transport::hash(std::string(static_cast<size_t>(i), static_cast<char>(i)));
    ASSERT_EQ(h.size(), 64u);
    auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    EXPECT_TRUE(std::all_of(h.begin(), h.end(), lower_hex)) << h;
  }
}

std::shared_ptr<trace_transport::Service> make_service() {
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(trace_transport::kChannelCapacity);
  return std::make_shared<trace_transport::Service>(std::move(sender), nullptr, nullptr);
}

TEST(ServiceSlot, SetOnceAndKeptForTheProcess) {
  EXPECT_FALSE(trace_transport::SERVICE.is_set());
  EXPECT_EQ(trace_transport::SERVICE.get(), nullptr);

  // Slots live in static storage, as the real one does: what they keep is kept for the process.
  static trace_transport::ServiceSlot slot;
  EXPECT_EQ(slot.get(), nullptr);
  auto first = make_service();
  auto second = make_service();
  std::weak_ptr<trace_transport::Service> watch = first;
  ASSERT_TRUE(slot.set(first));
  EXPECT_FALSE(slot.set(second));
  EXPECT_EQ(second.use_count(), 1) << "a refused service is not kept";
  EXPECT_EQ(slot.get(), first);

  // Nothing outside holds it any more; the slot still does, for good.
  first.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(slot.is_set());
}

TEST(ServiceSlot, RacingSettersLeaveExactlyOneService) {
  static trace_transport::ServiceSlot slot;
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<trace_transport::Service>> services;
  for (int i = 0; i < kThreads; ++i) services.push_back(make_service());
  std::atomic<int> winners{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      if (slot.set(services[static_cast<size_t>(i)])) winners.fetch_add(1);
      EXPECT_TRUE(slot.is_set());
      EXPECT_NE(slot.get(), nullptr);
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(std::count(services.begin(), services.end(), slot.get()), 1);
}

TEST(Service, StartsClearAndFailReplacesTheLastError) {
  auto service = make_service();
  EXPECT_EQ(service->memory_bytes.load() + service->queued.load() + service->in_flight.load(), 0u);
  EXPECT_FALSE(service->paused.load());
  EXPECT_FALSE(service->shutdown.load());
  EXPECT_EQ(service->rejected_token.copy(), std::nullopt);
  EXPECT_TRUE(service->sessions.lock()->empty());
  service->fail("first");
  service->fail("second");
  EXPECT_EQ(service->last_error.copy(), "second");
}

TEST(JobChannel, BoundedFifoThatHandsARefusedJobBack) {
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(3);
  for (int i = 0; i < 3; ++i) {
    Job job;
    job.id = std::to_string(i);
    ASSERT_TRUE(sender.try_send(job));
  }
  Job extra;
  extra.id = "extra";
  extra.payload = "bytes";
  EXPECT_FALSE(sender.try_send(extra));
  EXPECT_EQ(extra.id, "extra");
  EXPECT_EQ(extra.payload, "bytes");
  EXPECT_EQ(sender.size(), 3u);

  EXPECT_EQ(receiver.receive()->id, "0");
  EXPECT_TRUE(sender.try_send(extra));
  EXPECT_EQ(receiver.receive()->id, "1");

  // Once the sending end is gone the rest is still delivered, then the channel reports its end.
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.receive()->id, "2");
  EXPECT_EQ(receiver.receive()->id, "extra");
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(JobChannel, EveryJobReachesExactlyOneOfTwoWorkers) {
  auto [sender, receiver] = trace_transport::bounded_channel<Job>(4);
  constexpr int kProducers = 3;
  constexpr int kPerProducer = 200;
  std::mutex receiver_mutex;  // the workers share the receiving end through a mutex of its own
  std::vector<std::vector<std::string>> taken(2);
  std::vector<std::thread> workers;
  for (size_t w = 0; w < 2; ++w) {
    workers.emplace_back([&, w] {
      for (;;) {
        std::optional<Job> job;
        {
          std::lock_guard held(receiver_mutex);
          job = receiver.receive();
        }
        if (!job) return;
        taken[w].push_back(job->id);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Job job;
        job.id = fmt::format("{}-{}", p, i);
        while (!sender.try_send(job)) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  { auto gone = std::move(sender); }
  for (auto& t : workers) t.join();

  std::vector<std::string> all = taken[0];
  all.insert(all.end(), taken[1].begin(), taken[1].end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a job reached both workers";
}

// ---- Upload exchanges against the fake service ------------------------------------------------------

constexpr const char* kToken = "device-token-1";
constexpr const char* kOwner = "org-1:user-2:dev-3";

config::DeviceCredentials device(const std::string& token = kToken, const std::string& org = "org-1") {
  return {.device_token = token, .organization_id = org, .user_id = "user-2", .device_id = "dev-3"};
}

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

// Changes the agent's state as a policy fetch or a page command would.
template <class F>
void change_agent(agent::Agent& agent, F&& change) {
  agent::TestAccess::with_inner(agent, [&](agent::TestAccess::Inner& in) {
    change(in);
    return 0;
  });
}

// An agent that allows image capture for `device()` at the fake service.
std::shared_ptr<agent::Agent> image_agent(const std::string& base_url, time::Clock& clock) {
  auto agent = agent::Agent::create(base_url, *queue::Queue::open_in_memory(), device(), clock);
  agent->set_running();
  change_agent(*agent, [](auto& in) {
    in.policy.processing_mode = "cloud_image_ocr";
    in.policy.perception_mode = "cloud";
    in.policy.ocr_level = 2;
    in.policy.collection_enabled = true;
    in.policy_synced = true;
  });
  return agent;
}

Job frame_job(std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e") {
  Job job;
  job.id = id;
  job.owner = kOwner;
  job.session = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";
  job.started = 1740820000123;
  job.operation = "frame";
  job.payload = std::string("\xff\xd8\xff\xe0 jpeg \x00 bytes \xff\xd9", 20);
  job.metadata = {{"frameId", id},
                  {"sha256", trace_transport::hash(job.payload)},
                  {"contentType", "image/jpeg"},
                  {"protocolVersion", 2},
                  {"app", "日本語エディタ"},
                  {"type", nullptr},
                  {"capturedAtMs", 1740820001000}};
  return job;
}

Job chunk_job() {
  Job job = frame_job("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  job.operation = "chunk";
  job.payload = "{\"kind\":\"click\"}\n{\"kind\":\"key\"}\n";
  job.metadata = {{"name", "events"}, {"index", 3}, {"sha256", trace_transport::hash(job.payload)}};
  return job;
}

Job manifest_job() {
  Job job = frame_job("16fd2706-8baf-433b-82eb-8c7fada847da");
  job.operation = "manifest";
  job.payload.clear();
  job.metadata = json::parse(R"({"sessionId":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF","protocolVersion":2,)"
                             R"("endedAtMs":1740820900000,"frames":[{"frameId":"a","sha256":"b"}],)"
                             R"("chunks":[],"losses":[{"reason":"capture_failed","count":1}]})")
                     .value();
  return job;
}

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
  while (clock_.sleeps() < seen + 3) std::this_thread::yield();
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

// ---- The retry thread's pace ----------------------------------------------------------------------

TEST(RetryPace, WaitsAfterEachKindOfRound) {
  using std::chrono::seconds;
  struct Row {
    seconds wait;
    Result<bool> outcome;
    seconds next;
  };
  const Row rows[] = {
      {1s, false, 5s},  {1s, true, 1s},   {5s, true, 1s},   {1s, fail("x"), 2s}, {2s, fail("x"), 4s},
      {4s, fail("x"), 8s}, {32s, fail("x"), 60s}, {60s, fail("x"), 60s}, {5s, fail("x"), 10s}, {60s, false, 5s},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(trace_transport::next_retry_wait(r.wait, r.outcome), r.next) << r.wait.count();
  }
  const std::pair<unsigned, int64_t> jitters[] = {{0, 0}, {1, 1}, {499, 499}, {500, 0}, {750, 250}, {999, 499}};
  for (const auto& [ms, jitter] : jitters) {
    EXPECT_EQ(trace_transport::retry_jitter(time::utc(2025, 3, 1, 9, 0, 7, ms)).count(), jitter) << ms;
  }
  // Before 1970 the millisecond within the second is still counted forward.
  EXPECT_EQ(trace_transport::retry_jitter(time::TimePoint(std::chrono::milliseconds(-250))).count(), 250);
}

TEST(RetryPace, TheLoopBacksOffRecordsFailuresAndSurvivesAThrowingRound) {
  time::ManualClock clock(time::utc(2025, 3, 1, 9, 0, 0, 120));
  std::vector<Result<bool>> script = {fail("a"), fail("b"), fail("c"), true, false, fail("d")};
  std::vector<int64_t> waits;
  std::vector<std::string> failures;
  size_t round = 0;
  trace_transport::retry_loop(
      clock,
      [&](std::chrono::milliseconds wait) {
        waits.push_back(wait.count());
        return round < script.size() + 1;
      },
      [&]() -> Result<bool> {
        if (round == script.size()) {
          ++round;
          throw std::runtime_error("boom");
        }
        return script[round++];
      },
      [&](std::string message) { failures.push_back(std::move(message)); });
  EXPECT_EQ(waits, (std::vector<int64_t>{1120, 2120, 4120, 8120, 1120, 5120, 10120, 20120}));
  EXPECT_EQ(failures, (std::vector<std::string>{"a", "b", "c", "d", "retry failed: boom"}));
}

// ---- The upload service with its cache ------------------------------------------------------------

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
  while (service->queued.load() != 0) std::this_thread::yield();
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
  while (service->paused.load()) std::this_thread::yield();
  EXPECT_TRUE(cached().empty());

  // Back in its pause; shutdown ends it at once and the thread stops.
  clock_.wait_for_waiters(1);
  ASSERT_TRUE(trace_transport::shutdown(service.get()));
  while (clock_.waiters() != 0) std::this_thread::yield();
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
