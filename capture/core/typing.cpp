#include "capture/core/typing.h"

#include "common/text.h"

namespace vistrel::typing {

int64_t character_count(std::string_view text) {
  return static_cast<int64_t>(ordovane::text::grapheme_count(text));
}

std::string classify_input(std::string_view text) {
  size_t characters = 0;
  size_t numbers = 0;
  ordovane::text::each_grapheme(text, [&](std::string_view c) {
    ++characters;
    auto first = ordovane::text::first_code_point(c);
    if (first && ordovane::text::is_numeric(*first)) ++numbers;
  });
  // The empty text counts as all numbers, as nothing in it is not one; a flush never sends one.
  if (numbers == characters) return "number";
  return numbers > 0 ? "mixed" : "text";
}

}  // namespace vistrel::typing
