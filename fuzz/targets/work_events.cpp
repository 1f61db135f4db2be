// Work events as the queue stores them and an import reads them: a record that reads writes back
// to the same record, and its generic form holds the same keys and values.
#include "agent/types.h"
#include "fuzz.h"

using namespace ordovane;

int fuzz_one(const uint8_t* data, size_t size) {
  auto event = types::parse_work_event(fuzz::as_text(data, size));
  if (!event) return 0;
  const std::string text = types::to_json_text(*event);
  auto again = types::parse_work_event(text);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *event);
  auto generic = json::parse(text);
  FUZZ_CHECK(generic.has_value());
  FUZZ_CHECK(static_cast<const json::Value&>(*generic) == types::to_json_value(*event));
  return 0;
}
