// The tolerant parse that editor tools read: on text that parses it gives exactly the
// strict parse's tree; on broken text it keeps every statement it can read, marks what it
// skipped with error nodes, reports each error with the strict parse's message and the
// range it points at, and stays linear on hostile input.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace vantorel {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string messages(const std::vector<SyntaxError>& errors) {
  std::string out;
  for (const SyntaxError& e : errors) out += e.message + "|";
  return out;
}

struct RecoveryCase {
  const char* name;
  const char* source;
  const char* dump;    // the tree, error nodes included
  const char* errors;  // every syntax error's message, each followed by "|"
};

const RecoveryCase kRecoveryCases[] = {
    {"bad_statement_between_good_ones", "x = 1\ny = )\nz = 3", "(= x 1) (error) (= z 3)",
     "Unexpected token: Some(RParen)|"},
    {"error_inside_a_block_keeps_the_block",
     "system S { launch() { a = 1\n b = a.\n } f() { return 2 } }",
     "(system S (launch (= a 1) (error)) (def f () (return 2)))",
     "Expected property name after '.'.|"},
    {"cut_off_at_the_end_keeps_what_was_read", "system S { launch() { x = 1\n if x {",
     "(system S (launch (= x 1) (if x (then))))", "Expected '}'.|Expected '}' after system body.|"},
    {"bad_system_member", "system S { 42\n f() { } permit fs.read(\"d/\") }",
     "(system S (error) (def f ()) (permit fs.read \"d/\"))",
     "Unexpected token in system body: Some(Number(42.0))|"},
    {"bad_capsule_member", "capsule C { x, 5\n y\n m() { } }",
     "(capsule C (fields x y) (method m ()))",
     "Unexpected token in capsule body: Some(Number(5.0))|"},
    {"else_if_resumes_at_the_second_if", "if a { } else if b { }\nx = 1",
     "(error) (if b (then)) (= x 1)", "Expected '{'.|"},
    {"stray_closing_brace", "}\nx = 1", "(error) (= x 1)", "Unexpected token: Some(RBrace)|"},
    {"skipped_text_includes_the_braces_it_opened", "p = P { x: }\nq = 2", "(error) (= q 2)",
     "Unexpected token: Some(RBrace)|"},
    {"stray_block_skipped_whole", "{ a = 1\n b = 2 }\nc = 3", "(error) (= c 3)",
     "Unexpected token: Some(LBrace)|"},
    {"one_error_per_statement", "a = )\nb = ]\nc = 1", "(error) (error) (= c 1)",
     "Unexpected token: Some(RParen)|Unexpected token: Some(RBracket)|"},
    {"keyword_restarts_mid_line", "x = = 2 send x to p", "(error) (send x to p)",
     "Unexpected token: Some(Assign)|"},
    {"match_cut_off", "match x { 1 => { a = 1 }", "(match x (arm 1 (= a 1)))",
     "Expected '}' after match arms.|"},
};

class TolerantRecovery : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(TolerantRecovery, KeepsWhatParsesAndReportsEveryError) {
  const RecoveryCase& c = GetParam();
  TolerantParse parsed = parse_tolerant(c.source);
  EXPECT_EQ(ast::debug_dump(parsed.program), c.dump);
  EXPECT_EQ(messages(parsed.errors), c.errors);
  EXPECT_TRUE(parsed.lex_errors.empty());
  // The first error is always the one the strict parse stops at.
  auto lexed = tokenize(c.source);
  Result<Program> strict = Parser(std::get<std::vector<Token>>(std::move(lexed))).parse();
  ASSERT_FALSE(strict);
  ASSERT_FALSE(parsed.errors.empty());
  EXPECT_EQ(parsed.errors.front().message, strict.error());
}

INSTANTIATE_TEST_SUITE_P(Cases, TolerantRecovery, ::testing::ValuesIn(kRecoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TolerantParse, ErrorRangesPointAtTheText) {
  struct RangeCase {
    const char* source;
    std::uint32_t start, end;
  };
  const RangeCase cases[] = {
      {"x = )", 4, 5},                             // the offending token
      {"x = a.\n", 6, 6},                          // nothing after the dot: the point after it
      {"system S { permit fs.read(5) }", 26, 27},  // the token taken for the resource
      {"x = 1 +", 7, 7},                           // cut off by the end
  };
  for (const RangeCase& c : cases) {
    TolerantParse parsed = parse_tolerant(c.source);
    ASSERT_FALSE(parsed.errors.empty()) << c.source;
    EXPECT_EQ(parsed.errors.front().span.start, c.start) << c.source;
    EXPECT_EQ(parsed.errors.front().span.end, c.end) << c.source;
  }
}

TEST(TolerantParse, LexErrorsAreSkippedAndReported) {
  TolerantParse parsed = parse_tolerant("x = 1 # 2\ny = \"open");
  ASSERT_EQ(parsed.lex_errors.size(), 2u);
  EXPECT_EQ(parsed.lex_errors[0].message, "Unrecognized token: \"#\"");
  EXPECT_EQ(parsed.lex_errors[0].span.start, 6u);
  EXPECT_EQ(parsed.lex_errors[1].span.start, 14u);  // the unterminated literal to the end
  EXPECT_EQ(parsed.lex_errors[1].span.end, 19u);
  EXPECT_EQ(ast::debug_dump(parsed.program), "(= x 1) 2 (error)");
}

TEST(TolerantParse, KeepsCommentsAndTokens) {
  const std::string source = "// head\nx = 1 // one\n//tail";
  TolerantParse parsed = parse_tolerant(source);
  std::vector<std::string> texts;
  for (SourceSpan span : parsed.comments) {
    texts.push_back(source.substr(span.start, span.end - span.start));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"// head", "// one", "//tail"}));
  ASSERT_EQ(parsed.tokens.size(), 3u);
  EXPECT_EQ(parsed.tokens[0].text, "x");
  EXPECT_EQ(parsed.tokens[2].span.start, 12u);
}

TEST(TolerantParse, MembersCarryTheirSpans) {
  const std::string source =
      "system S {\n  permit fs.read(\"a\")\n  f(x) { return x }\n}\n"
      "capsule C {\n  v\n  m() { }\n}\nmatch 1 { _ => { } }";
  TolerantParse parsed = parse_tolerant(source);
  ASSERT_TRUE(parsed.errors.empty());
  auto text = [&](SourceSpan span) { return source.substr(span.start, span.end - span.start); };
  const auto& system = std::get<ast::SystemDef>(parsed.program.statements[0].node);
  EXPECT_EQ(text(system.body[0].span), "permit fs.read(\"a\")");
  EXPECT_EQ(text(system.body[1].span), "f(x) { return x }");
  const auto& capsule = std::get<ast::CapsuleDef>(parsed.program.statements[1].node);
  EXPECT_EQ(text(capsule.field_spans[0]), "v");
  EXPECT_EQ(text(capsule.methods[0].span), "m() { }");
  const auto& match = std::get<ast::Match>(parsed.program.statements[2].node);
  EXPECT_EQ(text(match.arms[0].span), "_ => { }");
}

// Every program in the repository parses the same both ways, without an error.
TEST(TolerantParse, AgreesWithTheStrictParseOnEveryProgram) {
  namespace fs = std::filesystem;
  std::size_t seen = 0;
  for (const char* dir : {"tests/programs", "examples", "bench"}) {
    fs::path root = fs::path(VRL_SOURCE_DIR) / dir;
    if (!fs::exists(root)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      std::string ext = entry.path().extension().string();
      if (ext != ".vrl" && ext != ".plt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream buffer;
      buffer << in.rdbuf();
      const std::string source = buffer.str();
      auto lexed = tokenize(source);
      if (!std::holds_alternative<std::vector<Token>>(lexed)) continue;
      Result<Program> strict = Parser(std::get<std::vector<Token>>(std::move(lexed))).parse();
      TolerantParse tolerant = parse_tolerant(source);
      ++seen;
      if (strict) {
        EXPECT_TRUE(tolerant.errors.empty()) << entry.path();
        EXPECT_EQ(ast::debug_dump(tolerant.program), ast::debug_dump(strict.value()))
            << entry.path();
      } else {
        ASSERT_FALSE(tolerant.errors.empty()) << entry.path();
        EXPECT_EQ(tolerant.errors.front().message, strict.error()) << entry.path();
      }
    }
  }
  EXPECT_GT(seen, 100u);
}

// Hostile text ends quickly with a bounded list of errors.
TEST(TolerantParse, HostileInputStaysBounded) {
  const std::string inputs[] = {
      repeat("if c {", 200000),        // nesting far past the limit, never closed
      repeat(")", 1000000),            // a million errors, if each were reported
      repeat("x = 1 + ", 300000),      // a chain cut off at the end
      repeat("system S { 5 ", 50000),  // members failing inside unclosed declarations
      repeat("a.b(fn() { ", 100000),   // closures in arguments, never closed
  };
  for (const std::string& source : inputs) {
    TolerantParse parsed = parse_tolerant(source);
    EXPECT_FALSE(parsed.errors.empty());
    EXPECT_LE(parsed.errors.size(), kMaxTolerantErrors);
  }
}

}  // namespace
}  // namespace vantorel
