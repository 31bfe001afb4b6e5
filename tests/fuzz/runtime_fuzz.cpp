// libFuzzer harness for the interpreter: every input that compiles runs on a VM set up as
// the actor runtime sets up an actor (class pre-pass, class data and heap installed), with
// limits on loop iterations and calls, on the live heap and on the captured output, so
// that a program that runs forever or grows without end is cut short instead of being
// reported as a hang. Built twice: as runtime_fuzz, and as runtime_gc_fuzz
// (VRL_FUZZ_GC_STRESS), which collects at every allocation.
//
// Programs that call a service other than `transmit` are skipped: files, network, time
// and threads act on this machine, and each has its own tests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "compiler.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "vm.hpp"

namespace {

#ifdef VRL_FUZZ_GC_STRESS
constexpr bool kGcStress = true;
#else
constexpr bool kGcStress = false;
#endif

// Enough for every loop in the seed programs to run for a while; small enough that an
// endless one ends within milliseconds. Collecting at every allocation costs the size of
// the heap per allocation, so that mode keeps the heap and the run shorter.
constexpr std::uint64_t kStepBudget = kGcStress ? 5000 : 20000;
constexpr std::uint64_t kHeapLimit = kGcStress ? 4096 : 1 << 20;
constexpr std::uint64_t kOutputLimit = 1 << 20;

bool only_transmits(const vantorel::Chunk& chunk) {
  for (const vantorel::Instr& in : chunk.code) {
    if (in.op == vantorel::Opcode::SystemInvoke &&
        in.a != static_cast<std::uint32_t>(vantorel::SysCall::Transmit)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  auto lexed = tokenize(source);
  if (!std::holds_alternative<std::vector<Token>>(lexed)) return 0;
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  Result<Program> parsed = parser.parse();
  if (!parsed.ok()) return 0;
  Result<CompiledProgram> compiled = Compiler().compile(parsed.value());
  if (!compiled.ok() || !only_transmits(compiled.value().chunk)) return 0;
  auto chunk = std::make_shared<const Chunk>(std::move(compiled.value().chunk));

  VM boot(chunk);
  if (!boot.run_class_prelude().ok()) return 0;
  ClassDataSnapshot classes = boot.snapshot_class_data();
  VM vm(chunk);
  vm.install_class_data(classes.classes, classes.field_names);
  vm.install_heap(std::move(classes.heap));
  VM::DebugOptions options;
  options.gc_stress = kGcStress;
  // The fused forms of the loop on even-length inputs, the plain ones on odd, so both
  // are searched without a second harness.
  options.plain_dispatch = size % 2 == 1;
  options.step_budget = kStepBudget;
  options.heap_limit = kHeapLimit;
  options.output_limit = kOutputLimit;
  vm.set_debug_options(options);
  std::string output;
  vm.capture_output(&output);
  // Without an actor runtime a `Receive` yields for good: that ends the run too.
  (void)vm.run_to_yield();
  return 0;
}
