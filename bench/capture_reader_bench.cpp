// The capture stream reader's throughput: a writer thread plays the capture program and writes
// "frame" messages with 300 KB payloads into a pipe as fast as it can; the reader decodes them and
// hands each to an intake that only counts it (target: at least 1 GB/s of payload). Both ends of a
// pipe are as the child runner makes them, at the system's default pipe size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/capture_framing.h"
#include "common/fd.h"
#include "trace/capture_reader.h"

namespace {

using namespace ordovane;

constexpr size_t kPayload = 300 * 1024;
constexpr int kFramesPerStream = 2000;

std::string sample_frame() {
  std::string payload(kPayload, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const std::string message =
      R"({"cursor":[0.5,0.25],"height":1152,"kind":"before","seq":12,)"
      R"("sessionId":"ep-6F9619FF-8B86-D011-B42D-00C04FC964FF","targetBounds":null,"type":"frame","width":2048})";
  return capture_framing::encode_frame(message, payload).value();
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void BM_ReadFrames300KB(benchmark::State& state) {
  const std::string frame = sample_frame();
  uint64_t payload_bytes = 0;
  uint64_t frames = 0;
  trace_transport::CaptureHandlers handlers;
  handlers.permitted = [] { return true; };
  handlers.accept = [&](json::Value, std::string payload) -> Result<void> {
    payload_bytes += payload.size();
    ++frames;
    return {};
  };
  handlers.refused = [](std::string) {};

  for (auto _ : state) {
    auto output = fd::make_pipe();
    auto input = fd::make_pipe();
    if (!output || !input) {
      state.SkipWithError("no pipe");
      break;
    }
    std::thread writer([&frame, out = std::move(output->write)] {
      for (int i = 0; i < kFramesPerStream; ++i) {
        if (!write_all(out.get(), frame)) return;
      }
    });
    trace_transport::read_capture(std::move(output->read), std::move(input->write), handlers);
    writer.join();
  }
  if (frames != static_cast<uint64_t>(state.iterations()) * kFramesPerStream) state.SkipWithError("frames lost");
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.SetBytesProcessed(static_cast<int64_t>(payload_bytes));
}
BENCHMARK(BM_ReadFrames300KB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
