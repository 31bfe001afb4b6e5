// Token streams and lexical errors of the lexer.
#include "front/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace vantorel {
namespace {

using K = TokenKind;

// Token stream rendered as debug texts, or "error S..E" at the first error.
std::string lex(std::string_view src) {
  // Pulls items from the lexer one at a time; next() fills the same Token in place. Items are
  // joined by single spaces. A source with only whitespace or comments therefore renders as "",
  // with no stray space.
  Lexer lexer(src);
  Token t;
  std::string out;
  for (;;) {
    auto item = lexer.next(t);
    // End adds nothing. A clean stream therefore ends right after its last token text.
    if (item == Lexer::Item::End) return out;
    if (!out.empty()) out += ' ';
    if (item == Lexer::Item::Error) {
      // The range comes from the lexer's start() and end() at the failure, and the loop returns at
      // once, so only the first error is ever shown. For example, "x # y" renders as
      // Identifier("x") error 2..3.
      out += "error " + std::to_string(lexer.start()) + ".." + std::to_string(lexer.end());
      return out;
    }
    out += token_debug(t);
  }
}

TEST(Lexer, TokenStreams) {
  struct Case {
    const char* src;
    const char* tokens;
  };
  const Case cases[] = {
      {"a+b-c*d/e",
       "Identifier(\"a\") Plus Identifier(\"b\") Minus Identifier(\"c\") Star Identifier(\"d\") "
       "Slash Identifier(\"e\")"},
      {"x==y!=z<=w>=v=>u=t<s>r",
       "Identifier(\"x\") Equals Identifier(\"y\") NotEqual Identifier(\"z\") LessEqual "
       "Identifier(\"w\") GreaterEqual Identifier(\"v\") FatArrow Identifier(\"u\") Assign "
       "Identifier(\"t\") Less Identifier(\"s\") Greater Identifier(\"r\")"},
      {"=>=", "FatArrow Assign"},
      {">>=", "Greater GreaterEqual"},
      {"{}()[].,:|", "LBrace RBrace LParen RParen LBracket RBracket Dot Comma Colon Pipe"},
      {"12abc", "Number(12.0) Identifier(\"abc\")"},
      {"1.x", "Number(1.0) Dot Identifier(\"x\")"},
      {"1.", "Number(1.0) Dot"},
      {".5", "Dot Number(5.0)"},
      {"1.2.3", "Number(1.2) Dot Number(3.0)"},
      {"007", "Number(7.0)"},
      {"3.25", "Number(3.25)"},
      {"99999999999999999999", "Number(1e20)"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "Number(0.0)"},
      {"x // comment", "Identifier(\"x\")"},
      {"x // comment\ny", "Identifier(\"x\") Identifier(\"y\")"},
      {"/ /", "Slash Slash"},
      {"//", ""},
      {"\"a\nb\"", "StringLiteral(\"\\\"a\\nb\\\"\")"},
      {"\"a\\\"b\"", "StringLiteral(\"\\\"a\\\\\\\"b\\\"\")"},
      {"\"\"", "StringLiteral(\"\\\"\\\"\")"},
      {"\"caf\xc3\xa9\"", "StringLiteral(\"\\\"caf\xc3\xa9\\\"\")"},
      {" \t\r\f\n", ""},
      {"truex true1 iff self_ Vacuumx vacuum VACUUM _",
       "Identifier(\"truex\") Identifier(\"true1\") Identifier(\"iff\") Identifier(\"self_\") "
       "Identifier(\"Vacuumx\") Identifier(\"vacuum\") Identifier(\"VACUUM\") Identifier(\"_\")"},
      {"!x", "error 0..1"},
      {"a\x0b"
       "b",
       "Identifier(\"a\") error 1..2"},
      {"x # y", "Identifier(\"x\") error 2..3"},
      {"\"open", "error 0..5"},
      {"\"ab\\\ncd\"", "error 0..3"},
      {"\"ab\\", "error 0..3"},
      {"\xc3\xa9", "error 0..1"},
  };
  // Each case's source is printed on failure, because many cases differ only in one escaped byte.
  for (const auto& c : cases) EXPECT_EQ(lex(c.src), c.tokens) << "source: " << c.src;
  // 400 nines overflow the double range, and token_debug renders the result as inf rather than
  // failing.
  EXPECT_EQ(lex(std::string(400, '9')), "Number(inf)");
}

TEST(Lexer, EveryKeywordIsAWholeWord) {
  // The loop assumes the keyword kinds lie contiguously in TokenKind from Dock through As. A
  // keyword placed outside that range would go untested here.
  for (std::size_t i = static_cast<std::size_t>(K::Dock); i <= static_cast<std::size_t>(K::As);
       ++i) {
    auto kind = static_cast<K>(i);
    std::string word(keyword_text(kind));
    EXPECT_EQ(lex(word), std::string(token_kind_name(kind))) << word;
    // A trailing underscore must turn each keyword back into an identifier. This shows keywords
    // are matched as whole words only.
    EXPECT_EQ(lex(word + "_"), "Identifier(\"" + word + "_\")");
  }
  // self and super are checked by name here rather than through the Dock..As loop.
  EXPECT_EQ(lex("self super"), "SelfKw SuperKw");
}

TEST(Lexer, EveryErrorCharacter) {
  std::string bad = "#$%&';?@\\^`~\x7f\x01\x0b";
  for (char c : bad) {
    std::string src = std::string("a ") + c;
    // Every character in bad sits at byte 2 after "a ", so each one must give a one-byte error
    // range 2..3. The character's code is printed because several of them are unprintable.
    EXPECT_EQ(lex(src), "Identifier(\"a\") error 2..3") << static_cast<int>(c);
  }
}

TEST(Lexer, TokenizeReportsFirstErrorWithWholeCharacter) {
  auto r = tokenize("x = \xe2\x82\xac");
  auto* err = std::get_if<LexError>(&r);
  ASSERT_NE(err, nullptr);
  // The message quotes the whole three-byte character.
  EXPECT_EQ(err->message, "Unrecognized token: \"\xe2\x82\xac\"");
  EXPECT_EQ(err->start, 4u);
  // The range still covers only its first byte, 4..5. This matches the one-byte range that lex()
  // shows for a two-byte character at the start.
  EXPECT_EQ(err->end, 5u);
}

TEST(Lexer, OptionalTokenDebug) {
  Token s = Token::string_literal("\"a\"");
  EXPECT_EQ(optional_token_debug(&s), "Some(StringLiteral(\"\\\"a\\\"\"))");
  Token n = Token::num(5);
  EXPECT_EQ(optional_token_debug(&n), "Some(Number(5.0))");
  // These Some(...)/None forms are the ones that appear in the parser's "Unexpected token"
  // messages.
  EXPECT_EQ(optional_token_debug(nullptr), "None");
}

}  // namespace
}  // namespace vantorel
