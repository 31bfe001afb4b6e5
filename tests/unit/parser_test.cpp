// Parser tests: the shape of every construct (as an S-expression dump), every syntax
// error message, precedence and associativity, and the depth bound: inputs exactly at
// the limit parse, one level more fails cleanly, and hostile inputs (deep nesting, very
// long chains, 10 MB of source) end in a clean error or a clean parse.
#include "front/parser.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"

namespace vantorel {
namespace {

using ast::kMaxSyntaxDepth;

// Lex failures come back as "lex error: " errors, so they can never be confused with a parser
// message. Otherwise the token vector is moved into a fresh Parser.
Result<Program> parse_source(const std::string& source) {
  auto lexed = tokenize(source);
  if (auto* error = std::get_if<LexError>(&lexed)) {
    return make_error("lex error: " + error->message);
  }
  // The LexError alternative was ruled out above, so std::get selects the token vector and cannot
  // throw.
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  return parser.parse();
}

// Folds both outcomes into one string, so each table case needs a single EXPECT_EQ. Errors get
// "error: " and parses their S-expression dump; an empty program dumps to "".
std::string dump_or_error(const std::string& source) {
  auto parsed = parse_source(source);
  if (!parsed) return "error: " + parsed.error();
  return ast::debug_dump(parsed.value());
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  // Reserving first matters for the hostile builders, which build strings of up to about ten
  // megabytes.
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Built with the same "error: " prefix that dump_or_error adds, so depth failures compare as whole
// strings.
const std::string kTooDeep = "error: " + Parser::nesting_too_deep_message();

// ---- shapes ----

struct ShapeCase {
  const char* source;
  const char* dump;
};

class ParserShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ParserShape, ParsesTo) {
  // The source is printed on failure, because parameterized test names are only indices.
  EXPECT_EQ(dump_or_error(GetParam().source), GetParam().dump) << GetParam().source;
}

// In the capsule case, fields written before and after a method are gathered into one (fields ...)
// group. The methods follow it.
INSTANTIATE_TEST_SUITE_P(
    Declarations, ParserShape,
    ::testing::Values(ShapeCase{"", ""}, ShapeCase{"// only a comment\n", ""},
                      ShapeCase{"chamber utils.strings as s", "(chamber utils/strings)"},
                      ShapeCase{"chamber \"lib/x.plt\"", "(chamber lib/x.plt)"},
                      // Every leading and trailing quote goes, escapes stay.
                      ShapeCase{R"(chamber "a\"")", R"((chamber a\))"},
                      ShapeCase{"dock net.http", "(dock net.http)"},
                      ShapeCase{"dock net.send", "(dock net.send)"},
                      ShapeCase{"system S { }", "(system S)"},
                      ShapeCase{"system S { launch() { x = 1 } f(a, b) { return a } g() { } }",
                                "(system S (launch (= x 1)) (def f (a b) (return a)) (def g ()))"},
                      ShapeCase{"system S { permit fs.read(\"data/\") }",
                                "(system S (permit fs.read \"data/\"))"},
                      // Keywords after a dot are names: the net service's send and transmit.
                      ShapeCase{
                          "system S { permit net.transmit(\"http://x/\") permit net.send(\"\") }",
                          "(system S (permit net.transmit \"http://x/\") (permit net.send \"\"))"},
                      ShapeCase{"capsule P { x, y, norm() { } z }",
                                "(capsule P (fields x y z) (method norm ()))"},
                      ShapeCase{"capsule C extends P { area(s) { return s } }",
                                "(capsule C extends P (fields) (method area (s) (return s)))"}));

// "if (Ready) { ... }" parses, but the bare form "if Ready { ... }" is an error in the statement
// error cases. The parentheses keep a capitalized name followed by a brace from being read as a
// constructor.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParserShape,
    ::testing::Values(
        ShapeCase{"x = 1 y = 2", "(= x 1) (= y 2)"}, ShapeCase{"send 1 to p", "(send 1 to p)"},
        ShapeCase{"send a + 1 to pids[0]", "(send (+ a 1) to (index pids 0))"},
        ShapeCase{"if c { } else { }", "(if c (then) (else))"},
        ShapeCase{"if c { x = 1 }", "(if c (then (= x 1)))"},
        ShapeCase{"if (Ready) { x = 1 }", "(if Ready (then (= x 1)))"},
        ShapeCase{"orbit i < 3 { clip }", "(orbit (< i 3) clip)"},
        ShapeCase{"f = fn() { jettison }", "(= f (fn () (jettison)))"},
        ShapeCase{"f = fn() { jettison \"bad\" }", "(= f (fn () (jettison \"bad\")))"},
        // No terminator: a value on the next line still belongs to the return.
        ShapeCase{"f = fn() { return\n x = 1 }", "(= f (fn () (return (= x 1))))"},
        ShapeCase{"f = fn() { return }", "(= f (fn () (return)))"}, ShapeCase{"return", "(return)"},
        ShapeCase{"explore { jettison 1 } divert (e) { transmit(e) }",
                  "(explore (body (jettison 1)) e (divert (call transmit e)))"},
        ShapeCase{"match v { }", "(match v)"},
        ShapeCase{"match v { 1 => { } _ => { } }", "(match v (arm 1) (arm _))"},
        ShapeCase{"match v { 1 => { }, _ => { }, }", "(match v (arm 1) (arm _))"},
        ShapeCase{"match v { _ => { } Point => { } p => { x = p } \"ok\" => { } Vacuum => { } "
                  "2.5 => { } }",
                  "(match v (arm _) (arm (is Point)) (arm (bind p) (= x p)) (arm \"ok\") "
                  "(arm Vacuum) (arm 2.5))"},
        ShapeCase{"spawn worker()", "(spawn worker)"},
        ShapeCase{"spawn worker(1, n + 1)", "(spawn worker 1 (+ n 1))"},
        ShapeCase{"clip clip", "clip clip"}));

// Arithmetic and comparison operators associate left; assignment associates right. An assignment
// to a property becomes (set object name value). There is no unary minus, so negatives are written
// "0 - 5".
INSTANTIATE_TEST_SUITE_P(
    Expressions, ParserShape,
    ::testing::Values(
        ShapeCase{"1 - 2 - 3", "(- (- 1 2) 3)"}, ShapeCase{"8 / 4 / 2", "(/ (/ 8 4) 2)"},
        ShapeCase{"a < b < c", "(< (< a b) c)"}, ShapeCase{"a == b != c", "(!= (== a b) c)"},
        ShapeCase{"a <= b >= c > d", "(> (>= (<= a b) c) d)"},
        ShapeCase{"1 + 2 * 3", "(+ 1 (* 2 3))"}, ShapeCase{"(1 + 2) * 3", "(* (+ 1 2) 3)"},
        ShapeCase{"a == b < c + d * e", "(== a (< b (+ c (* d e))))"},
        ShapeCase{"a * b - c / d", "(- (* a b) (/ c d))"}, ShapeCase{"ref a + b", "(+ (ref a) b)"},
        ShapeCase{"ref ref x", "(ref (ref x))"}, ShapeCase{"ref a.b[0]", "(ref (index (. a b) 0))"},
        ShapeCase{"x = y = 1", "(= x (= y 1))"}, ShapeCase{"x = a == b", "(= x (== a b))"},
        ShapeCase{"a.b.c = 1", "(set (. a b) c 1)"},
        ShapeCase{"a.b = c.d = 2", "(set a b (set c d 2))"},
        ShapeCase{"self.x = self.x + 1", "(set self x (+ (. self x) 1))"},
        ShapeCase{"f(1)(2)", "(call (call f 1) 2)"}, ShapeCase{"a.b.c", "(. (. a b) c)"},
        ShapeCase{"m[0][1]", "(index (index m 0) 1)"},
        ShapeCase{"obj.m(1, 2)", "(call (. obj m) 1 2)"},
        ShapeCase{"f()[0].x(y)", "(call (. (index (call f) 0) x) y)"},
        ShapeCase{"net.send(conn, text)", "(call (. net send) conn text)"},
        ShapeCase{"x.transmit", "(. x transmit)"},
        ShapeCase{"transmit(\"hi\")", "(call transmit \"hi\")"},
        ShapeCase{R"(s = "a\"b\n")", R"((= s "a\"b\n"))"}, ShapeCase{"s = \"\"", "(= s \"\")"},
        ShapeCase{"x = 007", "(= x 7)"}, ShapeCase{"x = 1.5", "(= x 1.5)"},
        ShapeCase{"0 - 5", "(- 0 5)"}, ShapeCase{"l = []", "(= l (list))"},
        ShapeCase{"l = [1, [2], a]", "(= l (list 1 (list 2) a))"},
        ShapeCase{"p = Point { x: 1, y: 2, }", "(= p (new Point (x 1) (y 2)))"},
        ShapeCase{"p = Point { x: 1 y: 2 }", "(= p (new Point (x 1) (y 2)))"},
        ShapeCase{"p = Point {}", "(= p (new Point))"},
        ShapeCase{"v = [true, false, Vacuum, self, receive]",
                  "(= v (list true false Vacuum self receive))"},
        ShapeCase{"super.init(1, 2)", "(super init 1 2)"}, ShapeCase{"super.go()", "(super go)"},
        ShapeCase{"add = fn(a, b) { return a + b }", "(= add (fn (a b) (return (+ a b))))"}));

// ---- errors: every message of the parser ----

struct ErrorCase {
  const char* source;
  const char* message;
};

class ParserError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParserError, FailsWith) {
  // Messages are compared whole, including the "error: " prefix, so any rewording of a parser
  // message breaks its case.
  EXPECT_EQ(dump_or_error(GetParam().source), std::string("error: ") + GetParam().message)
      << GetParam().source;
}

// Dock and permit paths take keywords after a dot, as the shape cases show. "dock send" still
// fails, because its first segment is a keyword.
INSTANTIATE_TEST_SUITE_P(
    Declarations, ParserError,
    ::testing::Values(
        ErrorCase{"chamber 5", "Expected module path after 'chamber'."},
        ErrorCase{"chamber", "Expected module path after 'chamber'."},
        ErrorCase{"chamber a.5", "Expected identifier after '.' in chamber path."},
        // Chamber paths name files; only property access and permit/dock paths take
        // keywords after a dot.
        ErrorCase{"chamber a.send", "Expected identifier after '.' in chamber path."},
        ErrorCase{"chamber a as 5", "Expected alias name after 'as'."},
        ErrorCase{"dock 5", "Expected identifier."}, ErrorCase{"dock send", "Expected identifier."},
        ErrorCase{"dock a.", "Expected identifier after '.'."},
        ErrorCase{"system S { permit 5 }", "Expected identifier."},
        ErrorCase{"system S { permit fs.( }", "Expected identifier after '.'."},
        ErrorCase{"system 5", "Expected system name."},
        ErrorCase{"system S", "Expected '{' before system body."},
        ErrorCase{"system S {", "Expected '}' after system body."},
        ErrorCase{"system S { permit fs.read \"x\" }", "Expected '(' after permit path."},
        ErrorCase{"system S { permit fs.read(123) }", "Permit requires a string resource."},
        ErrorCase{"system S { permit fs.read(", "Permit requires a string resource."},
        ErrorCase{"system S { permit fs.read(\"x\" }", "Expected ')' after permit resource."},
        ErrorCase{"system S { launch { } }", "Expected '(' after 'launch'."},
        ErrorCase{"system S { launch(x) { } }", "Expected ')' after launch parameters."},
        ErrorCase{"system S { f(a,) { } }", "Expected parameter name."},
        ErrorCase{"system S { f(5) { } }", "Expected parameter name."},
        ErrorCase{"system S { f(a b) { } }", "Expected ')'."},
        ErrorCase{"system S { 5 }", "Unexpected token in system body: Some(Number(5.0))"},
        ErrorCase{"system S { f }", "Unexpected token in system body: Some(Identifier(\"f\"))"},
        ErrorCase{"system S { \"a\" }",
                  R"(Unexpected token in system body: Some(StringLiteral("\"a\"")))"},
        ErrorCase{"system S { launch() { } ", "Expected '}' after system body."},
        ErrorCase{"capsule 5", "Expected capsule name."},
        ErrorCase{"capsule C extends {", "Expected parent capsule name after 'extends'."},
        ErrorCase{"capsule C x", "Expected '{' after capsule declaration."},
        ErrorCase{"capsule C { m(a { } }", "Expected ')' after method parameters."},
        ErrorCase{"capsule C { 5 }", "Unexpected token in capsule body: Some(Number(5.0))"},
        ErrorCase{"capsule C { x", "Expected '}' after capsule body."},
        // A function outside a system is a call followed by a block.
        ErrorCase{"foo() { }", "Unexpected token: Some(LBrace)"}));

// "else if" is not accepted: else must be followed by a brace. "if Ready {" reads Ready as a
// constructor, so the error asks for a field colon.
INSTANTIATE_TEST_SUITE_P(
    Statements, ParserError,
    ::testing::Values(
        ErrorCase{"system S { launch() x }", "Expected '{'."},
        ErrorCase{"if x { y = 1", "Expected '}'."},
        ErrorCase{"if a { } else if b { }", "Expected '{'."},
        ErrorCase{"if Ready { x = 1 }", "Expected ':' after field name."},
        ErrorCase{"orbit x", "Expected '{'."},
        ErrorCase{"explore { } x", "Expected 'divert' after explore block."},
        ErrorCase{"explore { } divert e", "Expected '(' after 'divert'."},
        ErrorCase{"explore { } divert (5)", "Expected error binding name."},
        ErrorCase{"explore { } divert (e { }", "Expected ')' after divert binding."},
        ErrorCase{"match v 1", "Expected '{' after match subject."},
        ErrorCase{"match v { 1 { } }", "Expected '=>' after match pattern."},
        ErrorCase{"match v { 1 => { }", "Expected '}' after match arms."},
        ErrorCase{"match v {", "Expected '}' after match arms."},
        ErrorCase{"spawn 5", "Expected function name after 'spawn'."},
        ErrorCase{"spawn f 1", "Expected '(' after spawn function name."},
        ErrorCase{"spawn f(1", "Expected ')' after spawn arguments."},
        ErrorCase{"send 1 p", "Expected 'to' after send message."},
        ErrorCase{"system S { launch() { system T { } } }", "Unexpected token: Some(System)"},
        ErrorCase{"f = fn() { capsule C { } }", "Unexpected token: Some(Capsule)"},
        ErrorCase{"if c { chamber x }", "Unexpected token: Some(Chamber)"},
        ErrorCase{"{ }", "Unexpected token: Some(LBrace)"},
        // A bare jettison stops only at a brace; at the top level that brace is an error.
        ErrorCase{"jettison }", "Unexpected token: Some(RBrace)"}));

// Only names and properties are assignment targets. Indices and calls are refused, but only after
// the value parses, which is why "a[0] = -1" reports the Minus first. A lower-case name before a
// brace is not a constructor.
INSTANTIATE_TEST_SUITE_P(
    Expressions, ParserError,
    ::testing::Values(ErrorCase{"f() = 1", "Invalid assignment target."},
                      ErrorCase{"a[0] = 1", "Invalid assignment target."},
                      ErrorCase{"1 = 2", "Invalid assignment target."},
                      ErrorCase{"(a) + 1 = 2", "Invalid assignment target."},
                      // The value is parsed before the target is judged.
                      ErrorCase{"a[0] = -1", "Unexpected token: Some(Minus)"},
                      ErrorCase{"f(1", "Expected ')' after arguments."},
                      ErrorCase{"f(1,)", "Unexpected token: Some(RParen)"},
                      ErrorCase{"a.5", "Expected property name after '.'."},
                      ErrorCase{"a.", "Expected property name after '.'."},
                      ErrorCase{"a[0", "Expected ']'."}, ErrorCase{"l = [1, 2", "Expected ']'."},
                      ErrorCase{"l = [1, 2,]", "Unexpected token: Some(RBracket)"},
                      ErrorCase{"super", "Expected '.' after 'super'."},
                      ErrorCase{"super.5", "Expected method name after 'super.'."},
                      ErrorCase{"super.x", "Expected '(' for super method call."},
                      ErrorCase{"super.x(1", "Expected ')' after super arguments."},
                      ErrorCase{"fn x", "Expected '(' after 'fn'."},
                      ErrorCase{"fn(5) { }", "Expected parameter name."},
                      ErrorCase{"fn(a,) { }", "Expected parameter name."},
                      ErrorCase{"fn(a b) { }", "Expected ')' after closure parameters."},
                      ErrorCase{"(1 + 2", "Expected ')'."},
                      ErrorCase{"P { 5: 1 }", "Expected field name."},
                      ErrorCase{"P { x 1 }", "Expected ':' after field name."},
                      ErrorCase{"P { x: 1", "Expected '}' after capsule fields."},
                      ErrorCase{"point { x: 1 }", "Unexpected token: Some(LBrace)"},
                      ErrorCase{"-5", "Unexpected token: Some(Minus)"},
                      ErrorCase{"x = ", "Unexpected token: None"},
                      ErrorCase{"}", "Unexpected token: Some(RBrace)"},
                      ErrorCase{"a | b", "Unexpected token: Some(Pipe)"},
                      ErrorCase{"x = 5 +", "Unexpected token: None"},
                      ErrorCase{"x = else", "Unexpected token: Some(Else)"},
                      ErrorCase{"match v { true => { } }", "Expected pattern, got Some(True)"},
                      ErrorCase{"match v { -1 => { } }", "Expected pattern, got Some(Minus)"},
                      ErrorCase{"match v { [1] => { } }", "Expected pattern, got Some(LBracket)"}));

// ---- the tree itself ----

TEST(ParserTree, FieldsOfSendAndIf) {
  // A send, an if without else, and an if with an empty else, checked on the tree itself. The dump
  // shows "(then)" for both if forms, so it cannot tell them apart.
  auto parsed = parse_source("send 1 to p if c { } if d { } else { }");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& statements = parsed.value().statements;
  ASSERT_EQ(statements.size(), 3u);
  const auto& send = std::get<ast::Send>(statements[0].node);
  EXPECT_EQ(std::get<ast::Identifier>(send.target.node).name, "p");
  EXPECT_EQ(std::get<ast::Number>(send.message.node).value, 1.0);
  // No else leaves else_branch empty as an optional.
  EXPECT_FALSE(std::get<ast::If>(statements[1].node).else_branch.has_value());
  const auto& with_else = std::get<ast::If>(statements[2].node);
  ASSERT_TRUE(with_else.else_branch.has_value());
  // An empty else still engages the optional, holding an empty block. Code after the parser can
  // therefore tell "no else" from "else { }".
  EXPECT_TRUE(with_else.else_branch->empty());
}

TEST(ParserTree, LaunchAndLiterals) {
  auto parsed = parse_source("system S { launch() { x = true y = Vacuum } }");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& system = std::get<ast::SystemDef>(parsed.value().statements[0].node);
  const auto& launch = std::get<ast::FunctionDef>(system.body[0].node);
  // The parser flags launch separately from its name, with no parameters. Both are checked because
  // a launch with parameters is a parse error.
  EXPECT_TRUE(launch.is_launch);
  EXPECT_EQ(launch.name, "launch");
  EXPECT_TRUE(launch.parameters.empty());
  auto literal_of = [&](std::size_t i) {
    const auto& assign =
        std::get<ast::Assignment>(std::get<ast::Expression>(launch.body[i].node).expr.node);
    return std::get<ast::Literal>(assign.value->node).value;
  };
  // The literals compare as LiteralValue objects, not as dump text, so their kind is checked too.
  EXPECT_EQ(literal_of(0), ast::LiteralValue::of(true));
  EXPECT_EQ(literal_of(1), ast::LiteralValue::vacuum());
}

// ---- depth bound ----

// Height of a tree in the same units as the limit, by an independent walk.
std::size_t height(const ast::Expr& e);
// A block's height is the greatest height of its statements, each counting one level over its
// contents. An empty block is 0. Statement kinds other than Expression and If count as 1.
std::size_t height(const ast::Block& block) {
  std::size_t h = 0;
  for (const auto& s : block) {
    std::size_t sh = std::visit(
        [&](const auto& n) -> std::size_t {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, ast::Expression>) return height(n.expr);
          if constexpr (std::is_same_v<T, ast::If>) {
            std::size_t r = std::max(height(n.condition), height(n.then_branch));
            return n.else_branch ? std::max(r, height(*n.else_branch)) : r;
          }
          return 0;  // the depth tests build only the forms above
        },
        s.node);
    h = std::max(h, sh + 1);
  }
  return h;
}
std::size_t height(const ast::Expr& e) {
  // Every expression node adds 1 to its tallest child, so a leaf such as a name or number has
  // height 1.
  return 1 + std::visit(
                 [&](const auto& n) -> std::size_t {
                   using T = std::decay_t<decltype(n)>;
                   // A chain link adds no level over its chain operand.
                   if constexpr (std::is_same_v<T, ast::Binary>) {
                     // The left operand is taken one lower, so a chain does not grow. In "1 + 1 +
                     // 1", the leaves are 1, (+ 1 1) is 1 + max(0, 1) = 2, and the outer node is 1
                     // + max(1, 1) = 2.
                     return std::max(height(*n.left) - 1, height(*n.right));
                   } else if constexpr (std::is_same_v<T, ast::Assignment>) {
                     return height(*n.value);
                   } else if constexpr (std::is_same_v<T, ast::MakeRef>) {
                     return height(*n.operand);
                   } else if constexpr (std::is_same_v<T, ast::GetProperty>) {
                     // The same rule for properties: a.b has height 1 + (1 - 1) = 1, and a.b.c
                     // also stays 1 however long the chain.
                     return height(*n.object) - 1;
                   } else if constexpr (std::is_same_v<T, ast::FunctionCall>) {
                     // The callee is a chain operand and counts one lower. Each argument counts in
                     // full, since arguments nest.
                     std::size_t r = height(*n.target) - 1;
                     for (const auto& a : n.arguments) r = std::max(r, height(a));
                     return r;
                   } else if constexpr (std::is_same_v<T, ast::SuperCall>) {
                     // A super call has no target expression, so only its arguments count.
                     std::size_t r = 0;
                     for (const auto& a : n.arguments) r = std::max(r, height(a));
                     return r;
                   } else if constexpr (std::is_same_v<T, ast::New>) {
                     std::size_t r = 0;
                     for (const auto& f : n.fields) r = std::max(r, height(f.second));
                     return r;
                   } else if constexpr (std::is_same_v<T, ast::ListInit>) {
                     std::size_t r = 0;
                     for (const auto& a : n.elements) r = std::max(r, height(a));
                     return r;
                   } else if constexpr (std::is_same_v<T, ast::ListAccess>) {
                     return std::max(height(*n.list) - 1, height(*n.index));
                   } else if constexpr (std::is_same_v<T, ast::ClosureExpr>) {
                     // A closure's body counts through the block overload, so each closure adds
                     // its own level plus its statement's.
                     return height(n.body);
                   } else {
                     // Names, numbers, strings and other leaves add nothing over the 1 counted
                     // above.
                     return 0;
                   }
                 },
                 e.node);
}

struct DepthCase {
  const char* name;
  // Builds a program whose depth grows with n; `deepest` is the largest n that fits.
  std::string (*build)(std::size_t n);
  // The largest n the parser must still accept. The test then expects n + 1 to fail with the
  // nesting message and nothing else.
  std::size_t deepest;
};

// Counting, for each form, what surrounds the repeated part:
//   parentheses  x = (((1)))   statement, assignment, value's assignment: 3 open rules
//   blocks       if c { ... }  the innermost condition: 1 level
// Left-associative chains are not nesting (ParserChains); what nests inside their links
// still is.
const DepthCase kDepthCases[] = {
    {"parentheses", [](std::size_t n) { return "x = " + repeat("(", n) + "1" + repeat(")", n); },
     kMaxSyntaxDepth - 3},
    {"assignment_chain", [](std::size_t n) { return repeat("x = ", n) + "1"; },
     kMaxSyntaxDepth - 2},
    {"ref_chain", [](std::size_t n) { return "x = " + repeat("ref ", n) + "1"; },
     kMaxSyntaxDepth - 3},
    {"right_operands",
     // Each right operand sits one level below its link: a + (a + (a + ...)).
     [](std::size_t n) { return "x = a" + repeat(" + (a", n) + repeat(")", n); },
     kMaxSyntaxDepth - 3},
    {"nested_indices", [](std::size_t n) { return "x = m" + repeat("[m", n) + repeat("]", n); },
     kMaxSyntaxDepth - 3},
    {"method_arguments", [](std::size_t n) { return "x = a" + repeat(".m(a", n) + repeat(")", n); },
     kMaxSyntaxDepth - 3},
    {"nested_lists", [](std::size_t n) { return "x = " + repeat("[", n) + repeat("]", n); },
     kMaxSyntaxDepth - 2},
    {"nested_constructors",
     [](std::size_t n) { return "x = " + repeat("P { x: ", n) + "1" + repeat(" }", n); },
     kMaxSyntaxDepth - 3},
    {"nested_call_arguments",
     [](std::size_t n) { return "x = " + repeat("f(", n) + "1" + repeat(")", n); },
     kMaxSyntaxDepth - 3},
    {"nested_super_arguments",
     [](std::size_t n) { return "x = " + repeat("super.m(", n) + "1" + repeat(")", n); },
     kMaxSyntaxDepth - 3},
    {"nested_ifs", [](std::size_t n) { return repeat("if c { ", n) + repeat("}", n); },
     kMaxSyntaxDepth - 1},
    {"nested_closures",
     // Each level is a statement, an assignment and a closure: three tree levels but
     // only two open rules, so the tree's height is what stops it.
     [](std::size_t n) { return repeat("f = fn() { ", n) + repeat("}", n); },
     (kMaxSyntaxDepth - 1) / 3},
    {"closures_in_chain_arguments",
     // The closures nest through arguments of a method chain: only the heights the
     // parser reports see the depth, no open rule does.
     [](std::size_t n) { return repeat("a.b.m(fn() { ", n) + repeat("})", n); },
     (kMaxSyntaxDepth - 1) / 3},
};

class ParserDepth : public ::testing::TestWithParam<DepthCase> {};

TEST_P(ParserDepth, DeepestFitsAndOneMoreFails) {
  const DepthCase& c = GetParam();
  // The deepest case must parse, and the independent walk must agree that its tree stays within
  // the limit. The parser could not accept it only by undercounting.
  auto fits = parse_source(c.build(c.deepest));
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_LE(height(fits.value().statements), kMaxSyntaxDepth);
  // One more level must give exactly the nesting message, not an end-of-input or other syntax
  // error.
  EXPECT_EQ(dump_or_error(c.build(c.deepest + 1)), kTooDeep);
}

INSTANTIATE_TEST_SUITE_P(AllForms, ParserDepth, ::testing::ValuesIn(kDepthCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParserDepth, TopLevelDeclarationsCountToo) {
  // The same nested ifs as nested_ifs, which fits kMaxSyntaxDepth - 1 at the top level. Wrapping
  // them in a system and a function costs two more levels.
  const std::size_t deepest = kMaxSyntaxDepth - 3;  // system, function and the leaf
  auto build = [](std::size_t n) {
    return "system S { f() { " + repeat("if c { ", n) + repeat("}", n) + "} }";
  };
  EXPECT_TRUE(parse_source(build(deepest)));
  EXPECT_EQ(dump_or_error(build(deepest + 1)), kTooDeep);
}

// ---- hostile inputs: a clean error or a clean parse, never a crash ----

struct HostileCase {
  const char* name;
  std::string (*build)();
  bool parses;
};

// The builders divide by their piece lengths: "counter = counter + 1\n" is 22 bytes, and
// "123456789," and "argument1," are 10 each. Each source is therefore about ten megabytes.
constexpr std::size_t kTenMegabytes = 10 * 1024 * 1024;
// Far past what a walk recursing per link survives (under AddressSanitizer a few thousand
// frames fill the stack), yet parsed in a fraction of a second there; the million-term
// programs run end to end in tests/chains/.
constexpr std::size_t kLongChain = 300000;

// Every nesting input is expected to fail with the nesting message, while every chain and flat
// ten-megabyte input must parse.
const HostileCase kHostileCases[] = {
    {"open_parentheses", [] { return repeat("(", 100000); }, false},
    {"long_addition_chain", [] { return "x = 1" + repeat("+1", kLongChain); }, true},
    {"million_assignments", [] { return repeat("x=", 1000000) + "1"; }, false},
    {"million_refs", [] { return repeat("ref ", 1000000) + "1"; }, false},
    {"long_call_chain", [] { return "f" + repeat("()", kLongChain); }, true},
    {"long_property_chain", [] { return "a" + repeat(".b", kLongChain); }, true},
    {"long_index_chain", [] { return "m" + repeat("[0]", kLongChain); }, true},
    {"long_method_chain", [] { return "a" + repeat(".m(1)", kLongChain); }, true},
    {"open_brackets", [] { return repeat("[", 1000000); }, false},
    {"nested_blocks", [] { return repeat("if c {", 200000); }, false},
    {"nested_closures", [] { return repeat("fn(){", 200000); }, false},
    {"ten_megabytes_of_statements",
     [] { return repeat("counter = counter + 1\n", kTenMegabytes / 22); }, true},
    {"ten_megabyte_string", [] { return "s = \"" + std::string(kTenMegabytes, 'a') + "\""; }, true},
    {"ten_megabyte_list", [] { return "l = [" + repeat("123456789,", kTenMegabytes / 10) + "1]"; },
     true},
    {"ten_megabyte_call", [] { return "f(" + repeat("argument1,", kTenMegabytes / 10) + "a)"; },
     true},
};

class ParserHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(ParserHostile, EndsCleanly) {
  // The inputs are built fresh for each run, so one case's ten-megabyte source is freed before the
  // next is made.
  auto parsed = parse_source(GetParam().build());
  if (GetParam().parses) {
    EXPECT_TRUE(parsed) << parsed.error();
  } else {
    ASSERT_FALSE(parsed);
    // ASSERT_FALSE guards the error() call. The exact comparison shows the depth limit, not end of
    // input, stopped inputs such as 100000 open parentheses.
    EXPECT_EQ("error: " + parsed.error(), kTooDeep);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, ParserHostile, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the deepest input of every form, parse and tree destruction included, on a thread
// whose stack we paint beforehand, and reports the most stack any of them used. The
// budget is a quarter of the 8 MB main-thread stack, so that the stages after the parser
// keep most of it for their own walks.
constexpr std::size_t kStackBudget = 2 * 1024 * 1024;
constexpr std::size_t kPaintedStack = 8 * 1024 * 1024;
constexpr unsigned char kPaint = 0xA5;

// A pthread start routine, reporting through the bool its argument points to. The && skips the
// remaining inputs after the first failure. Each Result dies at the end of its expression, so tree
// destruction also runs on this stack.
void* parse_deepest_inputs(void* ok) {
  bool all = true;
  for (const DepthCase& c : kDepthCases) all = all && parse_source(c.build(c.deepest)).ok();
  *static_cast<bool*>(ok) = all;
  return nullptr;
}

TEST(ParserStack, DeepestAcceptedInputFitsTheBudget) {
  void* memory = nullptr;
  // Page-aligned memory, as a stack handed to pthread_attr_setstack may require.
  ASSERT_EQ(posix_memalign(&memory, 4096, kPaintedStack), 0);
  // Owned by a unique_ptr with std::free, so the buffer is released even when a later ASSERT
  // returns early.
  std::unique_ptr<unsigned char, decltype(&std::free)> stack(static_cast<unsigned char*>(memory),
                                                             &std::free);
  // Every byte is painted before the thread starts. Any byte the thread writes to its stack then
  // no longer reads kPaint, short of writing that exact value.
  std::memset(stack.get(), kPaint, kPaintedStack);
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The thread runs on this very buffer, so the scan below reads the same bytes the parser used.
  ASSERT_EQ(pthread_attr_setstack(&attr, stack.get(), kPaintedStack), 0);
  bool ok = false;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, parse_deepest_inputs, &ok), 0);
  // Joining before reading ok or scanning ensures the thread has finished writing both.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_TRUE(ok);
  // The stack grows down: the first byte still painted from the bottom marks the most
  // that was ever in use.
  std::size_t untouched = 0;
  while (untouched < kPaintedStack && stack.get()[untouched] == kPaint) ++untouched;
  // Everything above the untouched bottom was reached at some point. For example, 7.5 MB still
  // painted means 0.5 MB used.
  std::size_t used = kPaintedStack - untouched;
  // Stored as a test property in the report. The cast to int cannot overflow, since used is at
  // most 8 MB.
  RecordProperty("stack_bytes_used", static_cast<int>(used));
  std::printf("deepest inputs used %zu KB of stack\n", used / 1024);
  EXPECT_LT(used, kStackBudget);
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// A node replaced by one of its own operands: the operand is taken out before what the
// node held is freed, and a long chain below it is freed link by link.
TEST(ParserChains, ReplacingANodeWithItsOwnOperand) {
  // With two links the tree is (+ (+ (* a c) b) b), and the outer node's right operand is b. With
  // 300000 links the freed left chain is very long.
  for (std::size_t links : {std::size_t{2}, std::size_t{300000}}) {
    auto parsed = parse_source("x = a * c" + repeat(" + b", links));
    ASSERT_TRUE(parsed) << parsed.error();
    auto& statement = std::get<ast::Expression>(parsed.value().statements[0].node);
    Expr& sum = *std::get<ast::Assignment>(statement.expr.node).value;
    // The node's own right operand is moved into the node. The operand must be taken out before
    // the old chain is freed, or the move would read freed memory.
    sum = std::move(*std::get<ast::Binary>(sum.node).right);
    EXPECT_EQ(ast::debug_dump(sum), "b");
  }
  auto parsed = parse_source("x = a * c + b");
  ASSERT_TRUE(parsed);
  auto& statement = std::get<ast::Expression>(parsed.value().statements[0].node);
  Expr& sum = *std::get<ast::Assignment>(statement.expr.node).value;
  // Here the left operand, (* a c), is moved up over the sum that contains it. This is the same
  // hazard from the other side.
  sum = std::move(*std::get<ast::Binary>(sum.node).left);
  EXPECT_EQ(ast::debug_dump(sum), "(* a c)");
}

}  // namespace
}  // namespace vantorel
