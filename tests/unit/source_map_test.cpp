// Source positions: line and column arithmetic, where the parser places its errors, the
// line table the compiler writes beside the code (function names and lines per
// instruction) and how appending code carries it. What the user finally sees under
// VANTOREL_BACKTRACE=1 is covered end to end in tests/programs/backtrace/.
#include "support/source_map.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "vm/chunk.hpp"

namespace vantorel {
namespace {

std::string at(std::string_view text, std::size_t offset) {
  LineColumn lc = line_column(text, offset);
  return std::to_string(lc.line) + ":" + std::to_string(lc.column);
}

TEST(SourceMap, LinesAndCharacterColumns) {
  struct Case {
    std::string_view text;
    std::size_t offset;
    const char* expected;
  };
  const Case cases[] = {
      {"", 0, "1:1"},
      {"abc", 2, "1:3"},
      {"ab\ncd", 2, "1:3"},  // the line feed itself ends line 1
      {"ab\ncd", 3, "2:1"},
      {"ab\n\n\ncd", 6, "4:2"},
      {"\xc3\xa9t\xc3\xa9 x", 6, "1:5"},  // two-byte letters count once
      {"\xe2\x86\x92 x", 4, "1:3"},       // so do three-byte ones
      {"ab\ncd", 99, "2:3"},              // beyond the end: the end
  };
  for (const Case& c : cases) EXPECT_EQ(at(c.text, c.offset), c.expected) << c.text;
}

// The parser places a missing token just after the last token read, on the line where it
// is missing, and anything else at the offending token.
TEST(SourceMap, ParserErrorOffsets) {
  struct Case {
    const char* source;
    const char* expected;
  };
  const Case cases[] = {
      {"transmit(f(1)\nx = 2", "1:14"},                // Expected ')' after arguments.
      {"if x {\n  y = 2\n", "2:8"},                    // Expected '}'. at the end of input
      {"x = 1 +\n", "1:8"},                            // Unexpected token: None
      {"if x { y = 2 }\n}", "2:1"},                    // Unexpected token: Some(RBrace)
      {"a.\n5", "1:3"},                                // Expected property name after '.'.
      {"system S {\n  permit fs.read(5)\n}", "2:18"},  // the resource token was consumed
  };
  for (const Case& c : cases) {
    auto lexed = tokenize(c.source);
    ASSERT_TRUE(std::holds_alternative<std::vector<Token>>(lexed)) << c.source;
    Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
    ASSERT_FALSE(parser.parse().ok()) << c.source;
    EXPECT_EQ(at(c.source, parser.error_offset()), c.expected) << c.source;
  }
}

TEST(SourceMap, TokensKeepTheirSpans) {
  auto lexed = tokenize("x  = \"a b\" // c\n  12.5");
  const auto& tokens = std::get<std::vector<Token>>(lexed);
  ASSERT_EQ(tokens.size(), 4u);
  const std::pair<std::uint32_t, std::uint32_t> spans[] = {{0, 1}, {3, 4}, {5, 10}, {18, 22}};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].span.start, spans[i].first) << i;
    EXPECT_EQ(tokens[i].span.end, spans[i].second) << i;
  }
}

// "function@line" for the first instruction with the given opcode.
std::string origin(const Chunk& chunk, Opcode op) {
  for (std::size_t i = 0; i < chunk.code.size(); ++i) {
    if (chunk.code[i].op != op) continue;
    const SourceScope* scope = chunk.lines.scope_at(i);
    if (scope == nullptr) return "none";
    return scope->function + "@" +
           std::to_string(line_column(scope->file->text, chunk.lines.offset_at(i)).line);
  }
  return "missing";
}

TEST(SourceMap, CompilerRecordsFunctionAndLineOfEveryInstruction) {
  const std::string source =
      "system S {\n"                      // 1
      "  f(a) {\n"                        // 2
      "    return a * 2\n"                // 3
      "  }\n"                             // 4
      "  launch() {\n"                    // 5
      "    g = fn(x) { return x / 3 }\n"  // 6
      "    transmit(f(1))\n"              // 7
      "  }\n"                             // 8
      "}\n"                               // 9
      "capsule P {\n"                     // 10
      "  m() {\n"                         // 11
      "    return self\n"                 // 12
      "  }\n"                             // 13
      "}\n"                               // 14
      "y = 1 - 2\n";                      // 15
  auto file = std::make_shared<const SourceFile>(SourceFile{"t.vrl", source});
  auto lexed = tokenize(source);
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto program = parser.parse();
  ASSERT_TRUE(program.ok());
  auto compiled = Compiler().with_source(file).compile(program.value());
  ASSERT_TRUE(compiled.ok()) << compiled.error();
  const Chunk& chunk = compiled->chunk;
  EXPECT_EQ(chunk.lines.positions.size(), chunk.code.size());
  EXPECT_EQ(origin(chunk, Opcode::Multiply), "f@3");
  EXPECT_EQ(origin(chunk, Opcode::Divide), "<closure>@6");
  EXPECT_EQ(origin(chunk, Opcode::Call), "launch@7");
  EXPECT_EQ(origin(chunk, Opcode::LoadSelf), "P.m@12");
  EXPECT_EQ(origin(chunk, Opcode::Subtract), "<main>@15");
  // The instructions themselves are what they would be without a table.
  auto plain = Compiler().compile(program.value());
  ASSERT_TRUE(plain.ok());
  ASSERT_EQ(plain->chunk.code.size(), chunk.code.size());
  EXPECT_TRUE(plain->chunk.lines.positions.empty());
  EXPECT_EQ(disassemble(plain->chunk), disassemble(chunk));
}

TEST(SourceMap, AppendingCodeKeepsEachInstructionsPosition) {
  auto file = std::make_shared<const SourceFile>(SourceFile{"m.plt", "a\nb\n"});
  Chunk dst;  // hand-built code without a table
  dst.emit(Instr{Opcode::Drop, 0, 0, 0, 0});
  Chunk src;
  src.lines.scopes.push_back(SourceScope{file, "area"});
  src.emit(Instr{Opcode::Drop, 0, 0, 0, 0}, SourcePos{2, 0});
  ASSERT_TRUE(append_chunk(dst, std::move(src)));
  ASSERT_EQ(dst.lines.positions.size(), 2u);
  EXPECT_EQ(dst.lines.scope_at(0), nullptr);
  ASSERT_NE(dst.lines.scope_at(1), nullptr);
  EXPECT_EQ(dst.lines.scope_at(1)->function, "area");
  EXPECT_EQ(dst.lines.offset_at(1), 2u);
}

}  // namespace
}  // namespace vantorel
