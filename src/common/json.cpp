#include "common/json.h"

#include <fmt/format.h>

#include <limits>
#include <set>

namespace ordovane::json {
namespace {

struct DuplicateKey {
  std::string key;
};

// nlohmann reports its own errors as "[json.exception.parse_error.101] parse error at …"; the
// bracketed prefix only names the library's exception class.
std::string plain(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  std::vector<std::set<std::string>> open_objects;
  auto check = [&](int, Value::parse_event_t event, Value& parsed) {
    switch (event) {
      case Value::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Value::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Value::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!open_objects.empty() && !open_objects.back().insert(key).second) throw DuplicateKey{key};
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Value::parse(text.begin(), text.end(), check, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return fail(fmt::format("duplicate field `{}`", d.key));
  } catch (const std::exception& e) {
    return fail(plain(e));
  }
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
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n <= std::numeric_limits<T>::max()) return static_cast<T>(n);
  }
  return fail(fmt::format("invalid value: {}, expected {}", describe(v), name));
}

}  // namespace

Result<int64_t> as_i64(const Value& v) {
  if (!v.is_number_integer()) return fail(Reader::type_error(v, "i64"));
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(fmt::format("invalid value: {}, expected i64", describe(v)));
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
  return fmt::format("invalid type: {}, expected {}", describe(got), expected);
}

std::string Reader::missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string Reader::in_field(std::string_view key, const std::string& message) {
  // Nested failures already name their own field; only the innermost is worth naming.
  if (message.find(" for field `") != std::string::npos || message.starts_with("missing field `")) {
    return message;
  }
  return fmt::format("{} for field `{}`", message, key);
}

std::string Reader::fmt_len(size_t n) { return fmt::format("a sequence of {} elements", n); }

std::string Reader::length_error(size_t got, size_t expected) {
  return fmt::format("invalid length {}, expected a sequence of {} elements", got, expected);
}

}  // namespace ordovane::json
