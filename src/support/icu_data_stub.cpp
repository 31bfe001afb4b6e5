// An empty ICU data package in place of ICU's 30 MB data library. We use only character
// properties (general category, White_Space, Grapheme_Extend, the sets of the rule
// classes) and root-locale lower-casing, whose tables ICU's common library carries
// compiled in; the data library holds locale data, collation, conversion and the like,
// none of which any part of the toolchain asks for. Linking this instead keeps a static
// executable near 5 MB instead of 36 MB. The Unicode tests (text_test,
// protect_normalize_test, protect_oracle_test, value_test) run against this package.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

// The layout ICU checks before it believes a package: a header (length, two magic bytes,
// the data description) padded to 16 bytes, then a table of contents, here with no entry.
struct alignas(16) VrlEmptyIcuData {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  std::uint8_t padding[8];
  std::uint32_t entry_count;
};
static_assert(sizeof(UDataInfo) == 20);
static_assert(offsetof(VrlEmptyIcuData, entry_count) == 32);

extern "C" {
// The symbol ICU's common library looks for (icudt<major>_dat).
extern const VrlEmptyIcuData U_ICUDATA_ENTRY_POINT;
const VrlEmptyIcuData U_ICUDATA_ENTRY_POINT = {
    32,
    0xda,
    0x27,
    {sizeof(UDataInfo),
     0,
     U_IS_BIG_ENDIAN,
     U_CHARSET_FAMILY,
     sizeof(UChar),
     0,
     {'C', 'm', 'n', 'D'},
     {1, 0, 0, 0},
     {0, 0, 0, 0}},
    {},
    0,
};
}
