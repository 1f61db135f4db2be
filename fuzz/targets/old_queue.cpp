// The old JSON queue file that start-up imports once: every event it yields writes back and reads
// again equal, and queued in the database it loads back as it went in (a repeated id replaces the
// earlier row and becomes the newest).
#include <algorithm>

#include "agent/queue.h"
#include "agent/types.h"
#include "fuzz.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  auto old = types::parse_local_queue(fuzz::as_text(data, size));
  if (!old) return 0;
  std::string file = "{\"events\":[";
  for (size_t i = 0; i < old->events.size(); ++i) {
    if (i > 0) file += ',';
    file += types::to_json_text(old->events[i]);
  }
  file += "]}";
  auto again = types::parse_local_queue(file);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *old);

  auto queue = queue::Queue::open_in_memory();
  FUZZ_CHECK(queue.has_value());
  std::vector<types::WorkEvent> expected;
  for (const auto& event : old->events) {
    FUZZ_CHECK(queue->push_event(event).has_value());
    std::erase_if(expected, [&](const types::WorkEvent& e) { return e.id == event.id; });
    expected.push_back(event);
  }
  auto loaded = queue->load();
  FUZZ_CHECK(loaded.has_value());
  FUZZ_CHECK(*loaded == expected);
  return 0;
}
