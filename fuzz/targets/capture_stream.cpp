// The capture stream as the main program reads it from the capture program: frames (common
// capture_framing) over a descriptor, permit answers, and the JSON of each message on its way to
// the intake, whose line shaping must give lines that read back, with the policy's removals made.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "agent/policy.h"
#include "common/capture_framing.h"
#include "common/fd.h"
#include "fuzz.h"
#include "trace/capture_intake.h"
#include "trace/capture_reader.h"
#include "trace/trace.h"

using namespace ordovane;
namespace framing = ordovane::capture_framing;

namespace {

policy::CollectionPolicy make_policy(bool open) {
  policy::CollectionPolicy p;
  p.version = 1;
  p.active_hours = {"00:00", "23:59", "UTC"};
  p.excluded_apps = {"Secret App"};
  p.excluded_domains = {"excluded.example"};
  p.collect_window_title = open;
  p.store_full_url = open;
  p.collection_enabled = true;
  return p;
}

const time::TimePoint kNow{std::chrono::seconds(1'782'734'400)};

void check_shaped(const std::string& shaped, const policy::CollectionPolicy& policy) {
  std::string_view rest = shaped;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    FUZZ_CHECK(end != std::string_view::npos);  // every kept line ends with a line feed
    auto line = json::parse(rest.substr(0, end));
    FUZZ_CHECK(line.has_value());
    rest.remove_prefix(end + 1);
    if (!line->is_object()) continue;
    if (!policy.collect_window_title) FUZZ_CHECK(!line->contains("windowTitle"));
    if (!policy.store_full_url) FUZZ_CHECK(!line->contains("url"));
    if (auto url = line->find("url"); url != line->end() && url->is_string()) {
      FUZZ_CHECK(url->get_ref<const std::string&>().find_first_of("?#") == std::string::npos);
    }
  }
}

// What the intake does with the JSON of a message, without a service behind it.
Result<void> take(json::Value message, const std::string& payload) {
  FUZZ_CHECK(payload.size() <= framing::kMaxPayloadLength);
  for (bool open : {false, true}) {
    const auto policy = make_policy(open);
    check_shaped(trace::shape_trace_lines(json::dump(message), policy, kNow), policy);
    if (message.is_object()) {
      if (auto event = message.find("event"); event != message.end()) {
        check_shaped(trace::shape_trace_lines(json::dump(*event), policy, kNow), policy);
      }
    }
  }
  if (!message.is_object()) return fail("not an object");
  auto session = message.find("sessionId");
  if (session == message.end() || !session->is_string()) return fail("session missing");
  if (!trace_transport::valid_session_id(session->get_ref<const std::string&>())) return fail("invalid session");
  std::vector<json::Value> losses;
  trace_transport::record_loss(losses, "capture_failed");
  trace_transport::record_loss(losses, "capture_failed");
  FUZZ_CHECK(losses.size() == 1);
  return {};
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);

  // The header's two lengths are its whole content.
  if (size >= framing::kHeaderLength) {
    auto header = framing::decode_header(bytes.substr(0, framing::kHeaderLength));
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(framing::encode_header(header->json_length, header->payload_length) ==
               bytes.substr(0, framing::kHeaderLength));
  } else {
    FUZZ_CHECK(!framing::decode_header(bytes).has_value());
  }

  const int out = ::memfd_create("capture-stream", MFD_CLOEXEC);
  FUZZ_CHECK(out >= 0);
  for (std::string_view left = bytes; !left.empty();) {
    const ssize_t n = ::write(out, left.data(), left.size());
    FUZZ_CHECK(n > 0);
    left.remove_prefix(static_cast<size_t>(n));
  }
  FUZZ_CHECK(::lseek(out, 0, SEEK_SET) == 0);
  const int in = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  FUZZ_CHECK(in >= 0);

  size_t permits = 0;
  size_t messages = 0;
  trace_transport::CaptureHandlers handlers;
  handlers.permitted = [&] { return ++permits % 2 == 0; };
  handlers.accept = [&](json::Value message, std::string payload) {
    ++messages;
    return take(std::move(message), payload);
  };
  handlers.refused = [](std::string message) { FUZZ_CHECK(!message.empty()); };
  trace_transport::read_capture(fd::Fd(out), fd::Fd(in), handlers);
  // Every message took at least its header.
  FUZZ_CHECK((permits + messages) * framing::kHeaderLength <= size);
  return 0;
}
