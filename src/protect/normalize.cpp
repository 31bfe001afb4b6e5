// Normalisation: brings text that came from outside the program into the one canonical
// form the rules are written against, so that encoding tricks (nested percent-encoding,
// %u escapes, NULs, odd white space, upper case, full-width letters, HTML entities)
// cannot hide an attack from them.
//
// normalize_stepwise runs the steps one after another, as they are defined. normalize
// gives the same text in one pass after percent-decoding: NUL removal, white-space
// squeezing, lower-casing and full-width folding are all decided character by character
// (ASCII 16 bytes at a time; a capital sigma by its neighbours), and only invalid UTF-8
// or a sigma whose neighbours ICU alone can judge sends a text down the stepwise path.
// HTML entities are
// decoded in place afterwards when the text holds a "&". Every step is linear;
// percent-decoding runs at most kDecodePasses times.
// Tests: tests/unit/protect_normalize_test.cpp.
#include <emmintrin.h>  // SSE2, part of every x86-64 processor
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

namespace vantorel {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` as the standard unsigned base-16 parser does: an optional "+", then at
// least one hex digit in either case, and nothing else ("+f" is 15; "-f", "+", "f " fail).
int parse_hex(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return -1;
  int value = 0;
  for (char c : digits) {
    int d = hex_digit(c);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

// One decoding pass; returns whether any escape was decoded. An escape always shortens
// the text, so "decoded something" and "changed the text" are the same.
bool url_decode_into(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t pct = s.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, pct - i));
    i = pct;
    // The escapes are made of ASCII characters only, so counting bytes here counts the
    // characters the escape rules speak of.
    std::size_t rest = s.size() - i - 1;
    if (rest >= 5 && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      int cp = parse_hex(s.substr(i + 2, 4));
      if (cp >= 0 && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        utf8_append(out, static_cast<char32_t>(cp));
        i += 6;
        changed = true;
        continue;
      }
    }
    if (rest >= 2) {
      int cp = parse_hex(s.substr(i + 1, 2));
      if (cp >= 0) {
        utf8_append(out, static_cast<char32_t>(cp));
        i += 3;
        changed = true;
        continue;
      }
    }
    out.push_back('%');
    ++i;
  }
  return changed;
}

bool ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Drops U+0000 and turns every run of White_Space characters into one space. A NUL
// inside a run does not split it, since it is gone before runs are looked at.
std::string squeeze(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t pos = 0; pos < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      ++pos;
      if (b == 0) continue;
      if (ascii_space(b)) {
        if (!in_run) out.push_back(' ');
        in_run = true;
        continue;
      }
      in_run = false;
      out.push_back(static_cast<char>(b));
      continue;
    }
    std::size_t start = pos;
    char32_t cp = utf8_decode(text, pos);
    if (u_isUWhiteSpace(static_cast<UChar32>(cp))) {
      if (!in_run) out.push_back(' ');
      in_run = true;
      continue;
    }
    in_run = false;
    out.append(text.substr(start, pos - start));
  }
  return out;
}

// Full lower-case mapping of the root locale (one character may become several; a
// final sigma takes its final form).
std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.resize(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return out;
  }
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                            sink, nullptr, status);
  if (U_FAILURE(status)) return std::string(text);  // only on allocation failure
  return out;
}

struct Entity {
  std::string_view from;
  std::string_view to;
};

// Applied one after another, each to the whole result of the previous one.
constexpr std::array<Entity, 14> kEntities{{
    {"&lt;", "<"},
    {"&gt;", ">"},
    {"&amp;", "&"},
    {"&quot;", "\""},
    {"&#x27;", "'"},
    {"&#39;", "'"},
    {"&apos;", "'"},
    {"&#x2f;", "/"},
    {"&#47;", "/"},
    {"&#x5c;", "\\"},
    {"&#92;", "\\"},
    {"&#60;", "<"},
    {"&#62;", ">"},
    {"&#34;", "\""},
}};

// Replaces every `from` by the shorter `to`, in place; returns the new length.
std::size_t replace_all(char* text, std::size_t size, std::string_view from, std::string_view to) {
  std::string_view view(text, size);
  std::size_t hit = view.find(from);
  if (hit == std::string_view::npos) return size;
  std::size_t write = hit;
  std::size_t read = hit;
  while (hit != std::string_view::npos) {
    std::memmove(text + write, text + read, hit - read);
    write += hit - read;
    std::memcpy(text + write, to.data(), to.size());
    write += to.size();
    read = hit + from.size();
    hit = view.find(from, read);
  }
  std::memmove(text + write, text + read, size - read);
  return write + (size - read);
}

std::size_t decode_entities_in_place(char* text, std::size_t size) {
  for (const Entity& e : kEntities) size = replace_all(text, size, e.from, e.to);
  return size;
}

// A growable byte buffer that is not cleared when it grows: the normalised text is
// written over it whole, and a megabyte of zeroes per read would cost as much as the
// pass itself.
struct TextBuffer {
  std::unique_ptr<char[]> data;
  std::size_t capacity = 0;
  std::size_t size = 0;

  void reset(std::size_t needed) {
    if (needed > capacity) {
      data.reset(new char[needed]);
      capacity = needed;
    }
    size = 0;
  }
  std::string_view view() const { return {data.get(), size}; }

  // A buffer up to this size is kept for the thread's next text; a larger one is freed
  // after use, so that one huge read does not pin its size in every worker thread.
  static constexpr std::size_t kKeptCapacity = 8u << 20;
  void trim() {
    if (capacity > kKeptCapacity) {
      data.reset();
      capacity = 0;
    }
  }
};

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kSmallSigma = 0x3C3;
constexpr char32_t kFinalSigma = 0x3C2;
constexpr char32_t kDottedCapitalI = 0x130;

char32_t fold_char(char32_t c) { return c >= 0xFF01 && c <= 0xFF5E ? c - 0xFEE0 : c; }

void put_utf8(char*& out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The normalised form of one character that is not white space and needs no context
// (not a capital sigma, whose lower case depends on its neighbours): the root locale's
// lower case, which is ICU's simple mapping except for U+0130 (two characters), then
// full-width folding. tests/unit/protect_normalize_test.cpp compares the result with
// ICU's full mapping of whole texts for every code point.
void put_lowered(char*& out, char32_t c) {
  if (c == kDottedCapitalI) {
    *out++ = 'i';
    put_utf8(out, 0x307);
    return;
  }
  put_utf8(out, fold_char(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)))));
}

// What normalisation makes of each two-byte character (U+0080..U+07FF), looked up
// instead of decoded, mapped and encoded one by one: Latin, Greek, Cyrillic, Hebrew and
// Arabic text is made of them.
struct TwoByteForm {
  std::uint8_t size = 0;  // bytes of `bytes` in use
  std::uint8_t flags = 0;
  char bytes[3] = {};
};
constexpr std::uint8_t kFormSpace = 1;       // White_Space: part of a squeezed run
constexpr std::uint8_t kFormContextual = 2;  // capital sigma: final or not by its neighbours
constexpr std::uint8_t kFormHigh = 4;        // the form holds a non-ASCII character
constexpr std::uint8_t kFormAmp = 8;         // the form is "&"
constexpr std::uint8_t kFormCased = 16;      // Cased, as a sigma's neighbour
constexpr std::uint8_t kFormIgnorable = 32;  // Case_Ignorable, as a sigma's neighbour

struct CharTables {
  static constexpr char32_t kTwoByteEnd = 0x800;
  TwoByteForm two[kTwoByteEnd];

  // Three-byte characters that normalisation leaves unchanged (not white space, their
  // own lower case, not full-width), one bit each. Filled a page of 256 characters at a
  // time on first sight: a text uses a few scripts, and mapping all 63,488 characters up
  // front would add milliseconds to the engine's first use. Threads that fill a page at
  // once store the same bits.
  static constexpr std::size_t kPageBits = 256;
  std::atomic<std::uint64_t> same3[0x10000 / 64];
  std::atomic<bool> page_ready[0x10000 / kPageBits];
  // ASCII characters that are Case_Ignorable (the apostrophe, ".", ":", "^", "`"): a
  // capital sigma looks past them for its neighbours.
  bool ascii_ignorable[0x80];

  CharTables() {
    for (UChar32 c = 0; c < 0x80; ++c) {
      ascii_ignorable[c] = u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
    }
    for (char32_t c = 0x80; c < kTwoByteEnd; ++c) {
      TwoByteForm& form = two[c];
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED)) form.flags |= kFormCased;
      if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE)) {
        form.flags |= kFormIgnorable;
      }
      if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
        form.flags |= kFormSpace;
        continue;
      }
      if (c == kCapitalSigma) {
        form.flags |= kFormContextual;
        continue;
      }
      char* w = form.bytes;
      put_lowered(w, c);
      form.size = static_cast<std::uint8_t>(w - form.bytes);
      for (std::uint8_t k = 0; k < form.size; ++k) {
        if (static_cast<unsigned char>(form.bytes[k]) >= 0x80) form.flags |= kFormHigh;
      }
      if (form.size == 1 && form.bytes[0] == '&') form.flags |= kFormAmp;
    }
  }

  bool unchanged3(char32_t c) {
    std::size_t page = c / kPageBits;
    if (!page_ready[page].load(std::memory_order_acquire)) fill_page(page);
    return (same3[c / 64].load(std::memory_order_relaxed) >> (c % 64)) & 1;
  }

 private:
  void fill_page(std::size_t page) {
    for (std::size_t word = 0; word < kPageBits / 64; ++word) {
      std::uint64_t bits = 0;
      for (unsigned bit = 0; bit < 64; ++bit) {
        auto c = static_cast<UChar32>(page * kPageBits + word * 64 + bit);
        if (c >= 0x800 && !u_isUWhiteSpace(c) && u_tolower(c) == c &&
            fold_char(static_cast<char32_t>(c)) == static_cast<char32_t>(c)) {
          bits |= std::uint64_t{1} << bit;
        }
      }
      same3[page * (kPageBits / 64) + word].store(bits, std::memory_order_relaxed);
    }
    page_ready[page].store(true, std::memory_order_release);
  }
};

CharTables& char_tables() {
  static CharTables tables;
  return tables;
}

// Whether the capital sigma at `at` (two bytes) of `text` takes its final form: when a
// cased letter comes before it and none after it, looking past case-ignorable characters
// (and NULs, which are gone by then), as ICU's root locale decides. Nothing when a
// non-ASCII case-ignorable character stands next to it (some are cased too, and some
// have case exceptions): the stepwise path asks ICU itself. Each scan crosses only the ignorable
// run next to the sigma, so a text's sigmas look at each character at most twice.
std::optional<bool> sigma_is_final(const CharTables& tables, std::string_view text,
                                   std::size_t at) {
  enum class Side { Cased, NotCased, Unknown };
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  auto side_of = [&](char32_t c) {
    bool ignorable, cased;
    if (c < CharTables::kTwoByteEnd) {
      ignorable = tables.two[c].flags & kFormIgnorable;
      cased = tables.two[c].flags & kFormCased;
    } else {
      ignorable = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
      cased = u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
    }
    if (ignorable) return Side::Unknown;
    return cased ? Side::Cased : Side::NotCased;
  };
  auto ascii_side = [&](unsigned char b) {
    return (b | 0x20) >= 'a' && (b | 0x20) <= 'z' ? Side::Cased : Side::NotCased;
  };
  Side before = Side::NotCased;
  for (std::size_t q = at; q > 0;) {
    unsigned char b = s[q - 1];
    if (b < 0x80) {
      if (b == 0 || tables.ascii_ignorable[b]) {
        --q;
        continue;
      }
      before = ascii_side(b);
      break;
    }
    // The text before the sigma has been read as UTF-8 already.
    std::size_t start = q - 1;
    while (start > 0 && (s[start] & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    before = side_of(utf8_decode(text, pos));
    break;
  }
  if (before == Side::Unknown) return std::nullopt;
  if (before == Side::NotCased) return false;
  for (std::size_t q = at + 2; q < text.size();) {
    unsigned char b = s[q];
    if (b < 0x80) {
      if (b == 0 || tables.ascii_ignorable[b]) {
        ++q;
        continue;
      }
      return ascii_side(b) != Side::Cased;
    }
    if (utf8_sequence_length(text, q) == 0) return std::nullopt;
    Side after = side_of(utf8_decode(text, q));
    if (after == Side::Unknown) return std::nullopt;
    return after != Side::Cased;
  }
  return true;
}

// A character's lower case takes at most 3 bytes per 2 input bytes (U+0130, two bytes,
// becomes three; U+023A, two bytes, becomes U+2C65, three); 16 bytes of slack let the
// block loop store whole blocks and the two-byte path store three bytes.
constexpr std::size_t kBlock = 16;
std::size_t worst_size(std::size_t n) { return n + n / 2 + kBlock; }

// Steps 2 to 5 of normalisation over decoded text, into `out` (sized by worst_size).
// Returns false, leaving `out` undefined, at invalid UTF-8 or a capital sigma that
// sigma_is_final cannot judge.
// `ascii` tells whether the result is all ASCII, `amp` whether it holds a "&".
//
// Plain ASCII (no NUL, no white space after white space) is lower-cased 16 bytes at a
// time up to the first byte that needs a look; a run of non-ASCII characters then goes
// character by character through the tables above, falling back to ICU for the rest.
bool squeeze_lower_fold(std::string_view text, TextBuffer& out, bool& ascii, bool& amp) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  char* const begin = out.data.get();
  char* w = begin;
  bool in_run = false;  // the last character written is a squeezed run's space
  bool high = false;
  int amps = 0;
  const __m128i space = _mm_set1_epi8(' ');
  const __m128i tab_below = _mm_set1_epi8('\t' - 1);
  const __m128i cr_above = _mm_set1_epi8('\r' + 1);
  const __m128i a_below = _mm_set1_epi8('A' - 1);
  const __m128i z_above = _mm_set1_epi8('Z' + 1);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i zero = _mm_setzero_si128();
  CharTables& tables = char_tables();
  auto white_space = [&] {
    if (!in_run) *w++ = ' ';
    in_run = true;
  };
  std::size_t i = 0;
  while (i < n) {
    // The block step pays off only where ASCII goes on for a while: at a non-ASCII byte,
    // or at the space or punctuation between words of a non-ASCII script, it would keep
    // a byte or two and cost more than the word.
    if (i + kBlock <= n && ((in[i] | in[i + 1] | in[i + 2]) & 0x80) == 0) {
      // Map white space to " " and lower-case the block; store it, and keep as many of
      // its bytes as come before the first one that needs a look (NUL, non-ASCII, white
      // space after white space or after a squeezed run).
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      __m128i ws =
          _mm_or_si128(_mm_cmpeq_epi8(v, space),
                       _mm_and_si128(_mm_cmpgt_epi8(v, tab_below), _mm_cmpgt_epi8(cr_above, v)));
      int ws_bits = _mm_movemask_epi8(ws);
      int special = _mm_movemask_epi8(v) | _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)) |
                    (ws_bits & ((ws_bits << 1) | static_cast<int>(in_run)));
      __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, a_below), _mm_cmpgt_epi8(z_above, v));
      __m128i lowered = _mm_or_si128(v, _mm_and_si128(upper, case_bit));
      lowered = _mm_or_si128(_mm_and_si128(ws, space), _mm_andnot_si128(ws, lowered));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), lowered);
      int amp_bits = _mm_movemask_epi8(_mm_cmpeq_epi8(v, ampersand));
      int plain = special == 0 ? static_cast<int>(kBlock) : __builtin_ctz(special);
      if (plain > 0) {
        amps |= amp_bits & ((1 << plain) - 1);
        w += plain;
        i += static_cast<std::size_t>(plain);
        in_run = (ws_bits >> (plain - 1)) & 1;
        if (plain == static_cast<int>(kBlock)) continue;
      }
    }
    unsigned char b = in[i];
    if (b < 0x80) {
      ++i;
      if (b == 0) continue;
      if (b == ' ' || (b >= '\t' && b <= '\r')) {
        white_space();
        continue;
      }
      in_run = false;
      amps |= b == '&';
      *w++ = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
      continue;
    }
    // A run of non-ASCII characters.
    do {
      if (utf8_two_byte_at(in, n, i)) {
        const TwoByteForm& form = tables.two[((b & 0x1Fu) << 6) | (in[i + 1] & 0x3Fu)];
        i += 2;
        if (form.flags & kFormSpace) {
          white_space();
          continue;
        }
        if (form.flags & kFormContextual) {
          std::optional<bool> final = sigma_is_final(tables, text, i - 2);
          if (!final) return false;
          in_run = false;
          put_utf8(w, *final ? kFinalSigma : kSmallSigma);
          high = true;
          continue;
        }
        in_run = false;
        std::memcpy(w, form.bytes, sizeof form.bytes);
        w += form.size;
        high |= (form.flags & kFormHigh) != 0;
        amps |= form.flags & kFormAmp;
        continue;
      }
      if (utf8_three_byte_at(in, n, i)) {
        char32_t c = ((b & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3Fu);
        if (tables.unchanged3(c)) {
          std::memcpy(w, in + i, 3);
          w += 3;
          i += 3;
          in_run = false;
          high = true;
          continue;
        }
      } else if (utf8_sequence_length(text, i) == 0) {
        return false;
      }
      // Any other character: ask ICU.
      char32_t c = utf8_decode(text, i);
      if (u_isUWhiteSpace(static_cast<UChar32>(c))) {
        white_space();
        continue;
      }
      in_run = false;
      char* const start = w;
      put_lowered(w, c);
      if (w - start == 1) {
        amps |= *start == '&';
      } else {
        high = true;
      }
    } while (i < n && (b = in[i]) >= 0x80);
  }
  out.size = static_cast<std::size_t>(w - begin);
  ascii = !high;
  amp = amps != 0;
  return true;
}

// Percent-decoding to a fixed point; false when it does not settle.
bool decode_to_fixed_point(std::string& text) {
  std::string next;
  for (int pass = 0; pass < kDecodePasses; ++pass) {
    if (!url_decode_into(text, next)) return true;
    text.swap(next);
  }
  return false;
}

// normalize into `out`; returns whether the result is all ASCII.
bool normalize_into(std::string_view input, TextBuffer& out) {
  std::string decoded;
  std::string_view text = input;
  if (input.find('%') != std::string_view::npos) {
    decoded.assign(input);
    if (!decode_to_fixed_point(decoded)) {
      out.reset(kDepthExceededText.size());
      std::memcpy(out.data.get(), kDepthExceededText.data(), kDepthExceededText.size());
      out.size = kDepthExceededText.size();
      return true;
    }
    text = decoded;
  }
  out.reset(worst_size(text.size()));
  bool ascii = true;
  bool amp = false;
  if (!squeeze_lower_fold(text, out, ascii, amp)) {
    std::string slow = SecurityEngine::normalize_stepwise(input);
    out.reset(slow.size());
    std::memcpy(out.data.get(), slow.data(), slow.size());
    out.size = slow.size();
    for (char c : slow) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    return ascii;
  }
  if (amp) out.size = decode_entities_in_place(out.data.get(), out.size);
  return ascii;
}

TextBuffer& thread_buffer() {
  thread_local TextBuffer buffer;
  return buffer;
}

}  // namespace

std::string SecurityEngine::url_decode(std::string_view s) {
  std::string out;
  url_decode_into(s, out);
  return out;
}

std::string SecurityEngine::fold_fullwidth(std::string_view s) {
  // U+FF01..U+FF5E are EF BC 81..EF BD 9E in UTF-8; nothing else starts like them.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t lead = s.find('\xEF', i);
    if (lead == std::string_view::npos || lead + 2 >= s.size()) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lead - i));
    std::size_t pos = lead;
    char32_t cp = utf8_decode(s, pos);
    if (cp >= 0xFF01 && cp <= 0xFF5E && pos == lead + 3) {
      out.push_back(static_cast<char>(cp - 0xFEE0));
    } else {
      out.append(s.substr(lead, pos - lead));
    }
    i = pos;
  }
  return out;
}

std::string SecurityEngine::decode_html_entities(std::string_view s) {
  std::string text(s);
  text.resize(decode_entities_in_place(text.data(), text.size()));
  return text;
}

std::string SecurityEngine::normalize_stepwise(std::string_view input) {
  std::string text = utf8_valid(input) ? std::string(input) : utf8_repaired(input);
  if (!decode_to_fixed_point(text)) return std::string(kDepthExceededText);
  text = squeeze(text);
  text = lower_case(text);
  text = fold_fullwidth(text);
  return decode_html_entities(text);
}

std::string SecurityEngine::normalize(std::string_view input) const {
  TextBuffer& buffer = thread_buffer();
  normalize_into(input, buffer);
  std::string out(buffer.view());
  buffer.trim();
  return out;
}

Refusal SecurityEngine::check_incoming(std::string_view text) const {
  TextBuffer& buffer = thread_buffer();
  bool ascii = normalize_into(text, buffer);
  auto hit = first_match_valid(RuleSetId::Payload, buffer.view(), ascii);
  buffer.trim();
  if (!hit) return std::nullopt;
  return payload_refusal(*hit);
}

std::optional<std::size_t> SecurityEngine::first_incoming_match_except(std::string_view text,
                                                                       const RuleMask& skip) const {
  TextBuffer& buffer = thread_buffer();
  bool ascii = normalize_into(text, buffer);
  auto hit = first_outside(RuleSetId::Payload, buffer.view(),
                           first_match_valid(RuleSetId::Payload, buffer.view(), ascii), skip);
  buffer.trim();
  return hit;
}

}  // namespace vantorel
