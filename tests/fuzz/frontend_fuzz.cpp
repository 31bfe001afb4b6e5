// libFuzzer harness for the front end: arbitrary bytes as a program text through the
// lexer, the parser, chamber resolution, the permit analyzer and the compiler, as
// `launch` runs them before anything executes. Nothing here runs the program.
//
// Imports resolve against a small tree of modules written once into a temporary
// directory, so that chamber loading, nesting and cycles are reachable. Import names that
// could leave that tree (a slash, "..", an absolute path) are dropped: following them
// would read whatever the fuzzer names on this machine, devices included.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/analyzer.hpp"
#include "front/chamber.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace fs = std::filesystem;

namespace {

struct ModuleFile {
  const char* path;
  const char* text;
};

// Modules that call each other, import nested modules, import themselves in a cycle and
// fail in each stage, so every outcome of resolution has a target.
const ModuleFile kModules[] = {
    {"geometry.plt", "system Geometry { square(x) { return x * x } twice(x) { return x + x } }"},
    {"shapes.plt", "chamber geometry\ncapsule Shape { w, h area() { return self.w * self.h } }"},
    {"cycle_a.plt", "chamber cycle_b\nsystem A { a() { return 1 } }"},
    {"cycle_b.plt", "chamber cycle_a\nsystem B { b() { return 2 } }"},
    {"pkg/inner.plt", "system Inner { inner(a, b) { return a - b } }"},
    {"pkg/outer.plt", "chamber inner\nsystem Outer { outer() { return inner(2, 1) } }"},
    {"bad_lex.plt", "system Bad { f() { return \"unterminated } }"},
    {"bad_parse.plt", "system Bad { f( { } }"},
    {"needs_permit.plt", "fs.read(\"/etc/hostname\")"},
    {"top_level.plt", "counter = 3\norbit counter > 0 { counter = counter - 1 }"},
};

const fs::path& module_tree() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / ("vantorel-fuzz-" + std::to_string(getpid()));
    for (const ModuleFile& m : kModules) {
      fs::path file = dir / m.path;
      fs::create_directories(file.parent_path());
      std::ofstream(file) << m.text;
    }
    // The directory goes away with the process; the tree is tiny and rebuilt per run.
    static const fs::path to_remove = dir;
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(to_remove, ignored);
    });
    return dir;
  }();
  return root;
}

bool stays_in_tree(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.find('/') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  // Modules are found by scanning their text as well: the same scan must hold on any input.
  (void)collect_chamber_imports_from_source(source);

  auto lexed = tokenize(source);
  if (!std::holds_alternative<std::vector<Token>>(lexed)) return 0;
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  Result<Program> parsed = parser.parse();
  if (!parsed.ok()) return 0;
  const Program& program = parsed.value();

  std::vector<std::string> imports = extract_imports(program);
  std::erase_if(imports, [](const std::string& name) { return !stays_in_tree(name); });
  Result<MergedChamber> merged = ChamberResolver(module_tree()).resolve_all(imports);
  if (!merged.ok()) return 0;

  // `launch` stops at a refusal; the compiler still sees the program, it must cope anyway.
  (void)SemanticAnalyzer().analyze(program);
  (void)Compiler().with_prelude(std::move(merged).value()).compile(program);
  return 0;
}
