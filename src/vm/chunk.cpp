// Moving code between chunks (operand shifting, method tables inside constants) and the
// disassembler. Both are driven by the opcode table in bytecode.hpp, so a new operand kind
// or instruction needs no change here beyond the table.
//
// Covered by tests/unit/chunk_test.cpp.
#include "vm/chunk.hpp"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "support/text.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

// Walks only the first operand_count operands in the opcode table: MakeClosure 40 2 1 at code_base
// 100 becomes MakeClosure 140 2 1, and LoadConst 2 at const_base 10 becomes LoadConst 12.
Instr shift_operands(Instr instr, std::uint32_t const_base, std::uint32_t code_base) {
  const OpcodeInfo& info = opcode_info(instr.op);
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    switch (info.operands[i]) {
      case OperandKind::Constant: instr.operand(i) += const_base; break;
      case OperandKind::Address: instr.operand(i) += code_base; break;
      case OperandKind::None:
      case OperandKind::Count:
      case OperandKind::Slot:
      case OperandKind::Upvalue:
      case OperandKind::Selector: break;
    }
  }
  return instr;
}

namespace {

// True only when the whole text is a decimal number that fits 64 bits; a sign, a space, trailing
// text, empty text or overflow all fail.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && !text.empty();
}

}  // namespace

// Rewrites the middle part of each comma-separated entry: "run:12:1,stop:40:0" with offset 100
// becomes "run:112:1,stop:140:0". An empty table or a zero offset comes back unchanged.
std::string shift_method_table(std::string_view table, std::uint64_t offset) {
  if (table.empty() || offset == 0) return std::string(table);
  std::string out;
  out.reserve(table.size() + 8);
  std::size_t start = 0;
  while (true) {
    std::size_t comma = table.find(',', start);
    std::string_view piece = table.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // name:address:params, exactly three parts
    std::size_t c1 = piece.find(':');
    std::size_t c2 = c1 == std::string_view::npos ? c1 : piece.find(':', c1 + 1);
    // A third colon or a missing second one leaves the entry as it was.
    bool three_parts =
        c2 != std::string_view::npos && piece.find(':', c2 + 1) == std::string_view::npos;
    std::uint64_t address = 0;
    if (three_parts && parse_u64(piece.substr(c1 + 1, c2 - c1 - 1), address) &&
        address <= UINT64_MAX - offset) {
      out.append(piece.substr(0, c1 + 1));
      out.append(std::to_string(address + offset));
      // From the second colon on, so the parameter count keeps its leading colon.
      out.append(piece.substr(c2));
    } else {
      out.append(piece);
    }
    if (comma == std::string_view::npos) break;
    // Commas go back only between pieces, so an empty piece from a trailing comma keeps its comma.
    out.push_back(',');
    start = comma + 1;
  }
  return out;
}

bool append_chunk(Chunk& dst, Chunk&& src,
                  std::span<const std::uint32_t> function_address_constants) {
  // Written as a subtraction from the limit so the sum cannot overflow; it runs before anything
  // changes, so a failure leaves both chunks as they were.
  if (src.code.size() > kMaxChunkEntries - dst.code.size() ||
      src.constants.size() > kMaxChunkEntries - dst.constants.size()) {
    return false;
  }
  const auto const_base = static_cast<std::uint32_t>(dst.constants.size());
  const auto code_base = static_cast<std::uint32_t>(dst.code.size());

  // With dst empty no address moves, so the constants need no rewriting.
  if (code_base != 0) {
    for (std::uint32_t index : function_address_constants) {
      // Only in-range Float constants move; other listed indices are skipped.
      if (index < src.constants.size() && src.constants[index].is_float()) {
        src.constants[index] = Value::number(src.constants[index].as_float() + code_base);
      }
    }
    for (const Instr& instr : src.code) {
      if (instr.op != Opcode::RegisterClass) continue;
      // Operand d is read in src's numbering, before the instruction itself is shifted below.
      if (instr.d < src.constants.size() && src.constants[instr.d].is_string()) {
        src.set_constant(instr.d, Value::string(shift_method_table(
                                      src.constants[instr.d].as_string(), code_base)));
      }
    }
  }

  // The constants are moved, not copied: src's strings are already chunk-owned. No
  // exact-size reserve here: appending many small bodies must keep geometric growth.
  for (Value& v : src.constants) dst.constants.push_back(std::move(v));
  // src's destructor then finds no constants and frees none of the strings that dst now holds.
  src.constants.clear();
  if (!src.lines.positions.empty() || !dst.lines.positions.empty()) {
    // Passes dst's instruction count from before src's code is pushed, which is where src's
    // positions start.
    dst.lines.append(std::move(src.lines), dst.code.size(), src.code.size());
  }
  for (const Instr& instr : src.code)
    dst.code.push_back(shift_operands(instr, const_base, code_base));
  src.code.clear();
  return true;
}

namespace {

void append_constant_text(std::string& out, const Chunk& chunk, std::uint32_t index) {
  // An out-of-range operand prints a marker instead of reading past the pool.
  if (index >= chunk.constants.size()) {
    out += "<no constant>";
    return;
  }
  const Value& v = chunk.constants[index];
  switch (v.kind()) {
    case ValueKind::Float: out += "Float(" + float_debug_text(v.as_float()) + ")"; break;
    case ValueKind::String: out += "String(" + string_debug_text(v.as_string()) + ")"; break;
    case ValueKind::Boolean: out += v.as_bool() ? "Boolean(true)" : "Boolean(false)"; break;
    case ValueKind::Vacuum: out += "Vacuum"; break;
    case ValueKind::Object: out += "Object(" + std::to_string(v.as_object()) + ")"; break;
  }
}

}  // namespace

std::string disassemble_instr(const Chunk& chunk, std::size_t address) {
  const Instr& instr = chunk.code[address];
  const OpcodeInfo& info = opcode_info(instr.op);
  char addr[16];
  std::snprintf(addr, sizeof addr, "%4zu  ", address);
  std::string line = addr;
  line += info.name;
  std::string notes;
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    std::uint32_t operand = instr.operand(i);
    line += ' ';
    // Selectors print as service names; any value from kSysCallCount up prints as a bad selector.
    if (info.operands[i] == OperandKind::Selector) {
      line += operand < kSysCallCount ? std::string(sys_call_name(static_cast<SysCall>(operand)))
                                      : "<bad selector " + std::to_string(operand) + ">";
      continue;
    }
    line += std::to_string(operand);
    if (info.operands[i] == OperandKind::Constant) {
      // Constant values gather after the operands, " ; " before the first and ", " between, so
      // RegisterClass lists all four.
      notes += notes.empty() ? " ; " : ", ";
      append_constant_text(notes, chunk, operand);
    }
  }
  return line + notes;
}

std::string disassemble(const Chunk& chunk) {
  std::string out;
  for (std::size_t address = 0; address < chunk.code.size(); ++address) {
    out += disassemble_instr(chunk, address);
    out += '\n';
  }
  return out;
}

}  // namespace vantorel
