#pragma once

#include <string>

namespace wandrel {

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c);

// Appends the code point `cp` (at most U+10FFFF, no surrogate) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace wandrel
