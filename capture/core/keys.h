// Key names and key characters as the capture program's event callback sees them: the name of a
// virtual key code (by physical key, not keyboard layout), the characters a key press produced as
// the system hands them over (at most four UTF-16 units), and the pause hot key test. Pure
// functions, called on the main thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vistrel::keys {

// "a", "s", … for the letter keys in the table, else "key" and the code in decimal ("key48").
std::string key_name(int64_t code);

// The characters of one key press: the first four UTF-16 units of `produced`, the size of the
// buffer the system reads them into. A surrogate pair cut in half leaves U+FFFD.
std::string key_characters(std::string_view produced);

// Control and Option both held (other modifiers are not looked at) and the characters ignoring
// modifiers exactly "p"; Shift changes those characters, so Control+Option+Shift+P is not it.
bool is_pause_key(uint64_t flags, std::string_view characters_ignoring_modifiers);

}  // namespace vistrel::keys
