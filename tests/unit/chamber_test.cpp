// Chamber resolution and merging, on real module trees written to a temporary directory:
// how import names are looked up, what the merge moves (and what it must leave alone),
// the merged tables, the order of modules and every error message with its real paths.
#include "front/chamber.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "driver/pipeline.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test's module tree, removed afterwards.
class ChamberTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vantorel-chamber-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Writes a file under the root, creating its directories; returns its canonical path.
  std::string write(const std::string& relative, const std::string& text) {
    fs::path path = root_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return fs::canonical(path).string();
  }
  std::string path_of(const std::string& relative) const { return (root_ / relative).string(); }

  Result<MergedChamber> resolve(const std::vector<std::string>& imports) {
    return ChamberResolver(root_).resolve_all(imports);
  }
  // The resolver's error for these imports ("" when it succeeds).
  std::string error_of(const std::vector<std::string>& imports) {
    auto merged = resolve(imports);
    return merged.ok() ? "" : merged.error();
  }

  fs::path root_;
};

CompiledModule compile_alone(const std::string& source) {
  auto compiled = compile_module(source);
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error());
  return compiled.ok() ? std::move(compiled).value() : CompiledModule{};
}

// ---- scanning and listing imports ----

TEST(ChamberImports, ScanOfModuleText) {
  struct Case {
    const char* source;
    std::vector<std::string> imports;
  };
  const Case cases[] = {
      // A dotted name is not followed inside a module: the first identifier is the import.
      {"chamber utils.text", {"utils"}},
      {R"(chamber "lib/io.plt" as io)", {"lib/io.plt"}},
      {R"(chamber "util.plt")", {"util.plt"}},
      // Every leading and trailing quote goes: the escaped quote too.
      {R"(chamber "\"")", {"\\"}},
      // The item after `chamber` is consumed whatever it is.
      {"chamber 5 chamber b", {"b"}},
      {"chamber chamber x", {}},
      {"chamber", {}},
      // Lexical errors are skipped, and a `chamber` token counts wherever it stands.
      {"# chamber $ a", {"a"}},
      {"system S { f() { chamber inner } }", {"inner"}},
      {"// chamber commented\nchamber a chamber a", {"a", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_chamber_imports_from_source(c.source), c.imports) << c.source;
  }
}

TEST(ChamberImports, TopLevelStatementsOfProgram) {
  auto tokens = std::get<std::vector<Token>>(
      tokenize(R"(chamber b chamber utils.text as t x = 1 chamber "./c.plt" chamber b)"));
  auto program = Parser(std::move(tokens)).parse();
  ASSERT_TRUE(program.ok());
  EXPECT_EQ(extract_imports(program.value()),
            (std::vector<std::string>{"b", "utils/text", "./c.plt", "b"}));
}

// ---- locating modules ----

TEST_F(ChamberTree, LocateCandidates) {
  std::string util = write("util.plt", "");
  std::string text = write("utils/text.plt", "");
  std::string io_plt = write("lib/io.plt", "");
  write("lib/io.txt", "");
  std::string other = write("lib/other.txt", "");
  std::string bare = write("bare", "");
  write("lib.plt", "");
  ChamberResolver resolver(root_);
  struct Case {
    std::string name;
    std::string expected;  // a canonical path, or the error message
  };
  const Case cases[] = {
      {"util", util},
      {"utils.text", text},
      {"utils/text", text},
      {"./util.plt", util},
      // Without a slash the point is a separator: util.plt means util/plt.
      {"util.plt", "chamber: module 'util.plt' not found (searched in '" + root_.string() + "')"},
      // With a slash another extension is replaced first, then taken as written.
      {"lib/io.txt", io_plt},
      {"lib/other.txt", other},
      {"bare", bare},
      // A trailing slash names the directory itself, not lib.plt beside it; so does the
      // empty name (the base directory, not a module file beside it).
      {"lib/", path_of("lib")},
      {"", root_.string()},
      {path_of("util"), util},
      {path_of("lib/../util"), util},
      {"nothing", "chamber: module 'nothing' not found (searched in '" + root_.string() + "')"},
      // The system would see only "util" before the NUL byte; no file has this name.
      {std::string("util\0x", 6), "chamber: module '" + std::string("util\0x", 6) +
                                      "' not found (searched in '" + root_.string() + "')"},
  };
  for (const Case& c : cases) {
    auto located = resolver.locate(c.name);
    EXPECT_EQ(located.ok() ? located.value().string() : located.error(), c.expected) << c.name;
  }
}

TEST_F(ChamberTree, LocateFollowsSymbolicLinks) {
  std::string real = write("real/util.plt", "");
  fs::create_directory_symlink(root_ / "real", root_ / "alias");
  auto located = ChamberResolver(root_).locate("alias/util");
  ASSERT_TRUE(located.ok()) << located.error();
  EXPECT_EQ(located.value().string(), real);
}

// ---- the merge ----

const char* const kFirst = R"(
system First {
  area(w) { return w * 2 }
  only_first() { return 1 }
}
)";

// `helper` sits at address 1 of this module on its own (after the system's Jump), and the
// literal 1 in `run` equals that address: only the address constant may move.
const char* const kSecond = R"(
system Second {
  helper() { return 1 }
  run() { x = 1 return helper() }
  area(w, h) { return w * h }
}
capsule Box {
  size
  grow(n) { return n }
  shrink() { return 0 }
}
)";

TEST_F(ChamberTree, MergeShiftsOnlyWhatNamesCode) {
  write("first.plt", kFirst);
  write("second.plt", kSecond);
  CompiledModule first = compile_alone(kFirst);
  CompiledModule second = compile_alone(kSecond);
  ASSERT_EQ(second.function_addresses.at("helper"), 1u);

  auto result = resolve({"first", "second"});
  ASSERT_TRUE(result.ok()) << result.error();
  const MergedChamber& merged = result.value();
  const std::uint32_t C = static_cast<std::uint32_t>(first.chunk.constants.size());
  const std::uint32_t A = static_cast<std::uint32_t>(first.chunk.code.size());
  ASSERT_EQ(merged.chunk.code.size(), A + second.chunk.code.size());
  ASSERT_EQ(merged.chunk.constants.size(), C + second.chunk.constants.size());

  // The first module is copied unchanged.
  for (std::size_t i = 0; i < A; ++i) EXPECT_EQ(merged.chunk.code[i], first.chunk.code[i]);
  // The second one's operands move by the first one's sizes.
  for (std::size_t i = 0; i < second.chunk.code.size(); ++i) {
    EXPECT_EQ(merged.chunk.code[A + i], remap_opcode(second.chunk.code[i], C, A)) << i;
  }

  // Its constants are copied unchanged, except the function addresses (which move by A)
  // and the method table (whose addresses move by A).
  std::set<std::uint32_t> address_constants(second.function_address_constants.begin(),
                                            second.function_address_constants.end());
  ASSERT_FALSE(address_constants.empty());
  bool literal_equal_to_an_address = false;
  for (std::uint32_t i = 0; i < second.chunk.constants.size(); ++i) {
    const Value& before = second.chunk.constants[i];
    const Value& after = merged.chunk.constants[C + i];
    if (address_constants.count(i) != 0) {
      ASSERT_TRUE(after.is_float());
      EXPECT_EQ(after.as_float(), before.as_float() + A) << i;
    } else if (before.is_string() && before.as_string().find(':') != std::string_view::npos) {
      EXPECT_EQ(after.as_string(), shift_method_table(before.as_string(), A));
    } else {
      EXPECT_TRUE(structurally_equal(before, after)) << i;
      literal_equal_to_an_address |= before.is_float() && before.as_float() == 1.0;
    }
  }
  EXPECT_TRUE(literal_equal_to_an_address);

  // The call inside the module still reaches its own helper.
  std::set<double> moved_addresses;
  for (std::uint32_t i : address_constants) {
    moved_addresses.insert(merged.chunk.constants[C + i].as_float());
  }
  EXPECT_EQ(moved_addresses.count(static_cast<double>(merged.function_addresses.at("helper"))), 1u);

  // The merged record of address constants names the same constants, in the merged pool.
  std::vector<std::uint32_t> expected_record = first.function_address_constants;
  for (std::uint32_t i : second.function_address_constants) expected_record.push_back(C + i);
  EXPECT_EQ(merged.function_address_constants, expected_record);
}

TEST_F(ChamberTree, TablesHavePlainAndQualifiedNamesAndTheLaterModuleWins) {
  write("first.plt", kFirst);
  write("second.plt", kSecond);
  CompiledModule first = compile_alone(kFirst);
  CompiledModule second = compile_alone(kSecond);
  const std::size_t A = first.chunk.code.size();

  auto result = resolve({"first", "second"});
  ASSERT_TRUE(result.ok()) << result.error();
  const MergedChamber& merged = result.value();
  const auto& addresses = merged.function_addresses;
  const auto& arities = merged.function_arities;

  EXPECT_EQ(addresses.at("only_first"), first.function_addresses.at("only_first"));
  EXPECT_EQ(addresses.at("first.only_first"), first.function_addresses.at("only_first"));
  EXPECT_EQ(addresses.at("second.helper"), second.function_addresses.at("helper") + A);
  // Both define area: the plain name is the later module's, each qualified name its own.
  EXPECT_EQ(addresses.at("area"), second.function_addresses.at("area") + A);
  EXPECT_EQ(arities.at("area"), 2u);
  EXPECT_EQ(addresses.at("first.area"), first.function_addresses.at("area"));
  EXPECT_EQ(arities.at("first.area"), 1u);
  EXPECT_EQ(addresses.at("second.area"), addresses.at("area"));
  // Methods are not functions.
  EXPECT_EQ(addresses.count("grow"), 0u);
  EXPECT_EQ(addresses.size(),
            2 * (first.function_addresses.size() + second.function_addresses.size()) - 1);

  EXPECT_EQ(merged.exports.at("first"), (std::vector<std::string>{"area", "only_first"}));
  EXPECT_EQ(merged.exports.at("second"), (std::vector<std::string>{"area", "helper", "run"}));
}

TEST_F(ChamberTree, NoImportsGiveAnEmptyResult) {
  auto merged = resolve({});
  ASSERT_TRUE(merged.ok());
  EXPECT_TRUE(merged.value().is_empty());
  EXPECT_TRUE(merged.value().function_address_constants.empty());
}

// Nested imports are merged before their importer (depth-first post-order), and a module
// reached twice is merged once.
TEST_F(ChamberTree, OrderIsPostOrderAndEachModuleMergesOnce) {
  write("top.plt", "chamber left chamber right\nsystem T { t() { return 0 } }");
  write("left.plt", "chamber shared\nsystem L { l() { return 0 } }");
  write("right.plt", "chamber shared chamber left\nsystem R { r() { return 0 } }");
  write("shared.plt", "system S { s() { return 0 } }");
  auto result = resolve({"top", "shared", "top"});
  ASSERT_TRUE(result.ok()) << result.error();
  const MergedChamber& merged = result.value();
  const auto& at = merged.function_addresses;
  EXPECT_LT(at.at("s"), at.at("l"));
  EXPECT_LT(at.at("l"), at.at("r"));
  EXPECT_LT(at.at("r"), at.at("t"));
  EXPECT_EQ(at.at("s"), 1u);  // the first module merged starts at address 0

  std::size_t separate = 0;
  for (const char* name : {"top", "left", "right", "shared"}) {
    std::ifstream in(root_ / (std::string(name) + ".plt"));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    separate += compile_alone(text).chunk.code.size();
  }
  EXPECT_EQ(merged.chunk.code.size(), separate);
}

// A nested import is looked up beside its importer; the next top-level import is looked
// up in the resolver's base directory again.
TEST_F(ChamberTree, NestedImportsAreRelativeToTheImporter) {
  write("pkg/outer.plt", "chamber inner\nsystem O { outer() { return 0 } }");
  write("pkg/inner.plt", "system I { nested_inner() { return 0 } }");
  write("inner.plt", "system I { top_inner() { return 0 } }");
  auto result = resolve({"pkg/outer", "inner"});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto& at = result.value().function_addresses;
  EXPECT_EQ(at.count("nested_inner"), 1u);
  EXPECT_EQ(at.count("top_inner"), 1u);
  EXPECT_LT(at.at("nested_inner"), at.at("outer"));
  EXPECT_LT(at.at("outer"), at.at("top_inner"));
}

// `chamber utils.text` names utils/text in the main program but the module utils inside
// a module.
TEST_F(ChamberTree, DottedImportInProgramVersusModule) {
  write("utils.plt", "system U { from_utils() { return 0 } }");
  write("utils/text.plt", "system T { from_text() { return 0 } }");
  write("user.plt", "chamber utils.text\nsystem M { user() { return 0 } }");

  auto tokens = std::get<std::vector<Token>>(tokenize("chamber utils.text"));
  auto program = Parser(std::move(tokens)).parse();
  ASSERT_TRUE(program.ok());
  auto from_program = resolve(extract_imports(program.value()));
  ASSERT_TRUE(from_program.ok()) << from_program.error();
  EXPECT_EQ(from_program.value().function_addresses.count("from_text"), 1u);
  EXPECT_EQ(from_program.value().function_addresses.count("from_utils"), 0u);
  EXPECT_EQ(from_program.value().function_addresses.count("text.from_text"), 1u);

  auto from_module = resolve({"user"});
  ASSERT_TRUE(from_module.ok()) << from_module.error();
  EXPECT_EQ(from_module.value().function_addresses.count("from_utils"), 1u);
  EXPECT_EQ(from_module.value().function_addresses.count("from_text"), 0u);
}

TEST_F(ChamberTree, StringLiteralImportsWithAndWithoutSlash) {
  write("util.plt", "system U { from_util() { return 0 } }");
  write("user.plt", "chamber \"./util.plt\"\nsystem M { m() { return 0 } }");
  write("broken.plt", "chamber \"util.plt\"\nsystem M { m() { return 0 } }");
  auto ok = resolve({"user", "util", "./util.plt"});
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().function_addresses.count("util.from_util"), 1u);
  // Three spellings of one file: merged once.
  EXPECT_EQ(ok.value().chunk.code.size(),
            compile_alone("system U { from_util() { return 0 } }").chunk.code.size() +
                compile_alone("system M { m() { return 0 } }").chunk.code.size());
  EXPECT_EQ(error_of({"broken"}),
            "chamber: module 'util.plt' not found (searched in '" + root_.string() + "')");
}

// Import chains are walked without native recursion: a chain far longer than any stack
// of recursive calls could hold resolves, and its length shows in a circular import.
TEST_F(ChamberTree, LongImportChain) {
  constexpr int kLength = 3000;
  for (int i = 0; i < kLength; ++i) {
    std::string next = i + 1 < kLength ? "chamber m" + std::to_string(i + 1) + "\n" : "";
    write("m" + std::to_string(i) + ".plt",
          next + "system S { f" + std::to_string(i) + "() { return 0 } }");
  }
  auto result = resolve({"m0"});
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_LT(result.value().function_addresses.at("f2999"),
            result.value().function_addresses.at("f0"));

  write("m2999.plt", "chamber m0");
  std::string error = error_of({"m0"});
  EXPECT_EQ(error.rfind("Circular chamber import detected: '" + path_of("m0.plt") + "'", 0), 0u);
  EXPECT_NE(error.find(path_of("m2998.plt") + " \u2192 " + path_of("m2999.plt")),
            std::string::npos);
}

// ---- errors ----

TEST_F(ChamberTree, ErrorMessages) {
  std::string self = write("ouroboros.plt", "chamber ouroboros");
  std::string a = write("a.plt", "chamber b\nsystem A { }");
  std::string b = write("b.plt", "chamber a");
  std::string syntax = write("syntax.plt", "system {");
  std::string lexical = write("lexical.plt", "x = 1 # y");
  std::string clip = write("clip.plt", "clip");
  std::string breach = write("breach.plt", "x = fs.airlock(\"secret.txt\")");
  std::string utf8 = write("latin1.plt", "x = \"\xE9\"");
  write("deep/mid.plt", "chamber gone");
  write("dir/placeholder", "");
  const std::string arrow = " \u2192 ";
  struct Case {
    std::string import;
    std::string expected;
  };
  const Case cases[] = {
      {"ouroboros", "Circular chamber import detected: '" + self +
                        "' is already being loaded.\n  Chain: " + self},
      {"a", "Circular chamber import detected: '" + a +
                "' is already being loaded.\n  Chain: " + a + arrow + b},
      {"syntax", "chamber '" + syntax + "': Parse error: Expected system name."},
      {"lexical", "chamber '" + lexical + "': Lex error: unrecognized token \"#\""},
      {"clip", "chamber '" + clip + "': Compile error: 'clip' used outside of an orbit loop."},
      {"breach", "chamber '" + breach +
                     "': Analyze error: Security Breach: No permit for 'secret.txt' (requires "
                     "fs.read)."},
      {"latin1", "chamber: cannot read '" + utf8 + "': stream did not contain valid UTF-8"},
      {"dir", "chamber: cannot read '" + path_of("dir") + "': Is a directory (os error 21)"},
      // A failure deep in the chain is reported as it is, with the base directory in
      // force there.
      {"deep/mid", "chamber: module 'gone' not found (searched in '" + path_of("deep") + "')"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of({c.import}), c.expected) << c.import;
}

TEST_F(ChamberTree, UnreadableModule) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  std::string locked = write("locked.plt", "");
  ::chmod(locked.c_str(), 0);
  EXPECT_EQ(error_of({"locked"}),
            "chamber: cannot read '" + locked + "': Permission denied (os error 13)");
}

// Permits do not cross the module boundary in either direction.
TEST_F(ChamberTree, PermitsStayInsideTheirModule) {
  write("reader.plt", "system R { permit fs.read(\"\") r() { return fs.airlock(\"a\") } }");
  std::string needy = write("needy.plt", "system N { n() { return fs.airlock(\"a\") } }");
  EXPECT_EQ(error_of({"reader"}), "");
  EXPECT_EQ(error_of({"reader", "needy"}),
            "chamber '" + needy +
                "': Analyze error: Security Breach: No permit for 'a' (requires fs.read).");
}

// ---- through the launch pipeline ----

// The pipeline resolves top-level imports against the current directory, and a chamber
// error comes before the main program's own permit refusal.
TEST_F(ChamberTree, PipelineReportsChamberErrorsFirst) {
  write("sub/util.plt", "system U { }");
  fs::path previous = fs::current_path();
  fs::current_path(root_);
  RunOutcome missing = run_source("chamber util\nx = fs.airlock(\"secret\")");
  RunOutcome refused = run_source("chamber sub.util\nx = fs.airlock(\"secret\")");
  fs::current_path(previous);

  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.error.launch_line(),
            "[X] Code gen failed: chamber: module 'util' not found (searched in '" +
                root_.string() + "')");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.launch_line(),
            "[X] Security analysis failed: Security Breach: No permit for 'secret' (requires "
            "fs.read).");
}

}  // namespace
}  // namespace vantorel
