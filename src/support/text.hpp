// The three text forms every message and printout rests on: the string debug text
// (quoted, escaped), the float debug text (reads back exactly, always looks like a float)
// and the float display text (how `transmit` prints numbers).
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

// "a\"b", with \n \r \t \0 escapes and \u{hex} for unprintable characters and combining
// marks. Invalid UTF-8 bytes are shown as U+FFFD.
std::string string_debug_text(std::string_view text);
void append_string_debug_text(std::string& out, std::string_view text);

// 3.0, 0.5, 1e16, 1.5e-5, -0.0, NaN, inf.
std::string float_debug_text(double value);

// 3, 0.5, 100000000000000000000, 0.00001, -0, NaN, inf.
std::string float_display_text(double value);
void append_float_display_text(std::string& out, double value);

}  // namespace vantorel
