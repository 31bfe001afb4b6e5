// Permit analyzer: the grant order (within a system, across systems, top level), the
// prefix rule and which calls are checked at all. Programs are parsed from source so the
// cases read like the programs users write.
#include "front/analyzer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace vantorel {
namespace {

// Lexes and parses one source; a failure at either step is recorded as a test failure with the
// source, and a default-constructed Program is returned so the caller can still run.
Program parse_source(const std::string& source) {
  auto lexed = tokenize(source);
  EXPECT_TRUE(std::holds_alternative<std::vector<Token>>(lexed)) << source;
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  // The error text is read only when parsing failed, so the message is empty on success.
  EXPECT_TRUE(parsed.ok()) << source << "\n" << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? std::move(parsed).value() : Program{};
}

// "" = accepted; otherwise the refusal message.
std::string analyze(const std::string& source) {
  // Case sources must parse cleanly; the analyzer then sees the whole program, systems and
  // top-level statements alike.
  Program program = parse_source(source);
  SemanticAnalyzer analyzer;
  auto result = analyzer.analyze(program);
  // The empty string stands for acceptance, so an expected value of "" in a case means the program
  // passes the permit check.
  return result.ok() ? "" : result.error();
}

// Builds the exact refusal text: the resource is the string literal as written in the call, the
// capability is the permit it needed. For example breach("a", "fs.read") gives "Security Breach:
// No permit for 'a' (requires fs.read).".
std::string breach(const std::string& resource, const std::string& capability) {
  return "Security Breach: No permit for '" + resource + "' (requires " + capability + ").";
}

// One table row: the name becomes the gtest parameter suffix, so each must be unique and made of
// letters, digits or underscores.
struct Case {
  const char* name;
  const char* source;
  std::string expected;
};

class AnalyzerCases : public ::testing::TestWithParam<Case> {};

// Compares the full refusal message, so a case checks both that the program is refused and which
// call and capability come first.
TEST_P(AnalyzerCases, Verdict) {
  const Case& c = GetParam();
  EXPECT_EQ(analyze(c.source), c.expected) << c.source;
}

// Prefix matching is plain string comparison, with no path handling: "data" covers "database.txt",
// "./data/a" is not under "data/", and case matters. A permit counts anywhere in its own system,
// in later systems and in later top-level statements, but never for code that comes before it in
// an earlier system or statement.
const Case kCases[] = {
    {"PrefixCovers",
     R"(system S { permit fs.read("logs/") launch() { x = fs.airlock("logs/today.txt") } })", ""},
    {"OutsidePrefix",
     R"(system S { permit fs.read("logs/") launch() { x = fs.airlock("secrets.txt") } })",
     breach("secrets.txt", "fs.read")},
    {"WriteNeedsWriteNotRead",
     R"(system S { permit fs.read("data/") launch() { fs.write("data/a.txt", "x") } })",
     breach("data/a.txt", "fs.write")},
    {"DeleteNeedsWrite",
     R"(system S { permit fs.write("data/") launch() { fs.delete("data/a.txt") } })", ""},
    {"ExistsNeedsRead", R"(system S { launch() { fs.exists("a.txt") } })",
     breach("a.txt", "fs.read")},
    {"VariablePathUnchecked", R"(system S { launch() { p = "secret" x = fs.airlock(p) } })", ""},
    {"ConcatenationUnchecked", R"(system S { launch() { x = fs.airlock("se" + "cret") } })", ""},
    {"NoArgumentUnchecked", R"(system S { launch() { x = fs.airlock() } })", ""},
    {"SleepNumberNeedsNothing", R"(system S { launch() { time.sleep(10) } })", ""},
    {"SleepStringLiteralChecked", R"(system S { launch() { time.sleep("10") } })",
     breach("10", "time.sleep")},
    {"TimeAndProcNeverChecked",
     R"(system S { launch() { time.now("x") time.format("x") proc.thread("x") } })", ""},
    {"OtherModuleNeverChecked", R"(system S { launch() { disk.write("x") } })", ""},
    {"UnknownMethodNeverChecked", R"(system S { launch() { fs.read("x") } })", ""},
    // Keywords after a dot are names: net.send and a permit of net.transmit.
    {"NetKeywordMethodChecked", R"(system S { launch() { net.send("h", "x") } })",
     breach("h", "net.transmit")},
    {"NetSchemePermitCoversScheme",
     R"(system S { permit net.transmit("http://") launch() { net.fetch("http://a.test/x") } })",
     ""},
    {"NetSchemePermitOtherScheme",
     R"(system S { permit net.transmit("http://") launch() { net.fetch("https://a.test/") } })",
     breach("https://a.test/", "net.transmit")},
    {"PermitAfterFunctionCovers",
     R"(system S { launch() { x = fs.airlock("d/a") } permit fs.read("d/") })", ""},
    {"LaterSystemDoesNotCoverEarlier",
     R"(system A { launch() { x = fs.airlock("d/a") } }
        system B { permit fs.read("d/") })",
     breach("d/a", "fs.read")},
    {"EarlierSystemCoversLater",
     R"(system A { permit fs.read("d/") }
        system B { launch() { x = fs.airlock("d/a") } })",
     ""},
    {"TopLevelAfterSystemCovered",
     R"(system A { permit fs.read("d/") }
        x = fs.airlock("d/a"))",
     ""},
    {"TopLevelBeforeSystemRefused",
     R"(x = fs.airlock("d/a")
        system A { permit fs.read("d/") })",
     breach("d/a", "fs.read")},
    {"CapabilityNoRuleUsesGrantsNothing",
     R"(system S { permit fs.airlock("") launch() { x = fs.airlock("a") } })",
     breach("a", "fs.read")},
    {"LocalNamedFsStillChecked", R"(system S { launch() { fs = 5 fs.write("out.txt", "x") } })",
     breach("out.txt", "fs.write")},
    {"ObjectNotABareNameUnchecked", R"(system S { launch() { a.fs.write("out.txt", "x") } })", ""},
    {"SlashlessPrefixCoversSiblings",
     R"(system S { permit fs.read("data") launch() { x = fs.airlock("database.txt") } })", ""},
    {"NoNormalisation",
     R"(system S { permit fs.read("data/") launch() { x = fs.airlock("./data/a") } })",
     breach("./data/a", "fs.read")},
    {"PrefixIsCaseSensitive",
     R"(system S { permit fs.read("data/") launch() { x = fs.airlock("DATA/a") } })",
     breach("DATA/a", "fs.read")},
    {"EmptyPrefixCoversAll",
     R"(system S { permit fs.read("") launch() { x = fs.airlock("/etc/passwd") } })", ""},
    // The literal is compared exactly as written: escapes are not translated anywhere.
    {"EscapesComparedAsWritten",
     R"(system S { permit fs.read("a\\") launch() { x = fs.airlock("a\\b") } })", ""},
    {"FirstRefusalWins", R"(system S { launch() { fs.write("one", "x") fs.delete("two") } })",
     breach("one", "fs.write")},
    // Named actors: sending and requesting need cluster.send, registering cluster.register,
    // answering nothing; each permit covers its own capability only.
    {"ClusterSendPermitted",
     R"(system S { permit cluster.send("orders") launch() { cluster.send("orders", 1) } })", ""},
    {"ClusterSendOtherName",
     R"(system S { permit cluster.send("orders") launch() { cluster.send("jobs", 1) } })",
     breach("jobs", "cluster.send")},
    {"ClusterRequestNeedsSend",
     R"(system S { permit cluster.register("orders")
                   launch() { x = cluster.request("orders", 1, 2) } })",
     breach("orders", "cluster.send")},
    {"ClusterRegisterNeedsRegister",
     R"(system S { permit cluster.send("orders") launch() { cluster.register("orders") } })",
     breach("orders", "cluster.register")},
    {"ClusterReplyNeedsNothing", R"(system S { launch() { cluster.reply("answer") } })", ""},
    {"ClusterComputedNameUnchecked", R"(system S { launch() { n = "orders" cluster.send(n, 1) } })",
     ""},
};

// The lambda turns each Case name into the test name, e.g.
// Permits/AnalyzerCases.Verdict/PrefixCovers.
INSTANTIATE_TEST_SUITE_P(Permits, AnalyzerCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every place a call can stand is walked: a breach hidden in each construct is found.
TEST(AnalyzerWalk, ReachesEveryConstruct) {
  // The one call every wrapper hides; its literal "w" is the resource the refusal must name.
  const char* call = "fs.write(\"w\", 1)";
  // Each wrapper marks exactly one place with %, covering statement bodies, conditions, operands,
  // indices, fields, closures, struct fields and call arguments.
  const std::string wrappers[] = {
      "if true { % }",
      "if true { } else { % }",
      "orbit true { % }",
      "explore { % } divert (e) { }",
      "explore { } divert (e) { % }",
      "match 1 { _ => { % } }",
      "match % { _ => { } }",
      "return %",
      "jettison %",
      "spawn f(%)",
      "send % to 1",
      "send 1 to %",
      "x = %",
      "x = 1 + %",
      "x = [1, %]",
      "x = [1][%]",
      "x = %.y",
      "p.q = %",
      "x = ref %",
      "x = fn() { % }",
      "x = P { a: % }",
      "transmit(%)",
      "transmit(1)(%)",
  };
  for (const std::string& wrapper : wrappers) {
    std::string body = wrapper;
    // Only the first % is replaced; a wrapper with a second % would leave it in the source and
    // fail to parse.
    body.replace(body.find('%'), 1, call);
    // The wrapped body sits in a system with no permit, so the hidden fs.write must be found and
    // refused.
    std::string in_system = "system S { f() { " + body + " } }";
    EXPECT_EQ(analyze(in_system), breach("w", "fs.write")) << in_system;
  }
  // Capsule method bodies, and arguments to super calls inside them, are walked too, though no
  // system holds them.
  EXPECT_EQ(analyze(std::string("capsule P { m() { ") + call + " } }"), breach("w", "fs.write"));
  EXPECT_EQ(analyze(std::string("capsule P { m() { super.m(") + call + ") } }"),
            breach("w", "fs.write"));
}

// Exercises the permit store directly, without parsing.
TEST(SecurityContext, GrantsAccumulateAndUnknownCapabilityDenies) {
  SecurityContext context;
  // A fresh context grants nothing, not even for the empty resource.
  EXPECT_FALSE(context.is_authorized("fs.read", ""));
  context.grant("fs.read", "a/");
  // Granting the same prefix twice has no visible effect; a second prefix adds to the first rather
  // than replacing it.
  context.grant("fs.read", "a/");
  context.grant("fs.read", "b/");
  EXPECT_TRUE(context.is_authorized("fs.read", "b/x"));
  // A resource equal to the prefix is covered: "a/" starts with "a/".
  EXPECT_TRUE(context.is_authorized("fs.read", "a/"));
  // "a" is shorter than the granted "a/", so no prefix matches it.
  EXPECT_FALSE(context.is_authorized("fs.read", "a"));
  // Grants are kept per capability: an fs.read prefix says nothing about fs.write.
  EXPECT_FALSE(context.is_authorized("fs.write", "a/x"));
}

}  // namespace
}  // namespace vantorel
