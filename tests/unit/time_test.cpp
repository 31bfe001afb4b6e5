// The calendar, the formatter and the ISO-8601 parser behind the time services. The
// formatter is also compared with Python's datetime over ±10,000 years by
// tests/time/format_oracle.py; the services' operand errors are tested end to end in
// tests/programs/time/.
#include "services/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vantorel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Time, Components) {
  struct Case {
    double ts;
    const char* expected;
  };
  const Case cases[] = {
      {0, "1970,1,1,0,0,0,4,Thursday,January,0,0"},
      {1.25, "1970,1,1,0,0,1,4,Thursday,January,1,250"},
      // Negative fractions: the second truncated toward zero, the fraction's magnitude.
      {-0.5, "1970,1,1,0,0,0,4,Thursday,January,0,500"},
      {-1.5, "1969,12,31,23,59,59,3,Wednesday,December,-1,500"},
      {951782400, "2000,2,29,0,0,0,2,Tuesday,February,951782400,0"},
      {-62135596800, "1,1,1,0,0,0,1,Monday,January,-62135596800,0"},
      {-62198755200, "-1,1,1,0,0,0,5,Friday,January,-62198755200,0"},
      {kNaN, "1970,1,1,0,0,0,4,Thursday,January,0,0"},
      // Saturated seconds; the year wraps in its 32-bit field.
      {1e300, "219250468,12,4,15,30,7,0,Sunday,December,9223372036854775807,0"},
      {-kInf, "-219246529,1,27,8,29,52,0,Sunday,January,-9223372036854775808,0"},
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_components(c.ts), c.expected) << c.ts;
}

TEST(Time, Format) {
  struct Case {
    double ts;
    const char* format;
    const char* expected;
  };
  const Case cases[] = {
      {0, "%Y-%m-%d %H:%M:%S %Z", "1970-01-01 00:00:00 UTC"},
      {1800, "%I %p", "12 AM"},
      {46800, "%I %P", "01 pm"},
      {43200, "%I %p", "12 PM"},
      {4 * 86400, "[%e] [%d]", "[ 5] [05]"},
      {0, "%A %a %B %b", "Thursday Thu January Jan"},
      {1.5, "%s.%f %Q", "1.500 1.5"},
      {-1.5, "%s %f %Q", "-1 500 -1.5"},
      {0, "%Q", "0"},
      {0, "%q%%%n%t|", "%q%\n\t|"},
      {0, "100%", "100%"},
      {0, "%\u00e9 \u00e9", "%\u00e9 \u00e9"},
      {-62198755200, "%Y %y", "-001 01"},
      {-62135596800, "%Y %y", "0001 01"},
      {253402300800, "%Y %y", "10000 00"},
      {1e300, "%Y", "219250468"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp(c.format, c.ts), c.expected) << c.format << " at " << c.ts;
  }
}

TEST(Time, Parse) {
  constexpr double kLeapDay = 1709164800;  // 2024-02-29
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"2024-02-29", kLeapDay},
      {"2024-02-29T12:00:00Z", kLeapDay + 12 * 3600},
      {"2024-02-29 12:00:00", kLeapDay + 12 * 3600},
      {"2024-02-29T12:00:30.5", kLeapDay + 12 * 3600 + 30.5},
      {"  2024-02-29T12:00ZZ \n", kLeapDay + 12 * 3600},
      {"2024-02-31", 1709337600},  // counts on into March 2
      {"+2024-2-29T1:1", kLeapDay + 3660},
      {"2024-02-29T25:61:00", kLeapDay + 25 * 3600 + 61 * 60},  // no range check
      {"2024-02-29T00:00:01:99", kLeapDay + 1},                 // fourth part ignored
      {"1969-12-31T23:59:59.5", -0.5},
      {"2024-02-29T00:00:1e1", kLeapDay + 10},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-01T10", std::nullopt},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01T10:00:xx", std::nullopt},
      {"2024-01-01T10:00:inf", std::nullopt},
      {"2024-01-01T10:00:", std::nullopt},
      {"-0001-01-01", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2024-01-01-01", std::nullopt},
      {"2147483648-01-01", std::nullopt},  // year beyond 32 bits
      {"2024-01-01T10:00:1e30", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = parse_iso8601(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
}

// Formatting then parsing gives the timestamp back, to the millisecond (a negative
// timestamp with a fraction does not: its calendar second is truncated toward zero).
TEST(Time, FormatParseRoundTrip) {
  for (double ts : {0.0, 1e9 + 0.25, -1e10, 253402300799.5, -62135596800.0}) {
    std::string text = format_timestamp("%Y-%m-%dT%H:%M:%S.%f", ts);
    std::optional<double> back = parse_iso8601(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, ts) << text;
  }
}

}  // namespace
}  // namespace vantorel
