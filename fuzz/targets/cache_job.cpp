// A cached job's blob and its JSON header as the retry reads them: the parts never reach past the
// blob or the header cap, they rebuild the same blob, a header that reads writes back equal, and
// the image flag agrees with the header's operation.
#include "fuzz.h"
#include "trace/trace_cache.h"
#include "trace/trace_transport.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view blob = fuzz::as_text(data, size);
  const bool image = trace_cache::is_image(blob);
  auto parts = trace_cache::split_blob(blob);
  if (!parts) return 0;
  FUZZ_CHECK(parts->header.size() <= trace_cache::kMaxHeader);
  FUZZ_CHECK(4 + parts->header.size() + parts->payload.size() == blob.size());
  FUZZ_CHECK(trace_cache::make_blob(parts->header, parts->payload) == blob);

  auto job = trace_transport::parse_job(parts->header);
  if (!job) return 0;
  FUZZ_CHECK(image == (job->operation == "frame"));
  auto again = trace_transport::parse_job(trace_transport::to_json_text(*job));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *job);
  return 0;
}
