// The service's acknowledgements of trace uploads: the session registration's and the stored
// frame's, chunk's and manifest's. The first byte chooses which (its value modulo 4); the rest is
// the answer's body, or the job's metadata, a NUL byte and the body.
//
// An acknowledgement counts only when it is a JSON object whose "status" is the one required and
// whose compared members are the job's; it still counts with a member of its own added and once
// written back, and no longer with a compared member changed; a refusal is the upload's text for
// that acknowledgement.
#include <array>
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz.h"
#include "trace/trace_transport.h"
#include "trace/upload_exchange.h"

using namespace ordovane;
namespace tt = ordovane::trace_transport;

namespace {

// A frame's metadata as the upload service writes it, for bodies without metadata of their own.
const json::Value& default_metadata() {
  static const json::Value m = {
      {"protocolVersion", 2}, {"sessionId", "ep-00000000-0000-4000-8000-000000000000"},
      {"frameId", "f3a1"},    {"seq", 3},
      {"kind", "before"},     {"sha256", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"},
      {"name", "events"},     {"index", 0}};
  return m;
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool same(const json::Value& ack, const json::Value& metadata, std::string_view key) {
  const json::Value* a = member(ack, key);
  const json::Value* b = member(metadata, key);
  return a == nullptr || b == nullptr ? a == b : *a == *b;
}

bool status_in(const json::Value& ack, const std::vector<std::string_view>& words) {
  const json::Value* s = member(ack, "status");
  if (s == nullptr || !s->is_string()) return false;
  for (auto w : words) {
    if (s->get_ref<const std::string&>() == w) return true;
  }
  return false;
}

struct Kind {
  std::string_view operation;  // empty: the registration
  std::string_view mismatch;
  std::vector<std::string_view> statuses;
  std::vector<std::string_view> compared;
};

const std::array<Kind, 4> kKinds = {{
    {"", "invalid registration ACK", {"registered"}, {}},
    {tt::kOperationFrame, "image storage ACK mismatch", {"stored"}, {"frameId", "sha256"}},
    {tt::kOperationChunk, "event storage ACK mismatch", {"stored"}, {"sha256"}},
    {tt::kOperationManifest, "manifest ACK mismatch", {"complete", "partial"}, {}},
}};

Result<void> check(const Kind& kind, std::string_view body, const json::Value& metadata) {
  if (kind.operation.empty()) return tt::check_registration_ack(body);
  return tt::check_storage_ack(kind.operation, body, metadata);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Kind& kind = kKinds[data[0] % kKinds.size()];
  std::string_view body = fuzz::as_text(data + 1, size - 1);
  json::Value metadata = default_metadata();
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    if (auto m = json::parse(body.substr(0, nul))) metadata = *m;
    body.remove_prefix(nul + 1);
  }

  auto checked = check(kind, body, metadata);
  auto ack = json::parse(body);
  bool counts = ack.has_value() && status_in(*ack, kind.statuses);
  for (auto key : kind.compared) counts = counts && same(*ack, metadata, key);
  FUZZ_CHECK(checked.has_value() == counts);
  if (!checked) {
    // A body that is no JSON at all is told apart for the stored jobs.
    const bool unreadable = !ack && !kind.operation.empty();
    FUZZ_CHECK(checked.error() == (unreadable ? std::string("invalid storage ACK") : std::string(kind.mismatch)));
    return 0;
  }

  json::Value more = *ack;
  more["ordovaneFuzzExtra"] = {1, "two", nullptr};
  FUZZ_CHECK(check(kind, json::dump(more), metadata).has_value());
  FUZZ_CHECK(check(kind, json::dump(*ack), metadata).has_value());
  for (auto key : kind.compared) {
    if (member(metadata, key) == nullptr) continue;
    json::Value changed = *ack;
    changed[std::string(key)] = json::dump(metadata[std::string(key)]) + "-not-it";
    FUZZ_CHECK(!check(kind, json::dump(changed), metadata).has_value());
  }
  json::Value other_status = *ack;
  other_status["status"] = "stored-not";
  FUZZ_CHECK(!check(kind, json::dump(other_status), metadata).has_value());
  // Nothing but an acknowledgement of the three operations is ever checked.
  FUZZ_CHECK(tt::check_storage_ack("frames", body, metadata).error() == "unknown transport operation");
  return 0;
}
