// Small UTF-8 helpers shared by the lexer, the text forms and the services.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one scalar value at `pos`, advancing it. Malformed input (bad lead byte,
// truncated sequence, overlong form, surrogate, beyond U+10FFFF) yields U+FFFD and
// consumes one byte, so a caller always makes progress.
char32_t utf8_decode(std::string_view text, std::size_t& pos);

// Length of the well-formed sequence starting at `pos`, or 0 if it is malformed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool utf8_valid(std::string_view text);

void utf8_append(std::string& out, char32_t cp);

// `text` without the Unicode white space (White_Space property) at either end; invalid
// bytes count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace vantorel
