// libFuzzer harness for the interpreter: every input that compiles and calls no service
// but `transmit` runs with limits (limited_run.hpp). Built twice: as runtime_fuzz, and as
// runtime_gc_fuzz (VRL_FUZZ_GC_STRESS), which collects at every allocation.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "limited_run.hpp"
#include "vm/vm.hpp"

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
  if (!compiled.ok() || !fuzz::only_transmits(compiled.value().chunk)) return 0;
  auto chunk = std::make_shared<const Chunk>(std::move(compiled.value().chunk));
  VM::DebugOptions options;
  options.gc_stress = kGcStress;
  // The fused forms of the loop on even-length inputs, the plain ones on odd, so both
  // are searched without a second harness.
  options.plain_dispatch = size % 2 == 1;
  options.step_budget = kStepBudget;
  options.heap_limit = kHeapLimit;
  options.output_limit = kOutputLimit;
  fuzz::run_limited(chunk, options);
  return 0;
}
