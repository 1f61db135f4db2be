#include "common/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace ordovane::json {
namespace {

// nlohmann reports its own errors as "[json.exception.parse_error.101] parse error at line 1,
// column 4: syntax error …"; the bracketed prefix only names the library's exception class, and
// the place moves to the end, where every other fault text has it.
std::string plain(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  if (what.starts_with("parse error")) {
    auto colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  return std::string(what);
}

// The place after `count` bytes of `text` were read, the last of them being the one at fault.
std::string place_after(std::string_view text, size_t count) {
  count = std::min(count, text.size() + 1);
  const std::string_view read = text.substr(0, std::min(count, text.size()));
  const size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
  const size_t last_break = read.rfind('\n');
  const size_t column = last_break == std::string_view::npos ? count : count - last_break - 1;
  return fmt::format(" at line {} column {}", lines + 1, column);
}

std::string place_of_byte(std::string_view text, size_t offset) { return place_after(text, offset + 1); }

// Input iterator that records how far the parser has read, so the events nlohmann reports can be
// tied to their bytes.
class TrackedInput {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedInput(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackedInput& operator++() {
    ++at_;
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackedInput operator++(int) {
    TrackedInput before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackedInput& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

// Follows the parser through the text. nlohmann reports each token after reading it (a number
// one byte further, the byte that ended it), never before: so the next token starts at the first
// byte after the previous report that is neither white space nor a separator.
class Tracker {
 public:
  explicit Tracker(std::string_view text) : text_(text), furthest_(text.data()) {}

  TrackedInput begin() { return {text_.data(), &furthest_}; }
  TrackedInput end() { return {text_.data() + text_.size(), &furthest_}; }

  // Where the token just reported began.
  size_t token_start() const {
    size_t at = after_last_;
    if (at == 0 && text_.starts_with("\xEF\xBB\xBF")) at = 3;  // nlohmann skips a byte order mark
    while (at < text_.size()) {
      const char c = text_[at];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      ++at;
    }
    return at;
  }
  // Call after each reported token.
  void passed() { after_last_ = static_cast<size_t>(furthest_ - text_.data()); }

 private:
  std::string_view text_;
  const char* furthest_;
  size_t after_last_ = 0;
};

struct DuplicateKey {
  std::string key;
  size_t offset;
};

struct TooDeep {
  size_t offset;
};

// One step from a value to one of its members.
struct Step {
  const std::string* key = nullptr;  // set in an object
  size_t index = 0;                  // in an array
};

bool path_to(const Value& at, const Value* node, std::vector<Step>& path) {
  if (&at == node) return true;
  if (at.is_object()) {
    for (auto it = at.begin(); it != at.end(); ++it) {
      path.push_back({&it.key(), 0});
      if (path_to(it.value(), node, path)) return true;
      path.pop_back();
    }
  } else if (at.is_array()) {
    for (size_t i = 0; i < at.size(); ++i) {
      path.push_back({nullptr, i});
      if (path_to(at[i], node, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// Walks the text again (it was read once already, so it is well-formed) to the value at `target`
// and takes the offset of its first byte.
class PlaceFinder {
 public:
  PlaceFinder(std::string_view text, const std::vector<Step>& target) : tracker_(text), target_(target) {}

  std::optional<size_t> run() {
    Value::sax_parse(tracker_.begin(), tracker_.end(), this);
    return found_;
  }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Value::number_integer_t) { return value(); }
  bool number_unsigned(Value::number_unsigned_t) { return value(); }
  bool number_float(Value::number_float_t, const Value::string_t&) { return value(); }
  bool string(Value::string_t&) { return value(); }
  bool binary(Value::binary_t&) { return value(); }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool key(Value::string_t& key) {
    frames_.back().key = key;
    tracker_.passed();
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Frame {
    bool object;
    std::string key;
    size_t next_index = 0;
    size_t index = 0;
  };

  // A value begins here: is it the one sought?
  bool arrive() {
    if (!frames_.empty() && !frames_.back().object) frames_.back().index = frames_.back().next_index++;
    if (frames_.size() == target_.size() && matches()) {
      found_ = tracker_.token_start();
      return false;
    }
    return true;
  }
  bool matches() const {
    for (size_t i = 0; i < frames_.size(); ++i) {
      const Step& step = target_[i];
      if (frames_[i].object != (step.key != nullptr)) return false;
      if (step.key != nullptr ? frames_[i].key != *step.key : frames_[i].index != step.index) return false;
    }
    return true;
  }
  bool value() {
    if (!arrive()) return false;
    tracker_.passed();
    return true;
  }
  bool open(bool object) {
    if (!arrive()) return false;
    frames_.push_back({object, {}, 0, 0});
    tracker_.passed();
    return true;
  }
  bool close() {
    frames_.pop_back();
    tracker_.passed();
    return true;
  }

  Tracker tracker_;
  const std::vector<Step>& target_;
  std::vector<Frame> frames_;
  std::optional<size_t> found_;
};

// Every live document and the thread that made it, so a fault found anywhere inside one can be
// traced back to its text. Never destroyed: detached threads may parse while the process exits.
struct Registry {
  std::mutex mutex;
  std::unordered_map<const Document*, std::thread::id> live;
};

Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

void enrol(const Document* document) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live[document] = std::this_thread::get_id();
}

void withdraw(const Document* document) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.live.erase(document);
}

// Where a place suffix " at line L column C" begins in `message`, or npos.
size_t place_suffix(std::string_view message) {
  const size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return at;
  std::string_view rest = message.substr(at + 9);
  auto digits = [&rest] {
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    rest.remove_prefix(n);
    return n > 0;
  };
  if (!digits() || !rest.starts_with(" column ")) return std::string_view::npos;
  rest.remove_prefix(8);
  if (!digits() || !rest.empty()) return std::string_view::npos;
  return at;
}

}  // namespace

Document::Document(Value value) : Value(std::move(value)) { enrol(this); }

Document::Document(Value value, std::shared_ptr<const std::string> text)
    : Value(std::move(value)), text_(std::move(text)) {
  enrol(this);
}

Document::Document(const Document& other) : Value(static_cast<const Value&>(other)), text_(other.text_) {
  enrol(this);
}

Document::Document(Document&& other) noexcept
    : Value(static_cast<Value&&>(other)), text_(std::move(other.text_)) {
  enrol(this);
}

Document& Document::operator=(const Document& other) {
  Value::operator=(static_cast<const Value&>(other));
  text_ = other.text_;
  enrol(this);
  return *this;
}

Document& Document::operator=(Document&& other) noexcept {
  Value::operator=(static_cast<Value&&>(other));
  text_ = std::move(other.text_);
  enrol(this);
  return *this;
}

Document::~Document() { withdraw(this); }

Result<Document> parse(std::string_view text) {
  Tracker tracker(text);
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int depth, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
      case Value::parse_event_t::array_start:
        // `depth` counts the containers around this one.
        if (depth >= kMaxDepth) throw TooDeep{tracker.token_start()};
        if (event == Value::parse_event_t::object_start) open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) {
          throw DuplicateKey{std::move(key), tracker.token_start()};
        }
        break;
      }
      default:
        break;
    }
    tracker.passed();
    return true;
  };
  // nlohmann takes a NUL byte between tokens for the end of the input, as in a C string; here it
  // is a byte like any other, so the text goes on past it and must be refused.
  const size_t nul = text.find('\0');
  Value value;
  try {
    value = Value::parse(tracker.begin(), tracker.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`{}", d.key, place_of_byte(text, d.offset)));
  } catch (const TooDeep& t) {
    return fail(fmt::format("nested more than {} levels deep{}", kMaxDepth, place_of_byte(text, t.offset)));
  } catch (const Value::parse_error& e) {
    std::string message = plain(e);
    if (nul != std::string_view::npos && e.byte == nul + 1) {
      if (auto at = message.find("end of input"); at != std::string::npos) message.replace(at, 12, "NUL byte");
    }
    return fail(message + place_after(text, e.byte));
  } catch (const std::exception& e) {
    // A number too large for a double, reported without a place: it is the token being read.
    return fail(plain(e) + place_of_byte(text, tracker.token_start()));
  }
  if (nul != std::string_view::npos) {
    return fail("syntax error while parsing value - unexpected NUL byte; expected end of input" + place_of_byte(text, nul));
  }
  return Document(std::move(value), std::make_shared<const std::string>(text));
}

std::string place_of(const Value& node) {
  std::vector<const Document*> mine;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    const auto self = std::this_thread::get_id();
    for (const auto& [document, thread] : r.live) {
      if (thread == self) mine.push_back(document);
    }
  }
  for (const Document* document : mine) {
    if (!document->text_) continue;  // moved from
    std::vector<Step> path;
    if (!path_to(*document, &node, path)) continue;
    auto offset = PlaceFinder(*document->text_, path).run();
    if (!offset) return {};  // changed since it was parsed
    return place_of_byte(*document->text_, *offset);
  }
  return {};
}

std::string with_place(std::string message, const Value& node) {
  if (place_suffix(message) != std::string::npos) return message;
  return message + place_of(node);
}

std::string dump(const Value& value) {
  return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string dump(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", dump(v));
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Result<std::string> as_text(const Value& v) {
  if (!v.is_string()) return fail(Reader::type_error(v, "a string"));
  return v.get<std::string>();
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail(Reader::type_error(v, "a boolean"));
  return v.get<bool>();
}

Result<double> as_f64(const Value& v) {
  if (!v.is_number()) return fail(Reader::type_error(v, "f64"));
  return v.get<double>();
}

namespace {

template <class T>
Result<T> as_unsigned(const Value& v, std::string_view name) {
  if (!v.is_number_integer()) return fail(Reader::type_error(v, name));
  // nlohmann holds a parsed "-0", and an integer built in code from a signed type, as signed.
  const bool negative = !v.is_number_unsigned() && v.get<int64_t>() < 0;
  if (!negative && v.get<uint64_t>() <= std::numeric_limits<T>::max()) return static_cast<T>(v.get<uint64_t>());
  return fail(fmt::format("invalid value: {}, expected {}{}", describe(v), name, place_of(v)));
}

}  // namespace

Result<int64_t> as_i64(const Value& v) {
  if (!v.is_number_integer()) return fail(Reader::type_error(v, "i64"));
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("invalid value: {}, expected i64{}", describe(v), place_of(v)));
    }
    return static_cast<int64_t>(n);
  }
  return v.get<int64_t>();
}

Result<uint64_t> as_u64(const Value& v) { return as_unsigned<uint64_t>(v, "u64"); }
Result<uint32_t> as_u32(const Value& v) { return as_unsigned<uint32_t>(v, "u32"); }
Result<uint8_t> as_u8(const Value& v) { return as_unsigned<uint8_t>(v, "u8"); }

Reader::Reader(const Value& value) {
  if (value.is_object()) {
    object_ = &value;
  } else {
    error_ = type_error(value, "a map");
  }
}

Result<void> Reader::finish() const {
  if (error_) return fail(*error_);
  return {};
}

void Reader::set_error(std::string message) {
  if (!error_) error_ = std::move(message);
}

const Value* Reader::raw(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

bool Reader::has(std::string_view key) const {
  const Value* v = raw(key);
  return v != nullptr && !v->is_null();
}

std::string Reader::type_error(const Value& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}{}", describe(got), expected, place_of(got));
}

std::string Reader::missing(std::string_view key) const {
  return fmt::format("missing field `{}`{}", key, object_ == nullptr ? std::string() : place_of(*object_));
}

std::string Reader::for_field(std::string_view key, const std::string& message, const Value& node) {
  // Nested failures already name their own field; only the innermost is worth naming. Such a
  // message ends in the name (before any place); one that merely quotes the words from outside
  // text, as a reader's own fault may, still gets its field.
  const size_t place = place_suffix(message);
  std::string_view named = std::string_view(message).substr(0, place == std::string::npos ? message.size() : place);
  if (named.ends_with('`')) {
    named.remove_suffix(1);
    named = named.substr(0, named.rfind('`') == std::string_view::npos ? 0 : named.rfind('`'));
  }
  if (named.ends_with(" for field ") || message.starts_with("missing field `")) {
    return with_place(message, node);
  }
  if (place == std::string::npos) return fmt::format("{} for field `{}`{}", message, key, place_of(node));
  return fmt::format("{} for field `{}`{}", message.substr(0, place), key, message.substr(place));
}

std::string Reader::fmt_len(size_t n) { return fmt::format("a sequence of {} elements", n); }

std::string Reader::length_error(const Value& got, size_t expected) {
  return fmt::format("invalid length {}, expected a sequence of {} elements{}", got.size(), expected, place_of(got));
}

}  // namespace ordovane::json
