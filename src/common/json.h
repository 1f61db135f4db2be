// Strict JSON reading of outside input and compact JSON writing, over nlohmann-json. Every module
// that reads helper answers, policies, stored events, capture messages or cached jobs goes through
// here, so all of them refuse the same things with the same texts:
//   - a key repeated in one object ("duplicate field `k`"), text after the value, invalid UTF-8;
//   - a missing required key ("missing field `k`"), a wrong type, `null` for a required key, an
//     integer out of range or written as a fraction (`12.0` is not an integer).
// Unknown keys are skipped, and a missing or `null` optional key is "no value".
// Writing: records use `Ordered` (declaration order), generic bodies `Value` (keys in ascending byte
// order); always compact, non-ASCII unescaped, invalid UTF-8 replaced so writing never throws.
// Thread-safe: no shared state.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ordovane::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Parses one JSON document; refuses repeated keys at any depth and anything but white space after it.
Result<Value> parse(std::string_view text);

// Compact text, non-ASCII unescaped, invalid UTF-8 replaced by U+FFFD.
std::string dump(const Value& value);
std::string dump(const Ordered& value);

// A short description of what a value is, for error texts ("string", "integer `256`", "null", …).
std::string describe(const Value& value);

// Element readers: each refuses a wrong type or an out-of-range number.
Result<std::string> as_text(const Value& value);
Result<bool> as_bool(const Value& value);
Result<double> as_f64(const Value& value);  // any JSON number
Result<int64_t> as_i64(const Value& value);
Result<uint64_t> as_u64(const Value& value);
Result<uint32_t> as_u32(const Value& value);
Result<uint8_t> as_u8(const Value& value);

// Reads the fields of one JSON object in the record's declaration order. The first failure sticks:
// later reads return a default value and leave the error alone, so a reader is written as a straight
// sequence of reads followed by one `finish()`.
//
//   json::Reader r(value);
//   Thing t{r.text("name"), r.opt_u32("count")};
//   if (auto done = r.finish(); !done) return fail(done.error());
class Reader {
 public:
  explicit Reader(const Value& value);

  bool ok() const { return !error_; }
  // The first failure, if any.
  Result<void> finish() const;
  // Records a failure of the caller's own (a rule beyond type checks); the first one wins.
  void set_error(std::string message);

  // The value under `key`, or nullptr when it is missing (a present `null` is returned).
  const Value* raw(std::string_view key) const;
  // Present and not null.
  bool has(std::string_view key) const;

  // Required field read with `read(const Value&) -> Result<T>`.
  template <class F>
  auto field(std::string_view key, F&& read) -> typename std::invoke_result_t<F, const Value&>::value_type {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (error_) return T{};
    const Value* v = raw(key);
    if (v == nullptr) {
      error_ = missing(key);
      return T{};
    }
    auto r = read(*v);
    if (!r) {
      error_ = in_field(key, r.error());
      return T{};
    }
    return std::move(*r);
  }

  // Optional field: missing or `null` gives no value.
  template <class F>
  auto optional(std::string_view key, F&& read)
      -> std::optional<typename std::invoke_result_t<F, const Value&>::value_type> {
    if (error_) return std::nullopt;
    const Value* v = raw(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) {
      error_ = in_field(key, r.error());
      return std::nullopt;
    }
    return std::move(*r);
  }

  std::string text(std::string_view key) { return field(key, as_text); }
  bool boolean(std::string_view key) { return field(key, as_bool); }
  double f64(std::string_view key) { return field(key, as_f64); }
  int64_t i64(std::string_view key) { return field(key, as_i64); }
  uint64_t u64(std::string_view key) { return field(key, as_u64); }
  uint32_t u32(std::string_view key) { return field(key, as_u32); }
  uint8_t u8(std::string_view key) { return field(key, as_u8); }

  std::optional<std::string> opt_text(std::string_view key) { return optional(key, as_text); }
  std::optional<bool> opt_boolean(std::string_view key) { return optional(key, as_bool); }
  std::optional<double> opt_f64(std::string_view key) { return optional(key, as_f64); }
  std::optional<int64_t> opt_i64(std::string_view key) { return optional(key, as_i64); }
  std::optional<uint64_t> opt_u64(std::string_view key) { return optional(key, as_u64); }
  std::optional<uint32_t> opt_u32(std::string_view key) { return optional(key, as_u32); }
  std::optional<uint8_t> opt_u8(std::string_view key) { return optional(key, as_u8); }

  // Required list whose elements are read with `read`.
  template <class F>
  auto list(std::string_view key, F&& read) {
    return field(key, [&](const Value& v) { return list_of(v, read); });
  }
  template <class F>
  auto opt_list(std::string_view key, F&& read) {
    return optional(key, [&](const Value& v) { return list_of(v, read); });
  }

  // A list of exactly N elements.
  template <size_t N, class F>
  auto fixed_list(std::string_view key, F&& read) {
    return field(key, [&](const Value& v) { return fixed_list_of<N>(v, read); });
  }
  template <size_t N, class F>
  auto opt_fixed_list(std::string_view key, F&& read) {
    return optional(key, [&](const Value& v) { return fixed_list_of<N>(v, read); });
  }

  // `list_of(value, read)`: every element read with `read`; the first bad element refuses the list.
  template <class F>
  static auto list_of(const Value& v, F&& read)
      -> Result<std::vector<typename std::invoke_result_t<F, const Value&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (!v.is_array()) return fail(type_error(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& element : v) {
      auto r = read(element);
      if (!r) return fail(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }

  template <size_t N, class F>
  static auto fixed_list_of(const Value& v, F&& read)
      -> Result<std::array<typename std::invoke_result_t<F, const Value&>::value_type, N>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (!v.is_array()) return fail(type_error(v, fmt_len(N)));
    if (v.size() != N) return fail(length_error(v.size(), N));
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      auto r = read(v[i]);
      if (!r) return fail(std::move(r.error()));
      out[i] = std::move(*r);
    }
    return out;
  }

  static std::string type_error(const Value& got, std::string_view expected);

 private:
  static std::string missing(std::string_view key);
  static std::string in_field(std::string_view key, const std::string& message);
  static std::string fmt_len(size_t n);
  static std::string length_error(size_t got, size_t expected);

  const Value* object_ = nullptr;
  std::optional<std::string> error_;
};

// Reads a whole document into a record with `read(const Value&) -> Result<T>`.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F, const Value&> {
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  return read(*value);
}

}  // namespace ordovane::json
