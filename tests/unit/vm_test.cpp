// Interpreter tests: hand-assembled chunks for what a program cannot reach, compiled
// programs for the rest.
#include "vm.hpp"

#include <gtest/gtest.h>

#include "compiler.hpp"
#include "lexer.hpp"
#include "parser.hpp"

namespace vantorel {
namespace {

std::shared_ptr<const Chunk> compile_source(std::string_view src) {
  auto lexed = tokenize(src);
  EXPECT_TRUE(std::holds_alternative<std::vector<Token>>(lexed));
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
  auto compiled = Compiler().compile(parsed.value());
  EXPECT_TRUE(compiled.ok()) << (compiled.ok() ? "" : compiled.error());
  return std::make_shared<const Chunk>(std::move(compiled.value().chunk));
}

struct RunResult {
  std::string output;
  std::string error;  // empty when the run halted
};

RunResult run_source_text(std::string_view src) {
  auto chunk = compile_source(src);
  VM boot(chunk);
  RunResult out;
  if (auto r = boot.run_class_prelude(); !r.ok()) {
    out.error = r.error();
    return out;
  }
  ClassDataSnapshot snap = boot.snapshot_class_data();
  VM vm(chunk);
  vm.install_class_data(snap.classes, snap.field_names);
  vm.install_heap(std::move(snap.heap));
  vm.capture_output(&out.output);
  auto r = vm.run_sync();
  if (!r.ok()) out.error = r.error();
  return out;
}

TEST(VmPrograms, Smoke) {
  RunResult r = run_source_text(R"(
system Main {
  fib(n) {
    if n < 2 { return n }
    return fib(n - 1) + fib(n - 2)
  }
  launch() {
    transmit(fib(20))
    transmit("hi")
    transmit(0.1 + 0.2 == 0.3)
    transmit([1, "a", true])
  }
}
)");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.output, "6765\nhi\ntrue\n[Float(1.0), String(\"a\"), Boolean(true)]\n");
}

}  // namespace
}  // namespace vantorel
