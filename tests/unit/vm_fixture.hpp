// What the interpreter's tests share: compiling a source text, hand-assembling a chunk,
// and a fixture that runs a program three ways (with the loop's fused forms, with plain
// instructions only, and with a collection at every allocation), all of which must
// agree. Used by vm_test.cpp and library_test.cpp.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "services/handlers.hpp"
#include "vm/vm.hpp"

namespace vantorel {
namespace test {

inline std::shared_ptr<const Chunk> compile_source(std::string_view src) {
  auto lexed = tokenize(src);
  if (!std::holds_alternative<std::vector<Token>>(lexed)) {
    ADD_FAILURE() << "lex error";
    return std::make_shared<const Chunk>();
  }
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  if (!parsed.ok()) {
    ADD_FAILURE() << "parse error: " << parsed.error();
    return std::make_shared<const Chunk>();
  }
  auto compiled = Compiler().compile(parsed.value());
  if (!compiled.ok()) {
    ADD_FAILURE() << "compile error: " << compiled.error();
    return std::make_shared<const Chunk>();
  }
  return std::make_shared<const Chunk>(std::move(compiled.value().chunk));
}

// A chunk written instruction by instruction.
struct Asm {
  Chunk chunk;
  std::uint32_t k(const Value& v) { return static_cast<std::uint32_t>(chunk.add_constant(v)); }
  std::uint32_t num(double d) { return k(Value::number(d)); }
  std::uint32_t str(std::string_view s) { return k(Value::string(s)); }
  Asm& op(Opcode o, std::uint32_t a = 0, std::uint32_t b = 0, std::uint32_t c = 0,
          std::uint32_t d = 0) {
    chunk.emit(Instr{o, a, b, c, d});
    return *this;
  }
  std::shared_ptr<const Chunk> done() { return std::make_shared<const Chunk>(chunk); }
};

enum class Mode { Fused, Plain, GcStress };

inline std::string mode_name(const testing::TestParamInfo<Mode>& info) {
  switch (info.param) {
    case Mode::Fused: return "Fused";
    case Mode::Plain: return "Plain";
    case Mode::GcStress: return "GcStress";
  }
  return "";
}

// A program, what it prints and the error that ends its run ("" when it halts).
struct ProgramCase {
  const char* name;
  const char* source;
  const char* output;
  const char* error;
};

class VmTest : public testing::TestWithParam<Mode> {
 protected:
  VM::DebugOptions options() const {
    VM::DebugOptions o;
    o.plain_dispatch = GetParam() == Mode::Plain;
    o.gc_stress = GetParam() == Mode::GcStress;
    return o;
  }

  // A VM for a chunk, classes registered by the pre-pass as the scheduler does it.
  std::unique_ptr<VM> make_vm(const std::shared_ptr<const Chunk>& chunk) {
    VM boot(chunk);
    Result<void> pre = boot.run_class_prelude();
    EXPECT_TRUE(pre.ok()) << pre.error();
    ClassDataSnapshot snap = boot.snapshot_class_data();
    auto vm = std::make_unique<VM>(chunk);
    vm->install_services(&service_table());
    vm->install_class_data(snap.classes, snap.field_names);
    vm->install_heap(std::move(snap.heap));
    vm->set_debug_options(options());
    vm->capture_output(&output);
    return vm;
  }

  // Runs a program: its output goes to `output`, a runtime error to `error`.
  void run(std::string_view src) {
    output.clear();
    error.clear();
    vm = make_vm(compile_source(src));
    Result<Value> r = vm->run_sync();
    if (!r.ok()) error = r.error();
  }

  // Runs a hand-assembled chunk from `start`; the result (or error) is kept.
  Result<Value> run_chunk(const std::shared_ptr<const Chunk>& chunk, std::uint64_t start = 0) {
    output.clear();
    vm = std::make_unique<VM>(chunk);
    vm->install_services(&service_table());
    vm->set_debug_options(options());
    vm->capture_output(&output);
    vm->set_ip(start);
    return vm->run_sync();
  }

  // Runs each program and compares what it printed and how it ended.
  void expect_programs(std::span<const ProgramCase> cases) {
    for (const ProgramCase& c : cases) {
      SCOPED_TRACE(c.name);
      run(c.source);
      EXPECT_EQ(output, c.output);
      EXPECT_EQ(error, c.error);
    }
  }

  std::string output;
  std::string error;
  std::unique_ptr<VM> vm;
};

}  // namespace test
}  // namespace vantorel
