// Address reduction to the bare host (work events, daily totals, policy exclusions, trace records)
// and the trace lines' removal of an address's secrets: never fail, and what they give keeps none
// of what they remove.
#include "agent/types.h"
#include "common/text.h"
#include "fuzz.h"
#include "trace/trace.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view address = fuzz::as_text(data, size);

  const std::string host = types::normalize_domain(address);
  FUZZ_CHECK(host.find_first_of("/?#@:") == std::string::npos);
  if (text::is_valid_utf8(address)) {
    FUZZ_CHECK(text::is_valid_utf8(host));
    FUZZ_CHECK(text::to_lower(host) == host);
  }

  const std::string stripped = trace::strip_url_secrets(address);
  FUZZ_CHECK(stripped.size() <= address.size());
  FUZZ_CHECK(stripped.find_first_of("?#") == std::string::npos);
  FUZZ_CHECK(address.starts_with(stripped.substr(0, stripped.find("//"))));
  FUZZ_CHECK(trace::strip_url_secrets(stripped) == stripped);
  return 0;
}
