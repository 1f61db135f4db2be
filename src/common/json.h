// Strict JSON reading of outside input and compact JSON writing, over nlohmann-json. Every module
// that reads helper answers, policies, stored events, capture messages or cached jobs goes through
// here, so all of them refuse the same things with the same texts:
//   - a key repeated in one object ("duplicate field `k`"), text after the value (a NUL byte
//     included), invalid UTF-8, containers nested more than `kMaxDepth` deep;
//   - a missing required key ("missing field `k`"), a wrong type, `null` for a required key, an
//     integer out of range or written as a fraction (`12.0` is not an integer).
// Unknown keys are skipped, and a missing or `null` optional key is "no value".
//
// Every fault text ends with its place in the text, " at line L column C" (lines from 1, columns
// in bytes from 1). The place is where a reader of the text would look first: for a syntax error
// the byte where reading stopped (one past the last byte when the text ends too soon), for a
// repeated key its opening quote, for a wrong type or value the first byte of that value, for a
// missing key the opening brace of the object that lacks it, for too deep a nesting the first
// bracket past the limit. Places come from the text a `Document` was parsed from, so a value built
// in code, or copied out into a plain `Value`, reads with the same texts but without places.
//
// The nesting limit keeps every recursive walk of a parsed value (the readers built on this module
// and nlohmann's own writer, copy and comparison) far from the end of any thread's stack.
//
// Writing: records use `Ordered` (declaration order), generic bodies `Value` (keys in ascending byte
// order); always compact, non-ASCII unescaped, invalid UTF-8 replaced so writing never throws.
// Thread-safe: the only shared state is the list of live documents, behind its own mutex. A
// `Document` gives places to faults found on the thread that made (or last copied or moved) it.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// Objects and arrays nested deeper than this are refused; real answers stay below ten levels.
inline constexpr int kMaxDepth = 256;

// A parsed value that remembers the text it came from, so a fault found while reading it can name
// its place. It is a `Value` in every other respect; copying it out into a `Value` keeps the data
// and drops the places. Keep it on the thread that reads it.
class Document : public Value {
 public:
  // A document of no text, as a fallback such as `parse(text).value_or(Value())` needs: it reads without places.
  Document(Value value = {});  // NOLINT(google-explicit-constructor): stands in for a `Value`
  Document(const Document& other);
  Document(Document&& other) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&& other) noexcept;
  ~Document();

 private:
  friend Result<Document> parse(std::string_view text);
  friend std::string place_of(const Value& node);
  Document(Value value, std::shared_ptr<const std::string> text);

  std::shared_ptr<const std::string> text_;
};

// Parses one JSON document; refuses repeated keys at any depth, nesting deeper than `kMaxDepth` and
// anything but white space after it.
Result<Document> parse(std::string_view text);

// " at line L column C" for where `node` begins in the text of the live `Document` that holds it,
// or "" when no document on this thread holds it.
std::string place_of(const Value& node);
// `message` followed by the place of `node`, unless it already ends with a place.
std::string with_place(std::string message, const Value& node);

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
      error_ = for_field(key, r.error(), *v);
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
      error_ = for_field(key, r.error(), *v);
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
      if (!r) return fail(with_place(std::move(r.error()), element));
      out.push_back(std::move(*r));
    }
    return out;
  }

  template <size_t N, class F>
  static auto fixed_list_of(const Value& v, F&& read)
      -> Result<std::array<typename std::invoke_result_t<F, const Value&>::value_type, N>> {
    using T = typename std::invoke_result_t<F, const Value&>::value_type;
    if (!v.is_array()) return fail(type_error(v, fmt_len(N)));
    if (v.size() != N) return fail(length_error(v, N));
    std::array<T, N> out{};
    for (size_t i = 0; i < N; ++i) {
      auto r = read(v[i]);
      if (!r) return fail(with_place(std::move(r.error()), v[i]));
      out[i] = std::move(*r);
    }
    return out;
  }

  // "invalid type: …, expected …" with the place of `got`.
  static std::string type_error(const Value& got, std::string_view expected);
  // `message`, a failure reading `node` (the value under `key`), naming the field before its place.
  // A message that already names a field (a nested one) keeps its own name.
  static std::string for_field(std::string_view key, const std::string& message, const Value& node);

 private:
  std::string missing(std::string_view key) const;
  static std::string fmt_len(size_t n);
  static std::string length_error(const Value& got, size_t expected);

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

// Turning a `Document` into a plain `Value` (`Value v = document;`, an initializer list, a return)
// must copy or move the value itself. Without this, nlohmann's converting constructor takes a type
// derived from it for a compatible container and rebuilds the data wrongly.
template <>
struct nlohmann::adl_serializer<ordovane::json::Document> {
  static void to_json(ordovane::json::Value& out, const ordovane::json::Document& document) {
    out = static_cast<const ordovane::json::Value&>(document);
  }
  static void to_json(ordovane::json::Value& out, ordovane::json::Document&& document) {
    out = static_cast<ordovane::json::Value&&>(document);
  }
};
