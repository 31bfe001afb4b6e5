// Prints a digest of every Unicode property and mapping the toolchain takes from ICU, over
// all code points: built once with ICU's data library and once with the empty package of
// src/support/icu_data_stub.cpp, the two digests must be equal (check_icu_data_stub.sh).
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <string>
int main() {
  unsigned long long h = 1469598103934665603ull;
  auto mix = [&](unsigned long long v) { h = (h ^ v) * 1099511628211ull; };
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    mix(u_charType(c));
    mix(u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND));
    mix(u_isUWhiteSpace(c));
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string in, out;
    icu::UnicodeString(c).toUTF8String(in);
    in = "A" + in + "Σ";  // context for final sigma
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode st = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(in), sink, nullptr, st);
    if (U_FAILURE(st)) {
      printf("err %d at %x\n", st, c);
      return 1;
    }
    for (unsigned char b : out) mix(b);
  }
  const char* sets[] = {"[:Nd:]", "[:White_Space:]", "[[:L:][:M:][:Nd:][:Pc:][:Join_Control:]]",
                        "[:Case_Sensitive:]"};
  for (const char* p : sets) {
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeSet s(icu::UnicodeString(p, -1, US_INV), st);
    if (U_FAILURE(st)) {
      printf("set err %s %d\n", p, st);
      return 1;
    }
    for (int i = 0; i < s.getRangeCount(); ++i) {
      mix(s.getRangeStart(i));
      mix(s.getRangeEnd(i));
    }
  }
  printf("%016llx\n", h);
}
