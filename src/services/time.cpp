// Time services. The calendar is computed with the era algorithm (400-year cycles of
// 146097 days), so any 64-bit count of seconds maps to a date without loops or tables;
// formatting and parsing work on string_views and append to one output string, since
// programs call them in loops.
#include "services/time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "support/text.hpp"
#include "support/utf8.hpp"
#include "vm/value.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysPerEra = 146097;          // 400 Gregorian years
// Counting from March puts February, and so any leap day, at the end of a shifted year;
// days_from_civil and timestamp_to_utc both count days from this origin.
constexpr std::int64_t kDaysFrom0000To1970 = 719468;  // 0000-03-01 to 1970-01-01

constexpr std::array<std::string_view, 7> kWeekdayNames = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 7> kWeekdayAbbrev = {"Sun", "Mon", "Tue", "Wed",
                                                            "Thu", "Fri", "Sat"};
// Index 0 is empty so that a month of 1-12 indexes the table directly, and timestamp_to_utc only
// yields months in that range.
constexpr std::array<std::string_view, 13> kMonthNames = {
    "",     "January", "February",  "March",   "April",    "May",     "June",
    "July", "August",  "September", "October", "November", "December"};
constexpr std::array<std::string_view, 13> kMonthAbbrev = {
    "", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Integer division truncates toward zero, so a negative remainder means the floor is one lower:
  // floor_div(-1, 400) gives q = 0 with remainder -1, hence -1.
  std::int64_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

// Appends `value` in decimal, zero-padded to `width` characters (a minus sign counts).
void append_padded(std::string& out, std::int64_t value, int width, char pad = '0') {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;  // 24 characters hold every 64-bit integer
  std::size_t len = static_cast<std::size_t>(end - digits);
  std::size_t w = static_cast<std::size_t>(width);
  // A value already at least as wide as the width is written as is; append_decimal's width 0
  // always takes this path.
  if (len >= w) {
    out.append(digits, len);
    return;
  }
  // With zero padding the sign must come before the zeros: -5 at width 4 gives digits "-5", len 2,
  // so '-' then two zeros then "5", that is "-005".
  if (value < 0 && pad == '0') {
    out += '-';
    out.append(w - len, '0');
    out.append(digits + 1, len - 1);
  } else {
    // Space padding (used by %e) goes before the digits and any sign: 7 at width 2 gives " 7".
    out.append(w - len, pad);
    out.append(digits, len);
  }
}

void append_decimal(std::string& out, std::int64_t value) { append_padded(out, value, 0); }

// days_from_civil: days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // January and February count toward the previous year, since the shifted year runs from March to
  // February.
  std::int64_t y = month <= 2 ? year - 1 : year;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  // mp is 0 for March up to 11 for February.
  std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 counts the days before month mp in a March-based year: mp 1 (April) gives
  // 155 / 5 = 31.
  std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  // Day of the era: 365 per year, plus a leap day every fourth year, minus one every hundredth;
  // the four-hundredth year starts the next era.
  std::int64_t doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  // Example, 1970-01-01: y = 1969, era 4, yoe 369, mp 10, doy 306, doe 134685 + 92 - 3 + 306 =
  // 135080, and 584388 + 135080 - 719468 = 0.
  return era * kDaysPerEra + doe - kDaysFrom0000To1970;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal unsigned number as the standard parser reads it: one optional '+', then
// ASCII digits only, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // The '+' is dropped before the empty check, so a lone "+" is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    // Either step overflowing 32 bits refuses the text: "4294967296" passes 429496729 * 10 but
    // fails on adding the final 6.
    if (__builtin_mul_overflow(value, 10u, &value) ||
        __builtin_add_overflow(value, static_cast<std::uint32_t>(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// A year: a signed 32-bit decimal. A '-' never reaches here (the date is split at '-').
std::optional<std::int32_t> parse_i32_year(std::string_view s) {
  // The bound keeps the cast below exact: "2147483648" parses as a u32 but is refused as a year.
  std::optional<std::uint32_t> magnitude = parse_u32(s);
  if (!magnitude ||
      *magnitude > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*magnitude);
}

// Seconds: a decimal number with an optional sign, fraction and exponent ("30", "30.5",
// ".5", "5.", "1e1"). Infinities and NaN are not decimal numbers and are refused.
std::optional<double> parse_seconds(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  // The shape is checked by hand before from_chars, so texts it would also take, such as "inf" or
  // "nan", never reach it.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i, ++digits;
  }
  // At least one digit is needed in the integer or fraction part: "." and "e5" are refused.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_start = i;
    while (i < body.size() && is_ascii_digit(body[i])) ++i;
    // An exponent marker needs a digit after it: "1e" and "1e+" are refused.
    if (i == exp_start) return std::nullopt;
  }
  // Anything left over, such as a trailing space or a second '.', refuses the text.
  if (i != body.size()) return std::nullopt;
  // from_chars takes a '-' but not a '+'.
  std::string_view number = (!s.empty() && s.front() == '+') ? s.substr(1) : s;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // A huge exponent such as "1e400" makes from_chars report result_out_of_range and is refused
  // here as well.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

double unix_now_secs() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch counts as the epoch.
  std::int64_t ms = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
  // Splitting the milliseconds into whole seconds and a fraction before converting keeps the whole
  // part exact: 1500 ms gives 1 + 0.5.
  return static_cast<double>(ms / 1000) + static_cast<double>(ms % 1000) / 1000.0;
}

std::int64_t timestamp_whole_seconds(double ts) {
  // 2^63 is exactly representable as a double while the int64 maximum is not, hence the >= test on
  // this bound.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(ts)) return 0;
  if (ts >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (ts < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  // Within range the cast truncates toward zero: -1.5 gives -1.
  return static_cast<std::int64_t>(ts);
}

std::uint32_t timestamp_millis(double ts) {
  if (!std::isfinite(ts)) return 0;  // an infinity has no fraction; NaN gives 0
  double whole = 0;
  // modf keeps the sign on the fraction; fabs turns -1.25 into 0.25, giving 250 ms.
  double fraction = std::fabs(std::modf(ts, &whole));
  return static_cast<std::uint32_t>(fraction * 1000.0);  // below 1000
}

UtcTime timestamp_to_utc(std::int64_t secs) {
  // Example: secs = -1 gives days -1 and rem 86399, that is 1969-12-31 23:59:59.
  std::int64_t days = floor_div(secs, kSecondsPerDay);
  // Not secs - days * 86400: for the most negative seconds that product overflows.
  std::int64_t rem = secs % kSecondsPerDay;
  if (rem < 0) rem += kSecondsPerDay;
  UtcTime t;
  // Day 0, 1970-01-01, was a Thursday (index 4); the second modulo keeps negative days in 0-6:
  // days -1 gives 3, Wednesday.
  t.weekday = static_cast<std::int32_t>(((days + 4) % 7 + 7) % 7);
  // Shifted to days since 0000-03-01 so that eras and years begin in March.
  std::int64_t z = days + kDaysFrom0000To1970;
  std::int64_t era = floor_div(z, kDaysPerEra);
  std::int64_t doe = z - era * kDaysPerEra;
  // Year of the era, 0-399: the divisions take out the leap days counted so far so that a plain
  // division by 365 lands in the right year; doe 1460, the leap day ending year 3, gives 1459 /
  // 365 = 3.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index from March, inverting days_from_civil's (153 * mp + 2) / 5.
  std::int64_t mp = (5 * doy + 2) / 153;
  t.day = static_cast<std::int32_t>(doy - (153 * mp + 2) / 5 + 1);
  t.month = static_cast<std::int32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February fall in the calendar year after the March-based year they belong to.
  std::int64_t year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
  // The year field is 32 bits wide: years beyond it wrap.
  t.year = static_cast<std::int32_t>(static_cast<std::uint32_t>(year));
  t.hour = static_cast<std::int32_t>(rem / 3600);
  t.minute = static_cast<std::int32_t>(rem % 3600 / 60);
  t.second = static_cast<std::int32_t>(rem % 60);
  return t;
}

void append_formatted_timestamp(std::string& out, std::string_view format, double ts) {
  const std::int64_t secs = timestamp_whole_seconds(ts);
  const UtcTime t = timestamp_to_utc(secs);
  // On the 12-hour clock, hours 0 and 12 both show as 12.
  const std::int32_t hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
  // Walking bytes is walking characters here: directives are ASCII, and a '%' before any
  // other character is copied with it unchanged.
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    // A '%' as the very last byte has no directive and is copied as itself.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      ++i;
      continue;
    }
    char d = format[i + 1];
    i += 2;
    switch (d) {
      case 'Y': append_padded(out, t.year, 4); break;
      // The magnitude is taken before the modulo so that a year before 0 does not give a negative:
      // -2023 shows "23".
      case 'y': append_padded(out, std::abs(static_cast<std::int64_t>(t.year)) % 100, 2); break;
      case 'm': append_padded(out, t.month, 2); break;
      case 'd': append_padded(out, t.day, 2); break;
      case 'e': append_padded(out, t.day, 2, ' '); break;
      case 'H': append_padded(out, t.hour, 2); break;
      case 'I': append_padded(out, hour12, 2); break;
      case 'M': append_padded(out, t.minute, 2); break;
      case 'S': append_padded(out, t.second, 2); break;
      // Milliseconds come from the float timestamp, since secs has already lost its fraction.
      case 'f': append_padded(out, timestamp_millis(ts), 3); break;
      case 'A': out += kWeekdayNames[static_cast<std::size_t>(t.weekday)]; break;
      case 'a': out += kWeekdayAbbrev[static_cast<std::size_t>(t.weekday)]; break;
      case 'B': out += kMonthNames[static_cast<std::size_t>(t.month)]; break;
      case 'b': out += kMonthAbbrev[static_cast<std::size_t>(t.month)]; break;
      case 'p': out += t.hour < 12 ? "AM" : "PM"; break;
      case 'P': out += t.hour < 12 ? "am" : "pm"; break;
      case 'Z': out += "UTC"; break;
      // The saturated whole seconds, so a NaN timestamp shows 0.
      case 's': append_decimal(out, secs); break;
      case 'Q': append_float_display_text(out, ts); break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += d;
        break;
    }
  }
}

std::string format_timestamp(std::string_view format, double ts) {
  std::string out;
  out.reserve(format.size() + 16);
  append_formatted_timestamp(out, format, ts);
  return out;
}

std::optional<double> parse_iso8601(std::string_view text) {
  // Trimming comes first so that a Z before trailing white space is still dropped; any number of
  // Zs are removed.
  std::string_view s = trim_white_space(text);
  while (!s.empty() && s.back() == 'Z') s.remove_suffix(1);

  std::size_t sep = s.find('T');
  // A space separates date from time only when there is no 'T'.
  if (sep == std::string_view::npos) sep = s.find(' ');
  // With no separator, sep is npos and substr takes the whole text as the date.
  std::string_view date = s.substr(0, sep);
  std::optional<std::string_view> time;
  if (sep != std::string_view::npos) time = s.substr(sep + 1);

  std::size_t dash1 = date.find('-');
  if (dash1 == std::string_view::npos) return std::nullopt;
  std::size_t dash2 = date.find('-', dash1 + 1);
  // Exactly two dashes are required; a third refuses the text, and so does any leading '-' on a
  // year, as it adds a dash.
  if (dash2 == std::string_view::npos || date.find('-', dash2 + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  std::optional<std::int32_t> year = parse_i32_year(date.substr(0, dash1));
  std::optional<std::uint32_t> month = parse_u32(date.substr(dash1 + 1, dash2 - dash1 - 1));
  std::optional<std::uint32_t> day = parse_u32(date.substr(dash2 + 1));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }

  std::uint32_t hour = 0, minute = 0;
  double seconds = 0;
  if (time) {
    std::size_t colon1 = time->find(':');
    // A time part needs at least hours and minutes.
    if (colon1 == std::string_view::npos) return std::nullopt;
    std::size_t colon2 = time->find(':', colon1 + 1);
    std::optional<std::uint32_t> h = parse_u32(time->substr(0, colon1));
    // With no second colon, colon2 - colon1 - 1 is very large and substr clamps it to the rest of
    // the text; the same holds for colon3 below.
    std::optional<std::uint32_t> m = parse_u32(time->substr(colon1 + 1, colon2 - colon1 - 1));
    if (!h || !m) return std::nullopt;
    hour = *h;
    minute = *m;
    if (colon2 != std::string_view::npos) {
      // Parts beyond the third are ignored.
      std::size_t colon3 = time->find(':', colon2 + 1);
      std::optional<double> sec = parse_seconds(time->substr(colon2 + 1, colon3 - colon2 - 1));
      if (!sec) return std::nullopt;
      seconds = *sec;
    }
  }

  // A seconds field too large for the 64-bit sum has no meaningful timestamp: refused
  // like any other malformed field rather than wrapped.
  double whole_seconds = std::trunc(seconds);
  // Checked before the cast, since converting a double outside the int64 range is undefined
  // behaviour.
  if (std::fabs(whole_seconds) >= 9223372036854775808.0) return std::nullopt;
  // A 32-bit year keeps days below about 7.9e11, so this product stays near 6.8e16 and fits; only
  // adding the seconds field needs an overflow check.
  std::int64_t total = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                       static_cast<std::int64_t>(hour) * 3600 +
                       static_cast<std::int64_t>(minute) * 60;
  if (__builtin_add_overflow(total, static_cast<std::int64_t>(whole_seconds), &total)) {
    return std::nullopt;
  }
  // The fraction is added back after the exact integer sum: a seconds field of 30.5 adds 30 there
  // and 0.5 here.
  return static_cast<double>(total) + (seconds - whole_seconds);
}

std::string timestamp_components(double ts) {
  const std::int64_t secs = timestamp_whole_seconds(ts);
  const UtcTime t = timestamp_to_utc(secs);
  std::string out;
  out.reserve(64);
  // Seven numeric fields, each followed by a comma, come before the weekday name, month name,
  // whole seconds and milliseconds.
  for (std::int64_t field :
       {std::int64_t{t.year}, std::int64_t{t.month}, std::int64_t{t.day}, std::int64_t{t.hour},
        std::int64_t{t.minute}, std::int64_t{t.second}, std::int64_t{t.weekday}}) {
    append_decimal(out, field);
    out += ',';
  }
  out += kWeekdayNames[static_cast<std::size_t>(t.weekday)];
  out += ',';
  out += kMonthNames[static_cast<std::size_t>(t.month)];
  out += ',';
  append_decimal(out, secs);
  out += ',';
  append_decimal(out, timestamp_millis(ts));
  return out;
}

// ---- the services ----

namespace {

Result<double> pop_timestamp(VM& vm, std::string_view service) {
  return vm.pop_float(std::string(service) + ": expected Float timestamp");
}

}  // namespace

Result<void> service_time_now(VM& vm) {
  vm.push(Value::number(unix_now_secs()));
  return {};
}

Result<void> service_time_format(VM& vm) {
  // The format string is on top of the stack, above the timestamp, so it is popped first.
  Result<VM::PoppedString> format = vm.pop_string();
  if (!format) return std::move(format).take_error();
  Result<double> ts = pop_timestamp(vm, "time.format");
  if (!ts) return std::move(ts).take_error();
  vm.push(Value::string(format_timestamp(format->text, *ts)));
  return {};
}

Result<void> service_time_diff(VM& vm) {
  // Both operands are taken before either is checked: the error names the pair.
  Result<Value> b = vm.pop();
  if (!b) return std::move(b).take_error();
  Result<Value> a = vm.pop();
  if (!a) return std::move(a).take_error();
  if (!a->is_float() || !b->is_float()) {
    return make_error("time.diff: expected two Float timestamps, got (" + debug_form(*a) + ", " +
                      debug_form(*b) + ")");
  }
  // b was pushed last, so the result is the second operand minus the first.
  vm.push(Value::number(b->as_float() - a->as_float()));
  return {};
}

Result<void> service_time_sleep(VM& vm) {
  Result<double> v = vm.pop_float("time.sleep: expected Float seconds");
  if (!v) return std::move(v).take_error();
  double seconds = *v;
  if (seconds < 0) return make_error("time.sleep: duration must be >= 0");
  // When this comes to 0 the service returns at once, with no wait requested.
  std::uint64_t ms = index_from_float(seconds * 1000.0);
  if (ms == 0) {
    vm.push(Value());
    return {};
  }
  // The actor is parked on a timer meanwhile; an absurd duration never ends.
  vm.request_wait(WaitRequest{WaitKind::Timer, -1, deadline_after_ms(ms)},
                  [](VM& slept, WaitOutcome) -> Result<void> {
                    // The wait's outcome is ignored: however the wait ended, the service resumes
                    // by pushing a null value.
                    slept.push(Value());
                    return {};
                  });
  return {};
}

Result<void> service_time_parse(VM& vm) {
  Result<VM::PoppedString> text = vm.pop_string();
  if (!text) return std::move(text).take_error();
  std::optional<double> ts = parse_iso8601(text->text);
  if (!ts) {
    return make_error("time.parse: cannot parse '" + text->text +
                      "' \u2014 expected YYYY-MM-DD[T ]HH:MM:SS or YYYY-MM-DD");
  }
  vm.push(Value::number(*ts));
  return {};
}

Result<void> service_time_components(VM& vm) {
  Result<double> ts = pop_timestamp(vm, "time.components");
  if (!ts) return std::move(ts).take_error();
  vm.push(Value::string(timestamp_components(*ts)));
  return {};
}

}  // namespace vantorel
