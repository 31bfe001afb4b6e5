// Methods of String values. Positions count characters (what utf8_decode reads as one:
// a code point, or one byte of a malformed sequence). Plain ASCII text, the common case,
// is indexed by its bytes; the answer "is it ASCII, how many characters" is kept in the
// string itself after the first look. A long text that is not ASCII gets a table of the
// byte position of every 64th character, kept per VM for the last few texts indexed, so
// a loop that walks such a text with `at(i)` costs O(1) per step.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "vm/library.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// ----- the shape of a text ------------------------------------------------------------

struct Shape {
  bool ascii;
  std::size_t chars;
};

// info: bit 31 known, bit 30 ASCII, bits 0-29 the character count (texts of 2^30
// characters or more are measured each time).
constexpr std::uint32_t kKnown = 1u << 31;
constexpr std::uint32_t kAscii = 1u << 30;
constexpr std::uint32_t kCountMask = kAscii - 1;

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_decode(s, pos);
    }
  }
  return n;
}

bool all_ascii(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

Shape shape_of(const Value& v) {
  const StringRep* rep = v.string_rep();
  std::uint32_t info = rep->info.load(std::memory_order_relaxed);
  if (info & kKnown) return {(info & kAscii) != 0, info & kCountMask};
  std::string_view s = rep->view();
  Shape shape{all_ascii(s), 0};
  shape.chars = shape.ascii ? s.size() : count_chars(s);
  if (shape.chars < kCountMask) {
    auto& cell = const_cast<std::atomic<std::uint32_t>&>(rep->info);
    cell.store(kKnown | (shape.ascii ? kAscii : 0) | static_cast<std::uint32_t>(shape.chars),
               std::memory_order_relaxed);
  }
  return shape;
}

// ----- character positions ------------------------------------------------------------

constexpr std::size_t kIndexStride = 64;
// Texts shorter than this are simply walked.
constexpr std::size_t kIndexedFrom = 256;

// Advances `pos` over `n` characters of `s` (stopping at its end).
std::size_t skip_chars(std::string_view s, std::size_t pos, std::size_t n) {
  for (; n > 0 && pos < s.size(); --n) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_decode(s, pos);
    }
  }
  return pos;
}

}  // namespace

// The per-VM table of long texts' character positions (see the top of this file). The
// entries hold their texts, so a pointer compared here always names the text indexed.
struct TextPositions {
  struct Entry {
    Value text;
    std::vector<std::size_t> every_64th;  // byte position of characters 0, 64, 128, ...
  };
  std::array<Entry, 4> entries;
  std::size_t next = 0;

  const Entry& of(const Value& text) {
    for (const Entry& e : entries) {
      if (e.text.is_string() && e.text.string_rep() == text.string_rep()) return e;
    }
    Entry& e = entries[next];
    next = (next + 1) % entries.size();
    e.text = text;
    e.text.set_taint(0);
    e.every_64th.clear();
    std::string_view s = text.as_string();
    for (std::size_t pos = 0, n = 0; pos < s.size(); ++n) {
      if (n % kIndexStride == 0) e.every_64th.push_back(pos);
      if (static_cast<unsigned char>(s[pos]) < 0x80) {
        ++pos;
      } else {
        utf8_decode(s, pos);
      }
    }
    return e;
  }
};

TextPositions* new_text_positions() { return new TextPositions(); }
void release_text_positions(TextPositions* p) { delete p; }

namespace {

// Byte position of character `i` of the receiver (its end when i is the length).
std::size_t byte_at(MethodCall& call, const Shape& shape, std::size_t i) {
  std::string_view s = call.self.as_string();
  if (shape.ascii) return i;
  if (s.size() < kIndexedFrom) return skip_chars(s, 0, i);
  const auto& e = call.vm.text_positions().of(call.self);
  std::size_t k = i / kIndexStride;
  if (k >= e.every_64th.size()) return s.size();
  return skip_chars(s, e.every_64th[k], i % kIndexStride);
}

Value text_value(std::string_view s, bool tainted) {
  Value v = Value::string(s);
  if (tainted) v.set_taint(1);
  return v;
}

// The pieces as a new list (each already marked as outside text when the receiver was).
Result<Value> list_of(MethodCall& call, ValueArray items) {
  std::size_t n = items.size();
  return Value::object(call.vm.alloc(List{std::move(items)}, n));
}

std::string_view self_text(const MethodCall& call) { return call.self.as_string(); }

// ----- the methods --------------------------------------------------------------------

Result<Value> text_length(MethodCall& c) {
  return Value::number(static_cast<double>(shape_of(c.self).chars));
}

Result<Value> text_at(MethodCall& c) {
  Shape shape = shape_of(c.self);
  Result<std::size_t> i = index_arg(c, 0, shape.chars);
  if (!i.ok()) return std::move(i).take_error();
  std::string_view s = self_text(c);
  std::size_t from = byte_at(c, shape, *i);
  std::size_t to = skip_chars(s, from, 1);
  return Value::string(s.substr(from, to - from));
}

Result<Value> text_slice(MethodCall& c) {
  Shape shape = shape_of(c.self);
  auto range = slice_args(c, 0, shape.chars);
  if (!range.ok()) return std::move(range).take_error();
  std::string_view s = self_text(c);
  std::size_t from = byte_at(c, shape, range->first);
  std::size_t to = shape.ascii ? range->second : skip_chars(s, from, range->second - range->first);
  return Value::string(s.substr(from, to - from));
}

Result<Value> text_find(MethodCall& c) {
  Result<std::string_view> t = text_arg(c, 0, "text to find");
  if (!t.ok()) return std::move(t).take_error();
  std::string_view s = self_text(c);
  std::size_t at = s.find(*t);
  if (at == std::string_view::npos) return Value::number(-1);
  bool ascii = shape_of(c.self).ascii;
  return Value::number(static_cast<double>(ascii ? at : count_chars(s.substr(0, at))));
}

Result<Value> text_contains(MethodCall& c) {
  Result<std::string_view> t = text_arg(c, 0, "text to find");
  if (!t.ok()) return std::move(t).take_error();
  return Value::boolean(self_text(c).find(*t) != std::string_view::npos);
}

Result<Value> text_starts_with(MethodCall& c) {
  Result<std::string_view> t = text_arg(c, 0, "prefix");
  if (!t.ok()) return std::move(t).take_error();
  return Value::boolean(self_text(c).starts_with(*t));
}

Result<Value> text_ends_with(MethodCall& c) {
  Result<std::string_view> t = text_arg(c, 0, "suffix");
  if (!t.ok()) return std::move(t).take_error();
  return Value::boolean(self_text(c).ends_with(*t));
}

Result<Value> text_split(MethodCall& c) {
  Result<std::string_view> sep = text_arg(c, 0, "separator");
  if (!sep.ok()) return std::move(sep).take_error();
  if (sep->empty()) return make_error(method_prefix(c) + "the separator is empty");
  std::string_view s = self_text(c);
  // Counted first, so the list is allocated once at its size.
  std::size_t count = 1;
  if (sep->size() == 1) {
    count += static_cast<std::size_t>(std::count(s.begin(), s.end(), (*sep)[0]));
  } else {
    for (std::size_t at = s.find(*sep); at != std::string_view::npos;
         at = s.find(*sep, at + sep->size())) {
      ++count;
    }
  }
  if (count > kMaxElements) return size_error(c, "elements");
  ValueArray parts = ValueArray::with_room(count);
  std::size_t from = 0;
  for (;;) {
    std::size_t at = sep->size() == 1 ? s.find((*sep)[0], from) : s.find(*sep, from);
    std::size_t end = at == std::string_view::npos ? s.size() : at;
    (void)parts.push_back(text_value(s.substr(from, end - from), c.tainted));
    if (at == std::string_view::npos) break;
    from = at + sep->size();
  }
  return list_of(c, std::move(parts));
}

// Lines end at "\n" or "\r\n"; a final line end does not start another line.
Result<Value> text_lines(MethodCall& c) {
  std::string_view s = self_text(c);
  std::size_t count = static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  count += !s.empty() && s.back() != '\n';
  if (count > kMaxElements) return size_error(c, "elements");
  ValueArray lines = ValueArray::with_room(count);
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t at = s.find('\n', from);
    std::size_t end = at == std::string_view::npos ? s.size() : at;
    std::size_t cut = end;
    if (at != std::string_view::npos && cut > from && s[cut - 1] == '\r') --cut;
    (void)lines.push_back(text_value(s.substr(from, cut - from), c.tainted));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return list_of(c, std::move(lines));
}

Result<Value> text_replace(MethodCall& c) {
  Result<std::string_view> old = text_arg(c, 0, "text to replace");
  if (!old.ok()) return std::move(old).take_error();
  Result<std::string_view> fresh = text_arg(c, 1, "replacement");
  if (!fresh.ok()) return std::move(fresh).take_error();
  if (old->empty()) return make_error(method_prefix(c) + "the text to replace is empty");
  std::string_view s = self_text(c);
  std::string out;
  std::size_t from = 0;
  for (;;) {
    std::size_t at = s.find(*old, from);
    if (at == std::string_view::npos) break;
    out.append(s, from, at - from);
    out += *fresh;
    if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
    from = at + old->size();
  }
  if (from == 0) return c.self;  // nothing replaced: the same text, shared
  out.append(s, from);
  if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
  return Value::string(out);
}

Result<Value> text_trim(MethodCall& c) {
  std::string_view s = self_text(c);
  std::string_view t = trim_white_space(s);
  if (t.size() == s.size()) return c.self;
  return Value::string(t);
}

// Full case mapping of the root locale (ß upper-cases to SS, final sigma lower-cases to
// ς); ASCII text is mapped byte by byte.
Result<Value> change_case(MethodCall& c, bool upper) {
  std::string_view s = self_text(c);
  if (shape_of(c.self).ascii) {
    std::string out(s);
    for (char& ch : out) {
      if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
      if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return Value::string(out);
  }
  // ICU wants well-formed input; malformed bytes read as U+FFFD, as everywhere else.
  std::string valid = utf8_valid(s) ? std::string(s) : utf8_repaired(s);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece in(valid.data(), static_cast<int32_t>(valid.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, status);
  }
  if (U_FAILURE(status)) return make_error(method_prefix(c) + u_errorName(status));
  if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
  return Value::string(out);
}
Result<Value> text_lower(MethodCall& c) { return change_case(c, false); }
Result<Value> text_upper(MethodCall& c) { return change_case(c, true); }

Result<Value> text_concat(MethodCall& c) {
  std::string out(self_text(c));
  for (const Value& a : c.args) {
    append_display_text(out, a, c.vm.heap());
    if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
  }
  return Value::string(out);
}

Result<Value> text_repeat(MethodCall& c) {
  Result<double> n = number_arg(c, 0, "count");
  if (!n.ok()) return std::move(n).take_error();
  if (!std::isfinite(*n) || *n < 0 || std::floor(*n) != *n) {
    return make_error(method_prefix(c) + "the count " + float_display_text(*n) +
                      " is not a whole number of at least 0");
  }
  std::string_view s = self_text(c);
  if (!s.empty() && *n > static_cast<double>(kMaxTextBytes / s.size())) {
    return size_error(c, "bytes");
  }
  const auto times = s.empty() ? 0 : static_cast<std::size_t>(*n);
  std::string out;
  out.reserve(times * s.size());
  for (std::size_t i = 0; i < times; ++i) out += s;
  return Value::string(out);
}

// "{}" takes the next argument's display text; "{{" and "}}" are braces.
Result<Value> text_format(MethodCall& c) {
  std::string_view s = self_text(c);
  std::size_t placeholders = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch != '{' && ch != '}') continue;
    if (i + 1 < s.size() && (s[i + 1] == ch || (ch == '{' && s[i + 1] == '}'))) {
      placeholders += s[i + 1] != ch;  // "{}", or an escaped brace
      ++i;
      continue;
    }
    return make_error(method_prefix(c) + "a lone '" + std::string(1, ch) + "' at character " +
                      std::to_string(count_chars(s.substr(0, i))) + " (write '" +
                      std::string(2, ch) + "' for the brace itself)");
  }
  if (placeholders != c.args.size()) {
    return make_error(method_prefix(c) + "the text has " + std::to_string(placeholders) +
                      (placeholders == 1 ? " placeholder" : " placeholders") + " for " +
                      std::to_string(c.args.size()) +
                      (c.args.size() == 1 ? " argument" : " arguments"));
  }
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '{' && i + 1 < s.size() && s[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (ch == '}' && i + 1 < s.size() && s[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (ch == '{' && i + 1 < s.size() && s[i + 1] == '}') {
      append_display_text(out, c.args[next++], c.vm.heap());
      ++i;
    } else {
      out += ch;
    }
    if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
  }
  return Value::string(out);
}

}  // namespace

// The receiver between the display texts of the list's elements; shared by
// String.join(list) and List.join(separator).
Result<Value> join_texts(MethodCall& c, std::string_view separator, const Value& list_value,
                         bool& tainted) {
  const GcObject* obj = list_value.is_object() ? c.vm.heap().get(list_value.as_object()) : nullptr;
  const List* list = obj ? std::get_if<List>(&obj->data) : nullptr;
  if (list == nullptr) return kind_error(c, "a List", list_value);
  std::string out;
  bool first = true;
  for (const Value& v : list->elements) {
    if (!first) out += separator;
    first = false;
    append_display_text(out, v, c.vm.heap());
    tainted |= v.taint() != 0;
    if (out.size() > kMaxTextBytes) return size_error(c, "bytes");
  }
  return Value::string(out);
}

namespace {

Result<Value> text_join(MethodCall& c) {
  bool tainted = false;
  Result<Value> r = join_texts(c, self_text(c), c.args[0], tainted);
  if (r.ok() && tainted) r->set_taint(1);
  return r;
}

// The number-literal grammar (digits, optionally a point and digits) with an optional
// sign and white space around it. Nothing else reads: no exponent, no hexadecimal, no
// "nan" or "inf", so what a program accepts is exactly what it could have written.
Result<Value> text_number(MethodCall& c) {
  std::string_view s = trim_white_space(self_text(c));
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  auto digits = [&](std::size_t from) {
    std::size_t i = from;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    return i;
  };
  std::size_t int_end = digits(0);
  bool ok = int_end > 0;
  std::size_t end = int_end;
  if (ok && end < body.size() && body[end] == '.') {
    std::size_t frac_end = digits(end + 1);
    ok = frac_end > end + 1;
    end = frac_end;
  }
  ok = ok && end == body.size();
  if (!ok) {
    return make_error(method_prefix(c) + "cannot read " + debug_form(c.self) + " as a number");
  }
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: infinity, as for a literal; below it (a zero whole part and
    // hundreds of zeros after the point), zero.
    bool large = body.substr(0, int_end).find_first_not_of('0') != std::string_view::npos;
    value = large ? HUGE_VAL : 0.0;
  }
  return Value::number(negative ? -value : value);
}

constexpr MethodRow kTextMethods[] = {
    {"length", 0, 0, text_length},       {"at", 1, 1, text_at},
    {"slice", 1, 2, text_slice},         {"find", 1, 1, text_find},
    {"contains", 1, 1, text_contains},   {"starts_with", 1, 1, text_starts_with},
    {"ends_with", 1, 1, text_ends_with}, {"split", 1, 1, text_split},
    {"lines", 0, 0, text_lines},         {"replace", 2, 2, text_replace},
    {"trim", 0, 0, text_trim},           {"lower", 0, 0, text_lower},
    {"upper", 0, 0, text_upper},         {"concat", 0, kAnyCount, text_concat},
    {"repeat", 1, 1, text_repeat},       {"format", 0, kAnyCount, text_format},
    {"join", 1, 1, text_join},           {"number", 0, 0, text_number},
};

}  // namespace

std::span<const MethodRow> text_methods() { return kTextMethods; }

}  // namespace vantorel
