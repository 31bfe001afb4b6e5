// The string debug text and the float debug and display texts.
#include "support/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantorel {
namespace {

// Debug text keeps a ".0" on integral values and switches to exponent form at 1e16 and above and
// below 1e-4, so 1e15 stays positional and 0.00001 becomes "1e-5". Display text never uses an
// exponent and drops the ".0", so 3 reads "3" and 1e21 is written out in full. NaN and the
// infinities read the same in both forms.
TEST(Text, FloatForms) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    const char* debug;
    const char* display;
  };
  // 9007199254740993 is not a double and already rounds to 9007199254740992 when compiled, so both
  // texts show the rounded value; 0.1 + 0.2 prints its shortest round-trip digits, and -0.0 keeps
  // its sign in both forms.
  const Case cases[] = {
      {3, "3.0", "3"},
      {0.5, "0.5", "0.5"},
      {123.25, "123.25", "123.25"},
      {1e16, "1e16", "10000000000000000"},
      {1e15, "1000000000000000.0", "1000000000000000"},
      {1e20, "1e20", "100000000000000000000"},
      {1e21, "1e21", "1000000000000000000000"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-5", "0.00001"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {1e-7, "1e-7", "0.0000001"},
      {1.2345678901234567e19, "1.2345678901234567e19", "12345678901234567000"},
      {0.0, "0.0", "0"},
      {-0.0, "-0.0", "-0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0", "9007199254740992"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {5e-324, "5e-324", nullptr},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr},
  };
  // A null display marks the two extremes, whose positional display is checked by length below
  // instead of spelled out.
  for (const auto& c : cases) {
    EXPECT_EQ(float_debug_text(c.value), c.debug) << c.debug;
    if (c.display) {
      EXPECT_EQ(float_display_text(c.value), c.display) << c.debug;
    }
  }
  // Positional display of the extremes is long but exact.
  EXPECT_EQ(float_display_text(5e-324).size(), 2u + 323u + 1u);
  // The largest finite double has 309 integer digits and no fraction; the smallest subnormal
  // counts "0.", then 323 zeros, then its single digit 5.
  EXPECT_EQ(float_display_text(1.7976931348623157e308).size(), 309u);
}

TEST(Text, StringDebugText) {
  struct Case {
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {"it's caf\xc3\xa9", "\"it's caf\xc3\xa9\""},
      {"bell\x07", "\"bell\\u{7}\""},
      {"del\x7f", "\"del\\u{7f}\""},
      {"e\xcc\x81", "\"e\\u{301}\""},           // combining acute accent
      {"nbsp\xc2\xa0", "\"nbsp\\u{a0}\""},      // Zs other than the space
      {"zw\xe2\x80\x8b", "\"zw\\u{200b}\""},    // Cf
      {"ls\xe2\x80\xa8", "\"ls\\u{2028}\""},    // Zl
      {"pua\xee\x80\x80", "\"pua\\u{e000}\""},  // Co
      {"emoji \xf0\x9f\x9a\x80", "\"emoji \xf0\x9f\x9a\x80\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_debug_text(c.text), c.debug) << c.text;
  EXPECT_EQ(string_debug_text(std::string_view("a\0b", 3)), "\"a\\0b\"");
  // Bytes that are not UTF-8 never reach the output as-is.
  EXPECT_EQ(string_debug_text("\xff"), "\"\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace vantorel
