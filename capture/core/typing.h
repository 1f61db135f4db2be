// What the capture program reports of typed text: only its length in user-perceived characters
// and its kind, never the characters. Pure functions, called by the recorder on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vistrel::typing {

// Extended grapheme clusters of the text.
int64_t character_count(std::string_view text);

// "number" when every character is a number (its first code point has a Numeric_Type other than
// None), "mixed" when at least one is, "text" when none is.
std::string classify_input(std::string_view text);

}  // namespace vistrel::typing
