// UTF-8 text helpers shared by both programs: lossy decoding, validation, Unicode trimming,
// lower-casing and counting. Lower-casing is ICU's full mapping, trimming uses the White_Space
// property; never the C locale functions. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ordovane::text {

// Replaces every invalid UTF-8 sequence (maximal subpart) with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Removes characters with the Unicode White_Space property from both ends (U+3000, U+00A0, U+0085 …).
std::string trim(std::string_view text);
std::string_view trim_view(std::string_view text);

// Unicode full lower-case mapping of the whole text (root locale). Invalid UTF-8 is repaired first.
std::string to_lower(std::string_view text);

// Number of code points (invalid sequences count as one each, as lossy decoding would give).
size_t code_points(std::string_view text);

// First `n` code points of `text` (whole text when shorter).
std::string first_code_points(std::string_view text, size_t n);

// Calls `f` with each user-perceived character (extended grapheme cluster, ICU's character break
// rules) of the text, in order. Invalid UTF-8 is repaired first.
void each_grapheme(std::string_view text, const std::function<void(std::string_view)>& f);
// Number of user-perceived characters.
size_t grapheme_count(std::string_view text);

// True when the code point has a Unicode Numeric_Type other than None: digits of any script,
// fractions, numeric ideographs such as "三".
bool is_numeric(char32_t c);

// The first code point of `text`; nothing for empty text (invalid UTF-8 is repaired first).
std::optional<char32_t> first_code_point(std::string_view text);

// A size for messages: "64 MiB" when it is a whole number of MiB, "1500 bytes" otherwise.
std::string byte_size(size_t bytes);

}  // namespace ordovane::text
