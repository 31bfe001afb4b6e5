// Chambers: the source modules a program imports. The resolver finds every imported file
// on disk, follows each module's own imports depth first, compiles each module on its own
// (fresh lexer, parser, permit analyzer and compiler) and appends it to one MergedChamber,
// which the main program's compiler installs as its prelude.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "front/ast.hpp"
#include "front/compiler.hpp"
#include "support/result.hpp"
#include "support/source_map.hpp"
#include "vm/bytecode.hpp"
#include "vm/chunk.hpp"

namespace vantorel {

// One module compiled on its own: code addresses count from 0 within its chunk.
using CompiledModule = CompiledProgram;

// The import names of the program's top-level `chamber` statements, in source order,
// duplicates kept.
std::vector<std::string> extract_imports(const Program& program);

// The import names a module's text asks for, found by scanning its tokens (lexical errors
// skipped): the item after every `chamber` token, a string literal with its quotes
// removed or a single identifier. A dotted name is not followed (`chamber utils.text`
// inside a module imports utils). Never fails.
std::vector<std::string> collect_chamber_imports_from_source(std::string_view source);

// Lexes, parses, analyzes and compiles one module text with fresh stages and no prelude.
// Errors carry the stage: "Lex error: ...", "Parse error: ...", "Analyze error: ...",
// "Compile error: ...". With `file` (whose text is `source`), the code gets a line table
// naming that file, and an error's "path:line:column" goes to `error_at` when given.
Result<CompiledModule> compile_module(std::string_view source, SourceFileRef file = nullptr,
                                      std::string* error_at = nullptr);

// The instruction with its constant indices shifted by `constant_offset` and its code
// addresses by `code_offset`, as it reads after being appended behind other code.
inline Instr remap_opcode(Instr instruction, std::uint32_t constant_offset,
                          std::uint32_t code_offset) {
  return shift_operands(instruction, constant_offset, code_offset);
}

// The name a module is known by: its file name without the extension ("unnamed" when
// there is none or it is not valid UTF-8).
std::string module_name(const std::filesystem::path& canonical_path);

class ChamberResolver {
 public:
  explicit ChamberResolver(std::filesystem::path base_dir);

  // Resolves the imports in order into one merged result; the first error ends it.
  Result<MergedChamber> resolve_all(const std::vector<std::string>& imports);

  // Resolves one import, with everything it imports, into `merged`. Modules already merged
  // are skipped; a module that (indirectly) imports itself is an error.
  Result<void> resolve_one(const std::string& name, MergedChamber& merged);

  // The canonical path of the module an import name refers to, looked up against the
  // current base directory.
  Result<std::filesystem::path> locate(const std::string& name) const;

  // After a failed module compilation: "path:line:column" of the error in that module's
  // file; empty for every other failure.
  const std::string& error_location() const { return error_location_; }

 private:
  struct PendingModule;

  // Starts resolving one import: finds and reads it and, unless it is already merged,
  // pushes it on `pending` (and `loading_`) with its own imports still to resolve.
  Result<void> enter(const std::string& name, std::vector<PendingModule>& pending);
  Result<void> merge(const PendingModule& module, CompiledModule compiled, MergedChamber& merged);

  // The import chain being resolved, outermost first (canonical paths), and the same
  // paths as a set: the chain is as long as the author makes it, and a scan of it for
  // every module entered made a long chain of imports quadratic.
  std::vector<std::filesystem::path> loading_;
  std::unordered_set<std::string> loading_set_;
  // Where a relative import name is looked up: the given directory for top-level imports,
  // the importing module's directory while its nested imports are resolved.
  std::filesystem::path base_dir_;
  // Canonical paths of every module already merged.
  std::unordered_set<std::string> visited_;
  std::string error_location_;
};

}  // namespace vantorel
