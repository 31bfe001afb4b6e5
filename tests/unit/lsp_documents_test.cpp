// Positions of the language server: byte offsets to the protocol's line and UTF-16 unit
// and back, on text with multi-byte characters, surrogate pairs, CRLF line ends and bytes
// that are not UTF-8; and the seam that turns a text into diagnostics.
#include "driver/lsp_documents.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::lsp {
namespace {

struct PositionCase {
  const char* what;
  std::string text;
  std::size_t offset;  // a byte offset ...
  Position position;   // ... and the position it stands at
};

TEST(LineIndex, OffsetsAndPositionsAgree) {
  const PositionCase cases[] = {
      {"ASCII", "ab\ncd", 4, {1, 1}},
      {"after a two-byte character", "\xC3\xA9x", 2, {0, 1}},
      {"after a three-byte character", "\xE6\x97\xA5x", 3, {0, 1}},
      {"after a surrogate pair", "\xF0\x9F\x9A\x80x", 4, {0, 2}},
      {"after a byte that is no UTF-8", "a\xFFx", 2, {0, 2}},
      {"start of the second line after CRLF", "ab\r\ncd", 4, {1, 0}},
      {"end of the text", "ab\n", 3, {1, 0}},
  };
  for (const auto& c : cases) {
    LineIndex lines(c.text);
    Position p = lines.position(c.text, c.offset);
    EXPECT_EQ(p.line, c.position.line) << c.what;
    EXPECT_EQ(p.character, c.position.character) << c.what;
    EXPECT_EQ(lines.offset(c.text, c.position), c.offset) << c.what;
  }
}

TEST(LineIndex, PositionsOutsideTheTextClamp) {
  const struct {
    const char* what;
    std::string text;
    Position position;
    std::size_t offset;
  } cases[] = {
      {"past the line's end stops before its line feed", "ab\ncd", {0, 99}, 2},
      {"past the line's end stops before CRLF", "ab\r\ncd", {0, 99}, 2},
      {"a line past the end is the text's end", "ab\ncd", {7, 0}, 5},
      {"inside a surrogate pair is its character's start", "\xF0\x9F\x9A\x80x", {0, 1}, 0},
      {"a truncated sequence at the end counts byte by byte", "a\xF0\x9F", {0, 2}, 2},
  };
  for (const auto& c : cases) {
    LineIndex lines(c.text);
    EXPECT_EQ(lines.offset(c.text, c.position), c.offset) << c.what;
  }
}

TEST(AnalyzeSource, EachStageReportsOnItsRange) {
  const struct {
    std::string text;
    const char* code;
    std::string covers;  // the text the range covers
  } cases[] = {
      {"x = 5 #\n", "lex", "#"},
      {"x = (1 + ]\n", "parse", "]"},
      {"system S {\n  launch() { t = fs.airlock(\"secret\") }\n}\n", "permit", "fs"},
      {"transmit(nowhere)\n", "compile", "nowhere"},
  };
  for (const auto& c : cases) {
    SourceAnalysis a = analyze_source(c.text, ".");
    ASSERT_EQ(a.diagnostics.size(), 1u) << c.text;
    const Diagnostic& d = a.diagnostics[0];
    EXPECT_EQ(d.code, c.code) << c.text;
    EXPECT_EQ(c.text.substr(d.start, d.end - d.start), c.covers) << c.text;
  }
  SourceAnalysis clean = analyze_source("transmit(1)\n", ".");
  EXPECT_TRUE(clean.diagnostics.empty());
  EXPECT_TRUE(clean.program.has_value());
}

TEST(AnalyzeSource, EveryLexicalErrorIsListed) {
  SourceAnalysis a = analyze_source("a = 1 # b = 2 $\n", ".");
  ASSERT_EQ(a.diagnostics.size(), 2u);
  EXPECT_EQ(a.diagnostics[0].start, 6u);
  EXPECT_EQ(a.diagnostics[1].start, 14u);
}

}  // namespace
}  // namespace vantorel::lsp
