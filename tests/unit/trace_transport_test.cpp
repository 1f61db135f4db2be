#include "trace/trace_transport.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ordovane {
namespace {

using trace_transport::Job;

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

}  // namespace
}  // namespace ordovane
