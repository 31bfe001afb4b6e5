// Normalisation: brings text that came from outside the program into the one canonical
// form the rules are written against, so that encoding tricks (nested percent-encoding,
// %u escapes, NULs, odd white space, upper case, full-width letters, HTML entities)
// cannot hide an attack from them.
//
// Every step is one linear pass; percent-decoding runs at most kDecodePasses times.
// Tests: tests/unit/security_normalize_test.cpp.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <array>
#include <string>

#include "security.hpp"
#include "utf8.hpp"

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

std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) utf8_append(out, utf8_decode(text, pos));
  return out;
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

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (; hit != std::string::npos; hit = text.find(from, copied)) {
    out.append(text, copied, hit - copied);
    out.append(to);
    copied = hit + from.size();
  }
  out.append(text, copied, std::string::npos);
  text = std::move(out);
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
  if (text.find('&') == std::string::npos) return text;
  for (const Entity& e : kEntities) replace_all(text, e.from, e.to);
  return text;
}

std::string SecurityEngine::normalize(std::string_view input) const {
  std::string text = utf8_valid(input) ? std::string(input) : repair_utf8(input);
  std::string next;
  bool settled = false;
  for (int pass = 0; pass < kDecodePasses; ++pass) {
    if (!url_decode_into(text, next)) {
      settled = true;
      break;
    }
    text.swap(next);
  }
  if (!settled) return std::string(kDepthExceededText);
  text = squeeze(text);
  text = lower_case(text);
  text = fold_fullwidth(text);
  return decode_html_entities(text);
}

}  // namespace vantorel
