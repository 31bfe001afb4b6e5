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

// The bytes from `pos` that begin a well-formed sequence: `need` is the sequence's length
// (0 when the byte at `pos` starts none), `have` how many of its bytes are there and
// right (1 for a byte that starts none). The sequence is whole when have == need; else
// `have` bytes are its longest well-formed start, which the text's end or a wrong byte
// cut short.
struct Utf8Prefix {
  std::size_t have;
  std::size_t need;
};
Utf8Prefix utf8_prefix_at(std::string_view text, std::size_t pos);

// Length of the well-formed sequence starting at `pos`, or 0 if it is malformed.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos);

bool utf8_valid(std::string_view text);

// Whether a well-formed two-byte (U+0080..U+07FF) or three-byte (U+0800..U+FFFF, no
// surrogate) sequence starts at `pos` of the `n` bytes at `s`: the forms most non-ASCII
// text is made of, checked inline where text is scanned byte by byte.
inline bool utf8_two_byte_at(const unsigned char* s, std::size_t n, std::size_t pos) {
  return s[pos] >= 0xC2 && s[pos] <= 0xDF && pos + 1 < n && (s[pos + 1] & 0xC0) == 0x80;
}
inline bool utf8_three_byte_at(const unsigned char* s, std::size_t n, std::size_t pos) {
  const unsigned char b = s[pos];
  return b >= 0xE0 && b <= 0xEF && pos + 2 < n && (s[pos + 1] & 0xC0) == 0x80 &&
         (s[pos + 2] & 0xC0) == 0x80 && !(b == 0xE0 && s[pos + 1] < 0xA0) &&
         !(b == 0xED && s[pos + 1] >= 0xA0);
}

void utf8_append(std::string& out, char32_t cp);

// `text` with every byte that utf8_decode cannot read as part of a character replaced by
// U+FFFD (one per byte): valid UTF-8 that reads as the text did.
std::string utf8_repaired(std::string_view text);

// Appends `bytes` decoded as UTF-8, each maximal ill-formed part (a well-formed start cut
// short, or one byte that starts nothing) replaced by one U+FFFD, as the WHATWG decoder
// does for text that arrives from a peer.
void utf8_append_lossy(std::string& out, std::string_view bytes);
// Length of a trailing sequence that is well-formed so far but incomplete (0 to 3): bytes
// to keep until the next read brings the rest.
std::size_t utf8_incomplete_tail(std::string_view bytes);

// `text` without the Unicode white space (White_Space property) at either end; invalid
// bytes count as text.
std::string_view trim_white_space(std::string_view text);

}  // namespace vantorel
