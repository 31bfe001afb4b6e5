// A compiled program's code and constant pool. Code addresses are absolute indexes into
// `code`; the pool is never deduplicated.
//
// String constants are immortal (uncounted) strings owned by the chunk: every actor and
// thread of a run reads the same chunk, and a shared reference count would bounce between
// cores on every LoadConst. The chunk frees them when it dies and deep-copies them when
// it is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/source_map.hpp"
#include "vm/bytecode.hpp"
#include "vm/value.hpp"

namespace vantorel {

// Function name -> code address, and function name -> declared parameter count: the two
// tables that travel with a chunk (compiler, blob, runtime).
using FunctionTable = std::unordered_map<std::string, std::size_t>;

struct Chunk {
  std::vector<Instr> code;
  std::vector<Value> constants;
  // Where each instruction came from, for error reports only; never read while running.
  LineTable lines;

  Chunk() = default;
  Chunk(const Chunk& o) : code(o.code), lines(o.lines) {
    constants.reserve(o.constants.size());
    for (const Value& v : o.constants) constants.push_back(own(v));
  }
  Chunk(Chunk&&) noexcept = default;
  Chunk& operator=(const Chunk& o) {
    if (this != &o) {
      Chunk copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  Chunk& operator=(Chunk&& o) noexcept {
    if (this != &o) {
      release_constants();
      code = std::move(o.code);
      constants = std::move(o.constants);
      lines = std::move(o.lines);
      borrowed_ = o.borrowed_;
    }
    return *this;
  }
  ~Chunk() { release_constants(); }

  // A copy whose string constants are `master`'s own, not copies of them: it frees
  // nothing and must not outlive `master`. An interactive session's compiler keeps the
  // master and lets the VMs run such copies, so a string that one entry's code made stays
  // valid for every entry after it, whichever copy of the code is running then.
  static Chunk borrowing(const Chunk& master) {
    Chunk c;
    c.code = master.code;
    c.constants = master.constants;  // immortal strings are copied without counting
    c.lines = master.lines;
    c.borrowed_ = true;
    return c;
  }

  // Drops everything from instruction `code_len`, constant `constant_count` and line-table
  // scope `scope_count` on (an entry of a session that did not compile).
  void truncate(std::size_t code_len, std::size_t constant_count, std::size_t scope_count) {
    for (std::size_t i = constant_count; i < constants.size(); ++i) {
      if (!borrowed_) Value::release_immortal(constants[i]);
    }
    if (constant_count < constants.size()) constants.resize(constant_count);
    if (code_len < code.size()) code.resize(code_len);
    if (code_len < lines.positions.size()) lines.positions.resize(code_len);
    if (scope_count < lines.scopes.size()) lines.scopes.resize(scope_count);
  }

  // Appends a constant (strings become chunk-owned immortal copies) and returns its index.
  std::size_t add_constant(const Value& v) {
    constants.push_back(own(v));
    return constants.size() - 1;
  }
  std::size_t emit(Instr i, SourcePos pos = {}) {
    // Code emitted without positions keeps no table at all.
    if (pos.scope != SourcePos::kNoScope || !lines.positions.empty()) {
      lines.positions.resize(code.size());
      lines.positions.push_back(pos);
    }
    code.push_back(i);
    return code.size() - 1;
  }
  // Replaces constant `index` (which must exist), releasing the string it held.
  void set_constant(std::size_t index, const Value& v) {
    Value owned = own(v);
    Value::release_immortal(constants[index]);
    constants[index] = std::move(owned);
  }

 private:
  static Value own(const Value& v) {
    if (v.is_string()) return Value::immortal_string(v.as_string());
    return v;
  }
  void release_constants() {
    if (!borrowed_) {
      for (Value& v : constants) Value::release_immortal(v);
    }
    constants.clear();
  }

  bool borrowed_ = false;  // see borrowing()
};

// The instruction with its constant-index operands increased by `const_base` and its
// code-address operands by `code_base`; counts, slots, upvalue indices and selectors are
// copied unchanged. This is how an instruction moves when its chunk is appended to another.
Instr shift_operands(Instr instr, std::uint32_t const_base, std::uint32_t code_base);

// Appends `src` to `dst`: its constants after dst's, its code after dst's, every operand
// shifted by dst's former constant and instruction counts. Code addresses that live inside
// constants move too: the method tables of src's RegisterClass instructions, and the
// Float constants of src listed in `function_address_constants` (indices into src's pool).
// Every other constant, number literals of equal value included, is copied unchanged.
// Fails (and leaves dst unchanged) when the result would not fit 32-bit operands.
bool append_chunk(Chunk& dst, Chunk&& src,
                  std::span<const std::uint32_t> function_address_constants = {});

// A method table ("name:address:params,...") with every address increased by `offset`.
// Entries that do not have exactly three parts or whose address does not read are kept
// as they are (the interpreter ignores the former and reads the latter as 0).
std::string shift_method_table(std::string_view table, std::uint64_t offset);

// One line per instruction: address, name, operands, and for constant operands the
// constant's value, e.g. "   3  LoadConst 1          ; Float(5.0)". For tests and debugging.
std::string disassemble(const Chunk& chunk);
std::string disassemble_instr(const Chunk& chunk, std::size_t address);

// The most instructions or constants a chunk may hold: operands are 32-bit.
inline constexpr std::size_t kMaxChunkEntries = 0xFFFFFFFFu;

}  // namespace vantorel
