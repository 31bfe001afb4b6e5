// The compiler: turns a parsed program into one Chunk plus the function-address and
// function-arity tables the runtime needs. It walks the syntax tree once, emitting code
// into a stack of function contexts; each finished body is appended to the code around
// it with its operands shifted (see append_chunk in chunk.hpp).
//
// Covered by tests/unit/compiler_test.cpp (layout of emitted code) and the end-to-end
// error cases in tests/programs/compiler/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "front/ast.hpp"
#include "support/result.hpp"
#include "support/source_map.hpp"
#include "vm/chunk.hpp"

namespace vantorel {

// The merged code and tables of every imported chamber module, in merge order. The
// chamber resolver builds it; the main program's compiler installs it as its prelude.
struct MergedChamber {
  Chunk chunk;
  // Every function of every module, under its plain and its "{module}.{function}" name.
  FunctionTable function_addresses;
  FunctionTable function_arities;
  // Module name -> the plain names of the functions it defines. Kept for tooling; no stage
  // reads it.
  std::unordered_map<std::string, std::vector<std::string>> exports;
  // Indices of the constants of `chunk` that hold function addresses (see
  // CompiledProgram::function_address_constants).
  std::vector<std::uint32_t> function_address_constants;

  bool is_empty() const { return chunk.code.empty() && function_addresses.empty(); }
};

// What `Compiler::compile` produces.
struct CompiledProgram {
  Chunk chunk;
  FunctionTable function_addresses;
  FunctionTable function_arities;
  // Indices, ascending, of the Float constants that hold a function's code address (the
  // targets of direct calls and functions read as values). The chunk does not mark them,
  // yet whoever moves this code to another offset (the chamber merge) must shift exactly
  // these, and no number literal that happens to hold the same value.
  std::vector<std::uint32_t> function_address_constants;
};

// One entry of an interactive session, compiled behind the code of the entries before.
struct CompiledEntry {
  // All code so far: the earlier entries' code unchanged, then this entry's, ending in
  // Halt. Its string constants belong to the compiler, which must outlive it.
  std::shared_ptr<const Chunk> chunk;
  std::size_t start = 0;  // the entry's first instruction
  FunctionTable function_addresses;
  FunctionTable function_arities;
  // The entry ends with an expression whose value is left on the stack at its Halt.
  bool leaves_value = false;
};

// A name a session has defined at the top level.
struct DefinedName {
  enum class Kind { Variable, Function, Capsule, Module };
  std::string name;
  Kind kind;
};

// A function address not known yet while code is generated (2^64, the unsigned machine
// word's maximum as a float). Every one is replaced before `compile` returns.
inline constexpr double kUnresolvedAddress = 18446744073709551616.0;

class Compiler {
 public:
  Compiler();
  Compiler(Compiler&&) noexcept;
  Compiler& operator=(Compiler&&) noexcept;
  ~Compiler();

  // Names the file being compiled: every instruction then records where it came from in
  // the chunk's line table, under the name of the function it belongs to. Call first.
  Compiler with_source(SourceFileRef file) &&;

  // Installs the merged chamber modules at address 0 of a fresh compiler: their functions
  // become callable by name (and read as Vacuum), and their code runs before the program's.
  Compiler with_prelude(MergedChamber prelude) &&;

  // Compiles the program; the first error ends it. A compiler compiles one program. On an
  // error, `error_offset` (when given) receives the start of the innermost statement or
  // expression that failed.
  Result<CompiledProgram> compile(const Program& program, std::uint32_t* error_offset = nullptr) &&;

  // For an interactive session: compiles one more piece of top-level code behind all
  // this compiler compiled before, against the names it defined (`file` names the
  // entry's text in positions). A final expression statement other than an assignment
  // keeps its value. On an error the compiler is left as it was before the call.
  Result<CompiledEntry> compile_entry(const Program& program, SourceFileRef file,
                                      std::uint32_t* error_offset = nullptr) &;

  // The names defined so far at the top level, sorted.
  std::vector<DefinedName> defined_names() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vantorel
