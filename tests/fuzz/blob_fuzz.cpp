// libFuzzer harness for the blob reader, which every compiled program runs on bytes
// nobody checked since they were written. Arbitrary bytes go through deserialize_blob;
// a blob that loads must write back and load again to the same bytes, and the class
// pre-pass (which parses the method tables) runs over its code. Nothing here runs the
// program's instructions: they could name services that touch this machine.
//
// Seeds: tests/fuzz/corpus/blob/ (the blobs of the program cases, minimised).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "serialize.hpp"
#include "vm.hpp"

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

  VM vm(std::move(program.chunk));
  (void)vm.run_class_prelude();
  return 0;
}
