// UTF-8 decoding and encoding by the book (RFC 3629): no overlong forms, no surrogates.
#include "utf8.hpp"

#include <emmintrin.h>  // SSE2, part of every x86-64 processor
#include <unicode/uchar.h>

namespace vantorel {

// Picks a length and the smallest scalar that length may carry from the lead byte, then reads the
// continuation bytes; a truncated, overlong, surrogate or too-large form returns 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (pos >= n) return 0;
  unsigned char b0 = s[pos];
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end never reads
  // past `n`.
  if (pos + len > n) return 0;
  // 0x7F >> len keeps the lead byte's payload bits (0x1F, 0x0F or 0x07): E2 82 AC gives 0x2, then
  // 0x82, then 0x20AC.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    unsigned char b = s[pos + i];
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // C0 80 decodes to 0, below the two-byte minimum 0x80; ED A0 80 gives the surrogate 0xD800; F4
  // 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

char32_t utf8_decode(std::string_view text, std::size_t& pos) {
  std::size_t len = utf8_sequence_length(text, pos);
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  // ASCII takes the byte whole, since 0x7F >> 1 would mask 'A' (0x41) down to 0x01.
  char32_t cp = len == 1 ? s[0] : (s[0] & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  pos += len;
  return cp;
}

bool utf8_valid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto continuation = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  std::size_t pos = 0;
  while (pos < n) {
    // ASCII fast path: most text is plain ASCII, 16 bytes at a time where it is.
    if (pos + 16 <= n) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
      // One bit per byte with its high bit set; zero means all 16 bytes are ASCII.
      int high = _mm_movemask_epi8(block);
      if (high == 0) {
        pos += 16;
        continue;
      }
      // Skips the ASCII bytes before the first set bit: a mask of 0b1000 skips 3 bytes and lands
      // on the non-ASCII one.
      pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    // A run of non-ASCII characters; the two- and three-byte forms, which make up most
    // non-ASCII text, are checked inline.
    while (pos < n && s[pos] >= 0x80) {
      unsigned char b = s[pos];
      // Starting at 0xC2 leaves out C0 and C1, whose two-byte forms are always overlong.
      if (b >= 0xC2 && b <= 0xDF && continuation(pos + 1)) {
        pos += 2;
      } else if (b >= 0xE0 && b <= 0xEF && continuation(pos + 1) && continuation(pos + 2) &&
                 !(b == 0xE0 && s[pos + 1] < 0xA0) && !(b == 0xED && s[pos + 1] >= 0xA0)) {
        pos += 3;
      } else {
        // Four-byte forms and anything malformed take the full check, and the first malformed
        // sequence makes the whole text invalid.
        std::size_t len = utf8_sequence_length(text, pos);
        if (len == 0) return false;
        pos += len;
      }
    }
  }
  return true;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_white_space(std::string_view text) {
  // `first` staying at size() means no non-space character has been seen; `last` is the end of the
  // latest one.
  std::size_t first = text.size(), last = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_decode(text, pos);
    // Malformed bytes decode to U+FFFD, which is not white space, so they count as text. For "  a
    // b " first is 2 and last 5, giving "a b".
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      if (first == text.size()) first = start;
      last = pos;
    }
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

}  // namespace vantorel
