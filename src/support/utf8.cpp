// UTF-8 decoding and encoding by the book (RFC 3629): no overlong forms, no surrogates.
#include "support/utf8.hpp"

#include <emmintrin.h>  // SSE2, part of every x86-64 processor
#include <tmmintrin.h>  // SSSE3, used where the processor has it
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace vantorel {

Utf8Prefix utf8_prefix_at(std::string_view text, std::size_t pos) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (pos >= n) return {0, 0};
  const unsigned char lead = s[pos];
  if (lead < 0x80) return {1, 1};
  // The lead byte decides the length and the range of the second byte (RFC 3629's table:
  // no overlong forms, no surrogates, nothing beyond U+10FFFF); later bytes are 80..BF.
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, 0};
  }
  std::size_t have = 1;
  while (have < need && pos + have < n) {
    const unsigned char b = s[pos + have];
    if (b < (have == 1 ? lo : 0x80) || b > (have == 1 ? hi : 0xBF)) break;
    ++have;
  }
  return {have, need};
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  Utf8Prefix p = utf8_prefix_at(text, pos);
  return p.have == p.need ? p.need : 0;
}

char32_t utf8_decode(std::string_view text, std::size_t& pos) {
  std::size_t len = utf8_sequence_length(text, pos);
  if (len == 0) {
    ++pos;
    return kReplacementChar;
  }
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  char32_t cp = len == 1 ? s[0] : (s[0] & (0x7F >> len));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (s[i] & 0x3F);
  pos += len;
  return cp;
}

std::string utf8_repaired(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) utf8_append(out, utf8_decode(text, pos));
  return out;
}

void utf8_append_lossy(std::string& out, std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    Utf8Prefix p = utf8_prefix_at(bytes, pos);
    if (p.have == p.need) {
      out.append(bytes.data() + pos, p.have);
    } else {
      utf8_append(out, kReplacementChar);
    }
    pos += p.have;
  }
}

std::size_t utf8_incomplete_tail(std::string_view bytes) {
  const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t start = from; start < bytes.size(); ++start) {
    Utf8Prefix p = utf8_prefix_at(bytes, start);
    if (p.need > p.have && start + p.have == bytes.size()) return p.have;
  }
  return 0;
}

namespace {

// One sequence at a time, with a 16-byte ASCII fast path.
bool utf8_valid_scalar(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    // ASCII fast path: most text is plain ASCII, 16 bytes at a time where it is.
    if (pos + 16 <= n) {
      __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + pos));
      int high = _mm_movemask_epi8(block);
      if (high == 0) {
        pos += 16;
        continue;
      }
      pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(high)));
    }
    if (s[pos] < 0x80) {
      ++pos;
      continue;
    }
    // A run of non-ASCII characters; the two- and three-byte forms, which make up most
    // non-ASCII text, are checked inline.
    while (pos < n && s[pos] >= 0x80) {
      if (utf8_two_byte_at(s, n, pos)) {
        pos += 2;
      } else if (utf8_three_byte_at(s, n, pos)) {
        pos += 3;
      } else {
        std::size_t len = utf8_sequence_length(text, pos);
        if (len == 0) return false;
        pos += len;
      }
    }
  }
  return true;
}

// Sixteen bytes at a time, after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte" (2021): three table lookups by nibble classify every pair of
// adjacent bytes into the errors it may show (a bit per kind), and the positions that
// must be a third or fourth byte of a sequence are checked apart. Tests compare it with
// the one-sequence-at-a-time decoder (tests/unit/protect_normalize_test.cpp).
constexpr std::uint8_t kTooShort = 1 << 0;      // lead byte, then a lead or ASCII
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5..FF 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0 or C1, then a continuation
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // two continuations in a row
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// The errors of the 16 bytes `input`, `previous` being the 16 before them.
__attribute__((target("ssse3"), always_inline)) inline __m128i block_errors(
    __m128i first_high, __m128i first_low, __m128i second_high, __m128i input, __m128i previous) {
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  __m128i prev1 = _mm_alignr_epi8(input, previous, 15);
  __m128i special = _mm_and_si128(
      _mm_and_si128(
          _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), low_nibble)),
          _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, low_nibble))),
      _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(input, 4), low_nibble)));
  // Third bytes follow E0..FF two places back, fourth bytes F0..FF three places back.
  __m128i prev2 = _mm_alignr_epi8(input, previous, 14);
  __m128i prev3 = _mm_alignr_epi8(input, previous, 13);
  __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(must_continue, special);
}

__attribute__((target("ssse3"))) bool utf8_valid_ssse3(std::string_view text) {
  const auto table = [](std::initializer_list<std::uint8_t> bytes) {
    alignas(16) std::uint8_t t[16];
    std::copy(bytes.begin(), bytes.end(), t);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(t));
  };
  const __m128i first_high = table({
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // ASCII
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10xx
      kTooShort | kOverlong2,                                                          // 1100
      kTooShort,                                                                       // 1101
      kTooShort | kOverlong3 | kSurrogate,                                             // 1110
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,                              // 1111
  });
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i first_low = table({
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // xxxx0000
      kCarry | kOverlong2,                            // xxxx0001
      kCarry,
      kCarry,              // xxxx001x
      kCarry | kTooLarge,  // xxxx0100
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge | kSurrogate,  // xxxx1101
      kLarge,
      kLarge,
  });
  constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m128i second_high = table({
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kCont | kOverlong3 | kTooLarge1000 | kOverlong4,  // 1000
      kCont | kOverlong3 | kTooLarge,                   // 1001
      kCont | kSurrogate | kTooLarge,                   // 1010
      kCont | kSurrogate | kTooLarge,                   // 1011
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
  });
  __m128i previous = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  bool previous_ascii = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    bool ascii = _mm_movemask_epi8(input) == 0;
    if (!(ascii && previous_ascii)) {
      error =
          _mm_or_si128(error, block_errors(first_high, first_low, second_high, input, previous));
    }
    previous = input;
    previous_ascii = ascii;
  }
  // The rest, padded with NULs: a sequence cut off by the end of the text then meets an
  // ASCII byte where a continuation should be.
  alignas(16) unsigned char last[16] = {};
  std::memcpy(last, s + i, n - i);
  __m128i input = _mm_load_si128(reinterpret_cast<const __m128i*>(last));
  error = _mm_or_si128(error, block_errors(first_high, first_low, second_high, input, previous));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

}  // namespace

bool utf8_valid(std::string_view text) {
  static const bool vector = __builtin_cpu_supports("ssse3");
  return vector ? utf8_valid_ssse3(text) : utf8_valid_scalar(text);
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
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
  std::size_t first = text.size(), last = 0, pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = utf8_decode(text, pos);
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      if (first == text.size()) first = start;
      last = pos;
    }
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

}  // namespace vantorel
