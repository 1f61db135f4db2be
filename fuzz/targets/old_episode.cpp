// The files of old trace episodes that the migration reads, and the service's answer whether an
// episode is this device's. The first byte chooses the reader (its value modulo 4), the rest is
// its input:
//   0  the episode record: refused only when it is no JSON, with the migration's text; completed
//      only with the status "completed" and an integer end, which is the one read;
//   1  the event lines: one value a line, as many as the text has lines, the same whichever line
//      end it uses, written back they read the same; the frame names are the last components of
//      what the lines point to;
//   2  a frame file name, a line feed, event lines: the sequence number is the name's leading
//      digits and writes back as them, the kind one of the three and "after" only for a result
//      event of that number;
//   3  a session, a line feed, the ownership answer: owned only for an answer about that session
//      that says so, from the start it gives; refused with one of the two texts.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "fuzz.h"
#include "trace/migration.h"

using namespace ordovane;
namespace tt = ordovane::trace_transport;

namespace {

bool fits_i64(const json::Value& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() || v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
}

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool text_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const json::Value* v = member(object, key);
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

void episode_record(std::string_view text) {
  static const std::string broken = tt::read_episode_record("{").error();
  auto ended = tt::read_episode_record(text);
  auto value = json::parse(text);
  if (!ended) {
    FUZZ_CHECK(!value.has_value());
    FUZZ_CHECK(ended.error() == broken);
    return;
  }
  FUZZ_CHECK(value.has_value());
  const json::Value* end = member(*value, "endedAtMs");
  const bool completed = text_is(*value, "status", "completed") && end != nullptr && fits_i64(*end);
  FUZZ_CHECK(ended->has_value() == completed);
  if (*ended) FUZZ_CHECK(json::Value(**ended) == *end);
  auto again = tt::read_episode_record(json::dump(*value));
  FUZZ_CHECK(again.has_value() && *again == *ended);
}

void event_lines(std::string_view text) {
  auto lines = tt::read_event_lines(text);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  auto with_crlf = tt::read_event_lines(crlf);
  FUZZ_CHECK(with_crlf.has_value() == lines.has_value());
  if (!lines) return;
  FUZZ_CHECK(*with_crlf == *lines);
  const size_t feeds = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  FUZZ_CHECK(lines->size() == feeds + (!text.empty() && !text.ends_with('\n') ? 1 : 0));

  std::string written;
  for (const auto& line : *lines) written += json::dump(line) + "\n";
  auto again = tt::read_event_lines(written);
  FUZZ_CHECK(again.has_value() && *again == *lines);

  std::set<std::string> pointed;
  for (const auto& line : *lines) {
    for (const char* key : {"screenshotFull", "screenshotCrop"}) {
      const json::Value* path = member(line, key);
      if (path == nullptr || !path->is_string()) continue;
      const auto& p = path->get_ref<const std::string&>();
      pointed.insert(p.substr(p.rfind('/') == std::string::npos ? 0 : p.rfind('/') + 1));
    }
  }
  const auto named = tt::frames_named_by(*lines);
  FUZZ_CHECK(named == pointed);
  for (const auto& name : named) FUZZ_CHECK(name.find('/') == std::string::npos);
}

void frame_name(std::string_view input) {
  const size_t feed = input.find('\n');
  const std::string_view name = input.substr(0, feed);
  // Only what a folder can list: no separator, no NUL, not a folder's own names.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return;
  }
  const std::vector<json::Value> events =
      feed == std::string_view::npos
          ? std::vector<json::Value>{}
          : tt::read_event_lines(input.substr(feed + 1)).value_or(std::vector<json::Value>{});
  static const std::string unnamed = tt::read_frame_name("full.png", {}).error();

  const std::string stem = std::filesystem::path(name).stem().string();
  const std::string number = stem.substr(0, stem.find('-'));
  const bool digits =
      !number.empty() && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
  auto frame = tt::read_frame_name(name, events);
  if (!frame) {
    FUZZ_CHECK(frame.error() == unnamed);
    // Refused only for no digits, or more than a sequence number can hold.
    const std::string significant = number.substr(std::min(number.find_first_not_of('0'), number.size()));
    FUZZ_CHECK(!digits || significant.size() >= 19);
    return;
  }
  FUZZ_CHECK(digits);
  FUZZ_CHECK(frame->seq >= 0);
  const std::string significant = number.substr(std::min(number.find_first_not_of('0'), number.size() - 1));
  FUZZ_CHECK(std::to_string(frame->seq) == significant);
  FUZZ_CHECK(frame->kind == "crop" || frame->kind == "after" || frame->kind == "before");
  FUZZ_CHECK((frame->kind == "crop") == stem.ends_with("crop"));
  if (frame->kind == "crop") return;
  const bool result = std::any_of(events.begin(), events.end(), [&](const json::Value& e) {
    const json::Value* seq = member(e, "seq");
    return text_is(e, "kind", "result") && seq != nullptr && fits_i64(*seq) && *seq == json::Value(frame->seq);
  });
  FUZZ_CHECK((frame->kind == "after") == result);
}

void ownership(std::string_view input) {
  const size_t feed = input.find('\n');
  if (feed == std::string_view::npos) return;
  const std::string_view session = input.substr(0, feed);
  const std::string_view body = input.substr(feed + 1);
  static const std::string not_json = tt::read_ownership_answer("", "s").error();
  static const std::string no_start = tt::read_ownership_answer(R"({"owned":true,"sessionId":"s"})", "s").error();

  auto answer = tt::read_ownership_answer(body, session);
  auto value = json::parse(body);
  if (!value) {
    FUZZ_CHECK(!answer.has_value() && answer.error() == not_json);
    return;
  }
  const json::Value* owned = member(*value, "owned");
  const bool claims =
      owned != nullptr && owned->is_boolean() && owned->get<bool>() && text_is(*value, "sessionId", session);
  const json::Value* started = member(*value, "startedAtMs");
  if (!claims) {
    FUZZ_CHECK(answer.has_value() && !answer->owned && answer->started == 0);
  } else if (started != nullptr && fits_i64(*started)) {
    FUZZ_CHECK(answer.has_value() && answer->owned && json::Value(answer->started) == *started);
  } else {
    FUZZ_CHECK(!answer.has_value() && answer.error() == no_start);
  }
  auto again = tt::read_ownership_answer(json::dump(*value), session);
  FUZZ_CHECK(again.has_value() == answer.has_value());
  if (again) FUZZ_CHECK(again->owned == answer->owned && again->started == answer->started);
}

}  // namespace

int fuzz_one(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      episode_record(rest);
      break;
    case 1:
      event_lines(rest);
      break;
    case 2:
      frame_name(rest);
      break;
    default:
      ownership(rest);
      break;
  }
  return 0;
}
