// The canonical printer: each case gives a text and its canonical form, which must also
// print to itself (idempotence) and parse to the same tree as the input. Covers layout,
// parentheses from precedence, every comment position, blank lines, the text kept as
// written (numbers, chamber paths, permit resources), and chains too long to recurse on.
#include "front/printer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "front/ast.hpp"
#include "front/parser.hpp"

namespace vantorel {
namespace {

// Each table case runs through a helper that parses the text tolerantly, fails the test on any
// parse or lex error, and prints the parsed program together with its original source text. The
// parameterized test then checks the printed text against the expected form, checks that printing
// that form again changes nothing, and checks that both texts dump to the same tree. A separate
// test builds two very long expressions and requires them to come back byte for byte.
std::string format(const std::string& source) {
  TolerantParse parsed = parse_tolerant(source);
  EXPECT_TRUE(parsed.errors.empty() && parsed.lex_errors.empty()) << source;
  return print_program(parsed, source);
}

// The name becomes the test's suffix through the lambda in the instantiation below, so each name
// must be unique and use only letters, digits and underscores, as gtest requires.
struct PrintCase {
  const char* name;
  const char* source;
  const char* printed;
};

// Across the expected outputs, bodies indent by two spaces, the output always ends with a newline,
// runs of blank lines shrink to one, and empty blocks print as {}.
const PrintCase kPrintCases[] = {
    {"layout", "system S{launch(){x=1\nif x>0{transmit(x)}else{clip}}}",
     "system S {\n  launch() {\n    x = 1\n    if x > 0 {\n      transmit(x)\n    } else {\n"
     "      clip\n    }\n  }\n}\n"},
    {"parentheses_only_where_needed",
     "(a + b).c = (u = 1)\nx = ((a + b)) * c - (d - e) / (f * g)\ny = (a) + (b * c)\n"
     "z = ref (a + b)\nw = (ref a).b\nv = a - (b - c) == (d < e)\n",
     "(a + b).c = u = 1\nx = (a + b) * c - (d - e) / (f * g)\ny = a + b * c\nz = ref (a + b)\n"
     "w = (ref a).b\nv = a - (b - c) == d < e\n"},
    {"comments_and_blank_lines",
     "// head\n\n\nx = 1   // one\n// about y\ny = 2\n\n\n\nz = 3\n// tail\n",
     "// head\n\nx = 1 // one\n// about y\ny = 2\n\nz = 3\n// tail\n"},
    {"comments_at_a_block_end", "if a {\n  // nothing yet\n}\norbit b { }\n",
     "if a {\n  // nothing yet\n}\norbit b {}\n"},
    {"comment_inside_an_expression_goes_to_the_next_line", "x = [1, // one\n  2]\ny = 3",
     "x = [1, 2]\n// one\ny = 3\n"},
    {"statements_sharing_a_line", "a = 1 b = 2 // c", "a = 1\nb = 2 // c\n"},
    {"capsule_fields_keep_their_lines",
     "capsule P extends Q { x, y\n z // last\n m(a,b) { return a } }",
     "capsule P extends Q {\n  x, y\n  z // last\n  m(a, b) {\n    return a\n  }\n}\n"},
    {"text_kept_as_written",
     "chamber utils.strings as s\nchamber \"lib/x.plt\"\ndock net.http\n"
     "system S { permit fs.read(\"data/\") launch() { n = 007 + (1.50) if (Ready) { }\n"
     "match n { 1 => { } \"a\" => { }, _ => { } } } }",
     "chamber utils.strings as s\nchamber \"lib/x.plt\"\ndock net.http\nsystem S {\n"
     "  permit fs.read(\"data/\")\n  launch() {\n    n = 007 + 1.50\n    if (Ready) {}\n"
     "    match n {\n      1 => {}\n      \"a\" => {}\n      _ => {}\n    }\n  }\n}\n"},
    {"closures_and_other_forms",
     "f = fn(a) { return a * 2 }\nl.each(fn(x) { transmit(x) })\np = P { x: 1, y: [1, 2] }\n"
     "q = spawn w(1)\nsend q to p\nexplore { jettison } divert (e) { transmit(e) }\n"
     "m = Map {}\nr = super.m(self.k[0])",
     "f = fn(a) { return a * 2 }\nl.each(fn(x) { transmit(x) })\n"
     "p = P { x: 1, y: [1, 2] }\nq = spawn w(1)\nsend q to p\nexplore {\n  jettison\n}"
     " divert (e) {\n  transmit(e)\n}\nm = Map {}\nr = super.m(self.k[0])\n"},
    {"empty_and_comment_only", "\n\n// just this\n", "// just this\n"},
    {"one_line_bodies_only_for_closures_and_arms_that_fit",
     "f = fn(x) {\n  return x\n}\ng = fn(x) { a = x\n b = a }\nmatch v { 1 => { clip } }\n"
     "system S { h(x) { return x } }\n"
     "k = fn(x) { return \"a fairly long text that makes this line run past the width of one "
     "hundred columns\" }",
     "f = fn(x) { return x }\ng = fn(x) {\n  a = x\n  b = a\n}\nmatch v {\n  1 => { clip }\n}\n"
     "system S {\n  h(x) {\n    return x\n  }\n}\n"
     "k = fn(x) {\n  return \"a fairly long text that makes this line run past the width of one "
     "hundred columns\"\n}\n"},
    {"long_lists_break_one_item_per_line",
     "transmit(\"entries from {} to {} and more text to be long\".format(first_entry, last_entry, "
     "[alpha, beta], P { x: 1 }))\n"
     "short = [1, 2, 3]\n",
     "transmit(\n  \"entries from {} to {} and more text to be long\".format(\n    first_entry,\n"
     "    last_entry,\n    [alpha, beta],\n    P { x: 1 }\n  )\n)\nshort = [1, 2, 3]\n"},
};

class Printer : public ::testing::TestWithParam<PrintCase> {};

TEST_P(Printer, PrintsCanonicallyAndIdempotently) {
  const PrintCase& c = GetParam();
  std::string printed = format(c.source);
  EXPECT_EQ(printed, c.printed);
  // The printed form must be a fixed point: feeding it back must parse without errors, or format's
  // own check fails, and must print the same text.
  EXPECT_EQ(format(printed), printed);
  // The dumps catch meaning changes from dropped parentheses or moved comments. For example, "y =
  // (a) + (b * c)" and "y = a + b * c" must dump alike.
  EXPECT_EQ(ast::debug_dump(parse_tolerant(printed).program),
            ast::debug_dump(parse_tolerant(c.source).program));
}

// With this lambda, test names read like Cases/Printer.PrintsCanonicallyAndIdempotently/layout
// instead of an index.
INSTANTIATE_TEST_SUITE_P(Cases, Printer, ::testing::ValuesIn(kPrintCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A chain far beyond the nesting limit is printed in a loop.
TEST(PrinterChains, LongChainsPrintUnchanged) {
  std::string sum = "x = 1";
  std::string calls = "y = a";
  // The sum switches on i % 3, so i = 0 appends " * 2" and i = 1 and 2 append " + 1", mixing
  // precedence levels. The calls switch on i % 2, giving "y = a.m(1)[0].m(1)[0]…".
  for (int i = 0; i < 200000; ++i) {
    sum += i % 3 == 0 ? " * 2" : " + 1";
    calls += i % 2 == 0 ? ".m(1)" : "[0]";
  }
  // The input is already canonical, with single spaces, no parentheses and a final newline, so the
  // expected output is the input itself. Through format, the parser must also accept it without
  // errors.
  const std::string source = sum + "\n" + calls + "\n";
  EXPECT_TRUE(format(source) == source);  // not EXPECT_EQ: a failure would print megabytes
}

}  // namespace
}  // namespace vantorel
