// Text forms of strings and floats. Floats go through std::to_chars, whose shortest
// round-trip digits we lay out ourselves: the exponent thresholds differ between the
// debug and the display form, and neither matches printf's %g.
#include "support/text.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdio>

#include "support/utf8.hpp"

namespace vantorel {

namespace {

bool needs_unicode_escape(char32_t cp) {
  if (cp == U' ') return false;
  if (cp < 0x20 || cp == 0x7F) return true;
  if (cp < 0x7F) return false;  // printable ASCII
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return true;
    default: break;
  }
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) != 0;
}

// Shortest round-trip digits of a finite, non-zero |value|: digits "d1d2...dn" and the
// decimal exponent of d1 (value = d1.d2...dn * 10^exp).
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

Digits shortest_digits(double magnitude) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, magnitude, std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.len++] = *p;
  }
  // Trailing zeros carry no information in the shortest form ("1e+16" has none, but be sure).
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  if (p < res.ptr) {
    ++p;  // 'e'
    std::from_chars(*p == '+' ? p + 1 : p, res.ptr, d.exp);
  }
  return d;
}

// Positional layout of the digits; `force_fraction` adds ".0" to whole numbers.
void append_positional(std::string& out, const Digits& d, bool force_fraction) {
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.buf, d.len);
    return;
  }
  const int int_digits = d.exp + 1;
  if (d.len <= int_digits) {
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(int_digits - d.len), '0');
    if (force_fraction) out += ".0";
  } else {
    out.append(d.buf, int_digits);
    out.push_back('.');
    out.append(d.buf + int_digits, d.len - int_digits);
  }
}

bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_string_debug_text(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = utf8_decode(text, pos);
    switch (cp) {
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (needs_unicode_escape(cp)) {
      char buf[16];
      int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(buf, static_cast<std::size_t>(n));
    } else {
      utf8_append(out, cp);
    }
  }
  out.push_back('"');
}

std::string string_debug_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string_debug_text(out, text);
  return out;
}

std::string float_debug_text(double value) {
  std::string out;
  if (append_special(out, value)) return out;
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out += "0.0";
    return out;
  }
  Digits d = shortest_digits(magnitude);
  if (magnitude >= 1e16 || magnitude < 1e-4) {
    out.push_back(d.buf[0]);
    if (d.len > 1) {
      out.push_back('.');
      out.append(d.buf + 1, d.len - 1);
    }
    out.push_back('e');
    out += std::to_string(d.exp);
    return out;
  }
  append_positional(out, d, true);
  return out;
}

void append_float_display_text(std::string& out, double value) {
  if (append_special(out, value)) return;
  if (std::signbit(value)) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) {
    out.push_back('0');
    return;
  }
  // A whole number below 2^53 is its own shortest digit string: the integer's digits,
  // without the shortest-float search (counters and indices are most numbers printed).
  if (magnitude < 9007199254740992.0 && std::floor(magnitude) == magnitude) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint64_t>(magnitude));
    (void)ec;  // 16 digits at most: the buffer always suffices
    out.append(buf, end);
    return;
  }
  append_positional(out, shortest_digits(magnitude), false);
}

std::string float_display_text(double value) {
  std::string out;
  append_float_display_text(out, value);
  return out;
}

}  // namespace vantorel
