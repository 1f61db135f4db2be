// Upload throughput of the upload service: 300 KB frames submitted to a running service (both upload
// workers and the retry thread started) and sent to the fake service on the loopback interface, each
// one registered, uploaded and checked against both acknowledgements. One iteration is a batch of 64
// frames (what the channel holds) submitted and fully sent, so the figure includes the last frame's
// exchange. Target: at least 100 frames per second.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "unit/agent_access.h"
#include "common/ids.h"
#include "fakes/fake_service.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"
#include "trace/upload_service.h"
#include "unit/test_support.h"

namespace {

using namespace ordovane;

constexpr size_t kFrameBytes = 300 * 1024;
constexpr size_t kBatch = trace_transport::kChannelCapacity;

std::shared_ptr<agent::Agent> image_agent(const std::string& base_url) {
  config::DeviceCredentials device{"bench-token", "org_bench", "user_bench", "device_bench"};
  auto agent = agent::Agent::create(base_url, *queue::Queue::open_in_memory(), device, time::system_clock());
  agent->set_running();
  agent::TestAccess::with_inner(*agent, [](agent::TestAccess::Inner& in) {
    in.policy.processing_mode = "cloud_image_ocr";
    in.policy.perception_mode = "cloud";
    in.policy.ocr_level = 2;
    in.policy.collection_enabled = true;
    in.policy_synced = true;
    return 0;
  });
  return agent;
}

trace_transport::ServiceSlot& fresh_slot() {
  // Never destroyed: the threads of the services the slots hold live to the end of the process.
  static auto& slots = *new std::deque<trace_transport::ServiceSlot>;
  return slots.emplace_back();
}

trace_transport::Job frame_template() {
  trace_transport::Job job;
  job.owner = "org_bench:user_bench:device_bench";
  job.session = "ep-6F9619FF-8B86-D011-B42D-00C04FC964FF";
  job.started = 1740820000000;
  job.operation = "frame";
  job.payload.resize(kFrameBytes);
  for (size_t i = 0; i < job.payload.size(); ++i) job.payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  job.metadata = {{"sha256", trace_transport::hash(job.payload)},
                  {"contentType", "image/jpeg"},
                  {"protocolVersion", 2},
                  {"app", "Google Chrome"},
                  {"url", "https://docs.example.com/d/1"},
                  {"capturedAtMs", 1740820001000}};
  return job;
}

void BM_UploadFrames300KB(benchmark::State& state) {
  fakes::FakeService::Options options;
  options.keep_bodies = false;
  fakes::FakeService fake({}, options);
  testing::TempDir home;
  trace_cache::Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  auto cache = trace_cache::Cache::with_key(home / "image-cache", key, time::system_clock());
  if (!cache) {
    state.SkipWithError(cache.error().c_str());
    return;
  }
  auto [sender, receiver] = trace_transport::bounded_channel<trace_transport::Job>(trace_transport::kChannelCapacity);
  auto service = std::make_shared<trace_transport::Service>(std::move(sender), image_agent(fake.base_url()),
                                                            std::make_shared<trace_cache::Cache>(std::move(*cache)));
  if (auto started = trace_transport::start(fresh_slot(), service, std::move(receiver)); !started) {
    state.SkipWithError(started.error().c_str());
    return;
  }

  const trace_transport::Job frame = frame_template();
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) {
      trace_transport::Job job = frame;
      job.id = ids::uuid_v4();
      job.metadata["frameId"] = job.id;
      (void)service->submit(std::move(job));
    }
    while (service->queued.load() != 0) std::this_thread::yield();
  }
  const int64_t frames = state.iterations() * static_cast<int64_t>(kBatch);
  state.SetItemsProcessed(frames);
  state.SetBytesProcessed(frames * static_cast<int64_t>(kFrameBytes));
  state.counters["frames_per_second"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);

  // Every frame must have gone out live: one that fell back to the cache would measure the disk.
  const auto status = trace_transport::transfer_status(service.get());
  if (status.cached_bytes != 0 || status.last_error) {
    state.SkipWithError(status.last_error.value_or("frames fell back to the cache").c_str());
  }
  (void)trace_transport::shutdown(service.get());
}
BENCHMARK(BM_UploadFrames300KB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
