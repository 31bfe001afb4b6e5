// libFuzzer harness for the blob reader, which every compiled program runs on bytes
// nobody checked since they were written. Arbitrary bytes go through deserialize_blob;
// a blob that loads must write back and load again to the same bytes, and the class
// pre-pass (which parses the method tables) runs over its code. A blob whose code calls
// no service but `transmit` then runs as the runtime harness runs a program
// (limited_run.hpp): a blob that loads must never make the interpreter read outside its
// arrays, whatever its instructions say.
//
// Seeds: tests/fuzz/corpus/blob/ (the blobs of the program cases, minimised).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>

#include "limited_run.hpp"
#include "vm/serialize.hpp"
#include "vm/vm.hpp"

namespace {

// Small: a mutated jump turns many blobs into endless loops, and each should end fast.
constexpr std::uint64_t kStepBudget = 20000;
constexpr std::uint64_t kHeapLimit = 1 << 20;
constexpr std::uint64_t kOutputLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  Result<BlobProgram> loaded = deserialize_blob(std::span(data, size));
  if (!loaded) {
    if (loaded.error().empty()) std::abort();  // every refusal says why
    return 0;
  }
  BlobProgram& program = loaded.value();
  Result<Bytes> again =
      serialize_blob(program.chunk, program.function_addresses, program.function_arities);
  if (!again) std::abort();
  Result<BlobProgram> reloaded = deserialize_blob(again.value());
  if (!reloaded) std::abort();
  Result<Bytes> third =
      serialize_blob(reloaded->chunk, reloaded->function_addresses, reloaded->function_arities);
  if (!third || third.value() != again.value()) std::abort();

  VM boot(std::make_shared<const Chunk>(program.chunk));
  (void)boot.run_class_prelude();
  if (!fuzz::only_transmits(program.chunk)) return 0;
  VM::DebugOptions options;
  options.plain_dispatch = size % 2 == 1;
  options.step_budget = kStepBudget;
  options.heap_limit = kHeapLimit;
  options.output_limit = kOutputLimit;
  fuzz::run_limited(std::make_shared<const Chunk>(std::move(program.chunk)), options);
  return 0;
}
