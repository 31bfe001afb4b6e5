// Normalisation and its three decoders, step by step.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

namespace vantorel {
namespace {

using namespace std::string_literals;

const SecurityEngine& engine() { return SecurityEngine::global(); }

// Percent-encodes every character of `s` (as %XX of its code point, ASCII only here).
std::string encode(const std::string& s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

struct DecodeCase {
  std::string input;
  std::string expected;
};

TEST(SecurityUrlDecode, EscapeRules) {
  const DecodeCase cases[] = {
      {"%u0041%42%", "AB%"},       // %u, then %XX, then a trailing "%" kept
      {"%4", "%4"},                // one digit: no escape
      {"%zz", "%zz"},              // no hex digits
      {"%", "%"},                  //
      {"%+f", "\x0f"},             // "+" sign accepted as the integer parser does
      {"%-f", "%-f"},              // "-" is not
      {"%+", "%+"},                // sign without digit
      {"%++f", "%++f"},            //
      {"%e9", "\u00e9"},           // %XX names the character U+00XX, not a UTF-8 byte
      {"%c3%a9", "\u00c3\u00a9"},  //
      {"%U00e9", "\u00e9"},        // capital U
      {"%u+041", "A"},             // four characters "+041" form the number
      {"%u004", "%u004"},          // too short for %u, and "u0" is no two-digit escape
      {"%ud800x", "%ud800x"},      // surrogate: no %u escape, and %ud fails on the "u"
      {"%udfff%41", "%udfffA"},    //
      {"%u0000", "\0"s},           // U+0000 is a scalar value
      {"%uffff", "\uffff"},        //
      {"%2525", "%25"},            // decoded text is not decoded again in the same pass
      {"caf\u00e9 \u4e2d %41", "caf\u00e9 \u4e2d A"},  // non-ASCII copied unchanged
      {"%\u00e9", "%\u00e9"},                          //
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SecurityEngine::url_decode(c.input), c.expected) << c.input;
  }
}

TEST(SecurityNormalize, PercentDecodingRunsToAFixedPoint) {
  EXPECT_EQ(engine().normalize("%252e%252e/etc/passwd"), "../etc/passwd");
  // Exactly three passes: two change the text, the third does not.
  std::string once = SecurityEngine::url_decode("%252e%252e/etc/passwd");
  std::string twice = SecurityEngine::url_decode(once);
  EXPECT_EQ(once, "%2e%2e/etc/passwd");
  EXPECT_EQ(twice, "../etc/passwd");
  EXPECT_EQ(SecurityEngine::url_decode(twice), twice);
}

TEST(SecurityNormalize, SevenLayersDecodeEightAreRefused) {
  std::string text = "../";
  for (int layer = 1; layer <= 8; ++layer) {
    text = encode(text);
    // Each layer re-encodes the "%" signs of the previous one.
    if (layer == 7) {
      EXPECT_EQ(engine().normalize(text), "../") << text;
    }
  }
  std::string refused = engine().normalize(text);
  EXPECT_EQ(refused, kDepthExceededText);
  EXPECT_EQ(refused.size(), 34u);
  EXPECT_EQ(refused, "RASP_ENCODING_DEPTH_EXCEEDED \0 ../"s);
}

TEST(SecurityNormalize, PassLimitCountsChangingPasses) {
  // "%" + "25" * k + "41" changes in k + 1 passes, one "25" at a time, then reads "A".
  auto layered = [](int k) {
    std::string s = "%";
    for (int i = 0; i < k; ++i) s += "25";
    return s + "41";
  };
  EXPECT_EQ(engine().normalize(layered(6)), "a");
  EXPECT_EQ(engine().normalize(layered(7)), kDepthExceededText);
}

TEST(SecurityNormalize, Steps) {
  const DecodeCase cases[] = {
      {"A\0B"s, "ab"},
      {"a \t\n b", "a b"},
      {"  x", " x"},                   // leading run kept as one space
      {"x \u00a0\u2003\u3000", "x "},  // White_Space beyond ASCII, trailing run
      {"a\u0085b\u2028c", "a b c"},    //
      {"a \0 b"s, "a b"},              // a NUL does not split a run
      {"a\x1c"
       "b",
       "a\x1c"
       "b"},                                               // not White_Space
      {"a\u180eb", "a\u180eb"},                            // no longer White_Space
      {"&LT;SCRIPT&GT;", "<script>"},                      // lowered first, then decoded
      {"\uff33\uff25\uff2c\uff25\uff23\uff34", "select"},  // full-width SELECT
      {"\uff5e\uff01\uff5f", "~!\uff5f"},                  // only U+FF01..U+FF5E fold
      {"\u0130", "i\u0307"},                               // one character may become two
      {"\u039f\u03a3 \u03a3\u039f\u03a3", "\u03bf\u03c2 \u03c3\u03bf\u03c2"},  // final sigma
      {"\u1e9e", "\u00df"},                                                    //
      {"%0d%0aSet-Cookie:", " set-cookie:"},  // decode, collapse, lower
      {"&amp;lt;", "&lt;"},                   // &amp; is decoded after &lt;
      {"&amp;quot;", "\""},                   // ...and before &quot;
      {"&#X27;&APOS;&#x2F;&#47;&#x5C;&#92;&#60;&#62;&#34;&quot;", "''//\\\\<>\"\""},
      {"\uff06lt\uff1b", "<"},     // full-width "&lt;" folds, then decodes
      {"%ff%fe", "\u00ff\u00fe"},  //
      {"a\xff"
       "b",
       "a\ufffdb"},  // invalid UTF-8 read as U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine().normalize(c.input), c.expected) << c.input;
  }
}

TEST(SecurityNormalize, DecodersOnTheirOwn) {
  EXPECT_EQ(SecurityEngine::fold_fullwidth("\uff21\uff41\uff10 \uff5e\uff00\u00e9"),
            "Aa0 ~\uff00\u00e9");
  EXPECT_EQ(SecurityEngine::fold_fullwidth("\xef\xbc"), "\xef\xbc");  // cut short: kept
  EXPECT_EQ(SecurityEngine::decode_html_entities("&LT;&lt;&lt"), "&LT;<&lt");
  EXPECT_EQ(SecurityEngine::decode_html_entities("&amp;amp;"), "&amp;");
}

TEST(SecurityNormalize, MegabyteInput) {
  // Every step, on a megabyte of escapes, entities, white space and full-width letters.
  std::string text;
  while (text.size() < (1u << 20)) text += "%2541&amp;lt; \t\uff33";
  std::string out = engine().normalize(text);
  EXPECT_EQ(out.substr(0, 14), "a&lt; sa&lt; s");
}

// Whether the one-pass normalize gives `text` what the steps give it; a difference fails
// and is counted, so that a broken build reports ten texts, not thousands.
void expect_as_steps(const std::string& text, int& failures) {
  std::string fast = engine().normalize(text);
  std::string stepwise = SecurityEngine::normalize_stepwise(text);
  if (fast != stepwise) {
    ADD_FAILURE() << testing::PrintToString(text) << ": " << testing::PrintToString(fast) << " vs "
                  << testing::PrintToString(stepwise);
    ++failures;
  }
}

// normalize takes one pass where it can; it must give what the steps give one after
// another. Every code point between neighbours that exercise each path (ASCII blocks,
// white-space runs, the character-by-character path): this is also the proof that the
// per-character lower-casing agrees with ICU's full mapping of whole texts.
TEST(SecurityNormalizeOnePass, EveryCodePointAsTheStepsGiveIt) {
  int failures = 0;
  for (char32_t c = 0; c <= 0x10FFFF && failures < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    utf8_append(ch, c);
    for (const std::string& text : {"Ab " + ch + "C", ch + ch + "0123456789abcdef" + ch}) {
      std::string fast = engine().normalize(text);
      std::string stepwise = SecurityEngine::normalize_stepwise(text);
      if (fast != stepwise) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << ": "
                      << testing::PrintToString(fast) << " vs " << testing::PrintToString(stepwise);
        ++failures;
      }
    }
  }
}

// Random texts of pieces that meet every branch of the one pass, at every offset from
// the 16-byte blocks: runs of mixed white space and NULs, capitals, entities, escapes,
// final and non-final sigmas, expanding and shrinking lower cases, full-width forms and
// bytes that are not UTF-8.
TEST(SecurityNormalizeOnePass, RandomTextsAsTheStepsGiveThem) {
  const std::string pieces[] = {
      " ",      "  ",         "\t\n",       "\r\v\f",  "\0"s,     " \0 "s,    "\u0085",
      "\u00a0", "\u3000",     "\u2028",     "A",       "Z",       "abcdefgh", "XYZ xyz",
      "&",      "&amp;",      "&AMP;lt;",   "&#x27;",  "%",       "%41",      "%2541",
      "%u0041", "\u03a3",     "\u03c3",     "A\u03a3", "\u03a3 ", "\u0130",   "\u023a",
      "\u1e9e", "\u212a",     "\uff21",     "\uff06",  "\uff05",  "\uff5e",   "\u00c9",
      "\u4e2d", "\U0001d400", "\U00010400", "\xff",    "\xc3",    "\xe4\xb8", "0123456789",
      "\u0301", "\u00df",     "Ω",          "\u2126",  ".",       ";",        "'"};
  std::mt19937 rng(3);
  int failures = 0;
  for (int n = 0; n < 20000 && failures < 10; ++n) {
    std::string text;
    for (std::size_t k = rng() % 24; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    expect_as_steps(text, failures);
  }
}

// Texts several blocks long, so that runs of plain ASCII end at every offset of a block
// before characters that need a look.
TEST(SecurityNormalizeOnePass, LongRandomTextsAsTheStepsGiveThem) {
  const std::string pieces[] = {"abcdefghijklmnopqrstu",
                                "The Orbit ",
                                "  ",
                                "\t",
                                "\0"s,
                                "&amp;",
                                "\u00e9",
                                "\u00c9",
                                "\u0416",
                                "\u03a9",
                                "\u4e2d",
                                "\u3000",
                                "\u00a0",
                                "\uff21",
                                "\u212a",
                                "\u0130",
                                "\U0001f600",
                                "\xc3",
                                "\xe4\xb8",
                                "\u03a3"};
  std::mt19937 rng(5);
  int failures = 0;
  for (int n = 0; n < 5000 && failures < 10; ++n) {
    std::string text;
    for (std::size_t k = rng() % 40; k > 0; --k) {
      // Mostly one script per text, as real text is.
      std::size_t limit = rng() % 4 == 0 ? std::size(pieces) : 10;
      text += pieces[rng() % limit];
    }
    expect_as_steps(text, failures);
  }
}

// A capital sigma is final after a cased letter and before none, looking past
// case-ignorable characters and NULs: its neighbours of every kind, as ICU judges them.
TEST(SecurityNormalizeOnePass, CapitalSigmaByItsNeighbours) {
  const std::string pieces[] = {
      "\u03a3", "\u03a3", "A", "z",      "\u03b1", "\u0391", "'",      ".",      ":",      "^",
      "`",      "\0"s,    " ", "\t",     "\u00a0", "\u0301", "\u0307", "\u02b0", "\u0345", "\u00b7",
      "\u2019", "1",      "_", "\u4e2d", "%",      "&amp;",  "\uff21", "\u0130", "\xce"};
  int failures = 0;
  // Every code point between a cased letter and the sigma, and between the sigma and a
  // cased letter.
  for (char32_t c = 0; c <= 0x10FFFF && failures < 10; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string ch;
    utf8_append(ch, c);
    for (const std::string& text : {"A" + ch + "\u03a3", "A\u03a3" + ch + "b"}) {
      if (engine().normalize(text) != SecurityEngine::normalize_stepwise(text)) {
        ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c) << " in "
                      << testing::PrintToString(text);
        ++failures;
      }
    }
  }
  std::mt19937 rng(17);
  for (int n = 0; n < 30000 && failures < 10; ++n) {
    std::string text;
    for (std::size_t k = 1 + rng() % 8; k > 0; --k) text += pieces[rng() % std::size(pieces)];
    expect_as_steps(text, failures);
  }
}

// The validator the engine trusts before RE2 sees a text, against the one-character
// decoder it shortcuts, on pieces of valid and malformed sequences at every offset.
TEST(SecurityUtf8, ValidatorAgreesWithTheDecoder) {
  const std::string pieces[] = {"a",
                                "0123456789abcdef",
                                "\u00e9",
                                "\u07ff",
                                "\u0800",
                                "\uffff",
                                "\U00010000",
                                "\U0010ffff",
                                "\xc0\x80",
                                "\xc1\xbf",
                                "\xc2",
                                "\xe0\x9f\xbf",
                                "\xed\xa0\x80",
                                "\xed\x9f\xbf",
                                "\xe4\xb8",
                                "\xf4\x90\x80\x80",
                                "\xf0\x8f\xbf\xbf",
                                "\x80",
                                "\xbf",
                                "\xff"};
  auto by_decoder = [](std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t len = utf8_sequence_length(text, pos);
      if (len == 0) return false;
      pos += len;
    }
    return true;
  };
  // Every lead byte with boundary values after it, at every offset around a 16-byte block
  // edge, in ASCII filler.
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
    for (unsigned char b1 : edges) {
      for (unsigned char b2 : edges) {
        for (unsigned char b3 : edges) {
          for (std::size_t at : {0, 12, 13, 14, 15, 16, 29, 30, 31}) {
            std::string text(32, 'a');
            text.replace(at, 4,
                         std::string{static_cast<char>(lead), static_cast<char>(b1),
                                     static_cast<char>(b2), static_cast<char>(b3)});
            text.resize(std::max<std::size_t>(32, at + 4));
            for (std::string_view cut :
                 {std::string_view(text), std::string_view(text).substr(0, at + 2)}) {
              ASSERT_EQ(utf8_valid(cut), by_decoder(cut))
                  << testing::PrintToString(std::string(cut));
            }
          }
        }
      }
    }
  }
  std::mt19937 rng(8);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t k = rng() % (n % 2 ? 12 : 60); k > 0; --k) {
      // Malformed pieces now and then, so that most texts are long enough to be valid.
      text += pieces[rng() % (rng() % 3 == 0 ? std::size(pieces) : 8)];
    }
    ASSERT_EQ(utf8_valid(text), by_decoder(text)) << testing::PrintToString(text);
  }
}

// Text read from outside is normalised into a buffer the thread reuses: a long text
// followed by a short one must not see the long one's tail.
TEST(SecurityNormalizeOnePass, IncomingTextsOneAfterAnother) {
  EXPECT_EQ(engine().check_incoming(std::string(5000, 'x') + "{{a}}"),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'");
  EXPECT_EQ(engine().check_incoming("{{a"), std::nullopt);
  EXPECT_EQ(engine().check_incoming("%7B%7Ba%7D%7D"),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'");
  EXPECT_EQ(engine().check_incoming("UNION \t SELECT"),
            "RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_union'");
  EXPECT_EQ(engine().normalize("A  B"), "a b");
}

}  // namespace
}  // namespace vantorel
