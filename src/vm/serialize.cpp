// The blob writer and reader. The reader decodes in one forward pass (every read bounded
// by the bytes left, every count checked against them before anything is reserved), then
// checks what the operands refer to: constant indices inside the pool and of the kind the
// instruction needs, code addresses inside the code (the end of the code counts: the VM
// halts there), selector bytes and method tables that parse.
#include "vm/serialize.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "support/utf8.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

namespace {

// Writes a chunk's constants and instructions, then the function address table and the function
// arity table, as one little-endian blob after a magic prefix and a format version, and reads that
// exact layout back. Each value and instruction starts with a tag byte: value tags are the
// constants here, and instruction tags come from kOpcodeTags by opcode ordinal, with kOpcodeByTag
// as the inverse built at compile time. Counts and text lengths are 4 bytes, while operands and
// table values are 8 bytes. deserialize_blob must consume the same fields in the same order that
// serialize_blob writes them.
constexpr std::uint8_t kValueFloat = 0;
constexpr std::uint8_t kValueString = 1;
constexpr std::uint8_t kValueBoolean = 2;
constexpr std::uint8_t kValueVacuum = 3;
// An Object constant's payload is the 8-byte word from as_object(), written and read back as it
// stands.
constexpr std::uint8_t kValueObject = 4;

// Blob tags by opcode ordinal.
constexpr std::array<std::uint8_t, kOpcodeCount> kOpcodeTags = {
    64,  // LoadConst
    65,  // LoadLocal
    66,  // StoreLocal
    0,   // Drop
    1,   // Add
    2,   // Subtract
    3,   // Multiply
    4,   // Divide
    5,   // Equal
    6,   // NotEqual
    7,   // Greater
    8,   // Less
    9,   // LessEqual
    10,  // GreaterEqual
    67,  // Jump
    68,  // JumpIfFalse
    69,  // Call
    11,  // Return
    12,  // MakeList
    13,  // ListGet
    80,  // SystemInvoke
    70,  // GetProperty
    71,  // SetProperty
    90,  // MakeClosure
    72,  // LoadUpvalue
    73,  // StoreUpvalue
    74,  // MakeCapsule
    14,  // LoadSelf
    91,  // CallMethod
    92,  // CallSuper
    15,  // MakeRef
    93,  // RegisterClass
    94,  // PushExplore
    16,  // PopExplore
    17,  // JettisonWith
    18,  // Dup
    75,  // MatchConst
    76,  // MatchType
    77,  // MatchBind
    95,  // SpawnFn
    22,  // Send
    23,  // Receive
    19,  // Jettison
    20,  // Halt
};

// Opcode ordinals start at 0, so -1 can never be mistaken for one.
constexpr int kNoEntry = -1;

// Byte -> ordinal, kNoEntry where the byte means nothing.
template <std::size_t N>
constexpr std::array<int, 256> invert(const std::array<std::uint8_t, N>& forward) {
  // Every byte starts out unmapped, so a tag byte the table never uses decodes to kNoEntry and is
  // refused rather than read as ordinal 0.
  std::array<int, 256> out{};
  for (int& e : out) e = kNoEntry;
  // Maps each tag back to its position in the table: tag 64 gives ordinal 0 (LoadConst), and tag 0
  // gives ordinal 3 (Drop). If two tags were equal the later one would win, which the
  // static_assert below rules out.
  for (std::size_t i = 0; i < N; ++i) out[forward[i]] = static_cast<int>(i);
  return out;
}
// With 256 entries, any byte read from a blob is a valid index.
constexpr std::array<int, 256> kOpcodeByTag = invert(kOpcodeTags);

// Compares every pair, which is quadratic but runs only at compile time on a small table.
constexpr bool all_distinct(const auto& table) {
  for (std::size_t i = 0; i < table.size(); ++i)
    for (std::size_t j = i + 1; j < table.size(); ++j)
      if (table[i] == table[j]) return false;
  return true;
}
static_assert(all_distinct(kOpcodeTags));

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

Result<std::uint32_t> checked_u32(std::size_t n, const char* what) {
  // Lengths and counts are stored in 4 bytes, so a size above 4294967295 is refused instead of
  // being silently cut down.
  if (n > kU32Max) return make_error(std::string(what) + " does not fit in 4 bytes");
  return static_cast<std::uint32_t>(n);
}

// Writes a 4-byte length and then the raw bytes, with no terminator. The writer does not check
// UTF-8, but read_text refuses text that is not valid UTF-8.
Result<void> write_text(Bytes& buf, std::string_view text) {
  Result<std::uint32_t> len = checked_u32(text.size(), "a text length");
  if (!len) return std::move(len).take_error();
  write_u32(buf, *len);
  buf.insert(buf.end(), text.begin(), text.end());
  return {};
}

// ---------------------------------------------------------------------------------------
// Reading

struct Reader {
  // Views that read_text returns point into these bytes, so they stay valid only while the
  // caller's buffer does.
  std::span<const std::uint8_t> data;
  // Each advance of pos follows a remaining() check, so pos never passes data.size() and
  // remaining() cannot wrap.
  std::size_t pos = 0;

  std::size_t remaining() const { return data.size() - pos; }

  Error truncated(const char* what) const {
    return make_error("blob ends early: " + std::string(what) + " at byte " + std::to_string(pos) +
                      " needs more than the " + std::to_string(remaining()) + " bytes left");
  }

  // Byte i is shifted left by 8*i, so bytes 01 02 00 00 read at width 4 give 0x0201 = 513. On a
  // short read, pos stays where it was.
  Result<std::uint64_t> read_le(std::size_t width, const char* what) {
    if (remaining() < width) return truncated(what);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{data[pos + i]} << (8 * i);
    pos += width;
    return v;
  }
  Result<std::uint8_t> read_u8(const char* what) {
    Result<std::uint64_t> v = read_le(1, what);
    if (!v) return std::move(v).take_error();
    return static_cast<std::uint8_t>(*v);
  }
  Result<std::uint32_t> read_u32(const char* what) {
    Result<std::uint64_t> v = read_le(4, what);
    if (!v) return std::move(v).take_error();
    return static_cast<std::uint32_t>(*v);
  }
  Result<std::uint64_t> read_u64(const char* what) { return read_le(8, what); }
  // Sizes take 8 bytes on every platform, so a blob does not depend on the width of size_t.
  Result<std::uint64_t> read_usize(const char* what) { return read_le(8, what); }
  Result<double> read_f64(const char* what) {
    Result<std::uint64_t> v = read_le(8, what);
    if (!v) return std::move(v).take_error();
    // bit_cast keeps every bit, so NaN payloads and -0.0 come back exactly as serialize_value
    // wrote them.
    return std::bit_cast<double>(*v);
  }

  // A count of items each at least `min_item_bytes` long: refused when the bytes left
  // cannot hold that many, so that no damaged count makes us reserve gigabytes.
  Result<std::uint32_t> read_count(std::size_t min_item_bytes, const char* what) {
    // The offset is saved before the count is read so that the error names where the count itself
    // starts.
    std::size_t at = pos;
    Result<std::uint32_t> n = read_u32(what);
    if (!n) return n;
    // Dividing avoids the overflow a multiplication could cause. remaining() is taken after the
    // count is consumed: with 100 bytes left and 12-byte items, at most 8 fit, so a count of 9 is
    // refused.
    if (*n > remaining() / min_item_bytes) {
      return make_error(std::string(what) + " " + std::to_string(*n) + " at byte " +
                        std::to_string(at) + " is more than the " + std::to_string(remaining()) +
                        " bytes left can hold");
    }
    return n;
  }

  Result<std::string_view> read_text(const char* what) {
    std::size_t at = pos;
    Result<std::uint32_t> len = read_u32(what);
    if (!len) return std::move(len).take_error();
    // The length is checked before the view is built, so the view never reaches past the data.
    if (*len > remaining()) return truncated(what);
    std::string_view text(reinterpret_cast<const char*>(data.data() + pos), *len);
    if (!utf8_valid(text)) {
      return make_error(std::string(what) + " at byte " + std::to_string(at) +
                        " is not valid UTF-8");
    }
    // pos moves only after the text has passed the UTF-8 check, so on error it still points at the
    // text.
    pos += *len;
    return text;
  }
};

// Reads a tag byte followed by the payload for that tag. Vacuum has no payload, and any tag above
// kValueObject is refused.
Result<Value> deserialize_value(Reader& r) {
  std::size_t at = r.pos;
  Result<std::uint8_t> tag = r.read_u8("a constant's tag");
  if (!tag) return std::move(tag).take_error();
  switch (*tag) {
    case kValueFloat: {
      Result<double> d = r.read_f64("a Float constant");
      if (!d) return std::move(d).take_error();
      return Value::number(*d);
    }
    case kValueString: {
      Result<std::string_view> s = r.read_text("a String constant");
      if (!s) return std::move(s).take_error();
      return Value::string(*s);
    }
    case kValueBoolean: {
      Result<std::uint8_t> b = r.read_u8("a Boolean constant");
      if (!b) return std::move(b).take_error();
      // The writer gives 0 or 1 only; anything else is damage, not a third truth value.
      if (*b > 1) {
        return make_error("Boolean constant at byte " + std::to_string(at) + " holds " +
                          std::to_string(*b) + ", not 0 or 1");
      }
      return Value::boolean(*b == 1);
    }
    case kValueVacuum: return Value::vacuum();
    case kValueObject: {
      Result<std::uint64_t> index = r.read_u64("an Object constant");
      if (!index) return std::move(index).take_error();
      return Value::object(*index);
    }
    default:
      return make_error("unknown value tag " + std::to_string(*tag) + " at byte " +
                        std::to_string(at));
  }
}

Result<Instr> deserialize_opcode(Reader& r) {
  std::size_t at = r.pos;
  Result<std::uint8_t> tag = r.read_u8("an instruction's tag");
  if (!tag) return std::move(tag).take_error();
  // Tag values have gaps, and a gap byte maps to kNoEntry.
  int ordinal = kOpcodeByTag[*tag];
  if (ordinal == kNoEntry) {
    return make_error("unknown instruction tag " + std::to_string(*tag) + " at byte " +
                      std::to_string(at));
  }
  Instr in;
  in.op = static_cast<Opcode>(ordinal);
  // SystemInvoke carries one selector byte instead of 8-byte operands. The byte is translated into
  // a SysCall ordinal, which is stored in operand a.
  if (in.op == Opcode::SystemInvoke) {
    Result<std::uint8_t> sel = r.read_u8("a SystemInvoke selector");
    if (!sel) return std::move(sel).take_error();
    std::optional<SysCall> sc = sys_call_from_blob_byte(*sel);
    if (!sc) {
      return make_error("unknown SystemInvoke selector " + std::to_string(*sel) + " at byte " +
                        std::to_string(at + 1));
    }
    in.a = static_cast<std::uint32_t>(*sc);
    return in;
  }
  const OpcodeInfo& info = opcode_info(in.op);
  // Every other opcode is followed by exactly operand_count 8-byte words, as serialize_opcode
  // writes them.
  for (std::size_t i = 0; i < info.operand_count; ++i) {
    Result<std::uint64_t> v = r.read_usize("an instruction operand");
    if (!v) return std::move(v).take_error();
    // The VM's instructions hold 32-bit operands; nothing the compiler writes is wider.
    if (*v > kU32Max) {
      return make_error(std::string(info.name) + " at byte " + std::to_string(at) +
                        " has operand " + std::to_string(*v) + ", beyond 32 bits");
    }
    in.operand(i) = static_cast<std::uint32_t>(*v);
  }
  return in;
}

// Layout: a 4-byte entry count, then for each entry a name text and an 8-byte value. Entries are
// read in whatever order the blob holds them.
Result<FunctionTable> read_map_usize(Reader& r, const char* what) {
  // An entry is at least a 4-byte name length and an 8-byte value.
  constexpr std::size_t kMinEntryBytes = 12;
  Result<std::uint32_t> n = r.read_count(kMinEntryBytes, what);
  if (!n) return std::move(n).take_error();
  FunctionTable map;
  map.reserve(*n);
  for (std::uint32_t i = 0; i < *n; ++i) {
    Result<std::string_view> name = r.read_text("a function name");
    if (!name) return std::move(name).take_error();
    Result<std::uint64_t> v = r.read_usize("a function table value");
    if (!v) return std::move(v).take_error();
    // The writer's map has each name once; a repeated one means the bytes were changed.
    if (!map.emplace(std::string(*name), static_cast<std::size_t>(*v)).second) {
      return make_error(std::string(what) + " names function '" + std::string(*name) + "' twice");
    }
  }
  return map;
}

bool parse_decimal(std::string_view text, std::uint64_t& out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be digits that fit in 64 bits. "12x" fails because parsing stops at the x,
  // "+5" fails because from_chars takes no plus sign, and an empty text fails.
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// A RegisterClass method table: "name:address:params" entries joined by ",", or empty.
Result<void> check_method_table(std::string_view table, std::size_t code_len) {
  // An empty table is allowed and stands for a class with no methods. Otherwise the loop walks the
  // comma-separated entries, and the last entry is the one with no comma after it.
  if (table.empty()) return {};
  std::size_t start = 0;
  while (true) {
    std::size_t comma = table.find(',', start);
    std::string_view entry = table.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::size_t c1 = entry.find(':');
    // c2 is the second colon. For "run:12:2", c1 = 3 and c2 = 6, so the address is "12" and the
    // params are "2". "run:12", and an empty entry from ",,", have no second colon and are
    // refused.
    std::size_t c2 = c1 == std::string_view::npos ? c1 : entry.find(':', c1 + 1);
    std::uint64_t address = 0;
    std::uint64_t params = 0;
    // c1 == 0 means the name is empty. A third colon, as in "a:1:2:3", leaves "2:3" as the params,
    // which does not parse.
    if (c1 == 0 || c2 == std::string_view::npos ||
        !parse_decimal(entry.substr(c1 + 1, c2 - c1 - 1), address) ||
        !parse_decimal(entry.substr(c2 + 1), params)) {
      return make_error("method table entry '" + std::string(entry) + "' does not parse");
    }
    // An address equal to code_len is allowed, matching the rule that the end of the code is a
    // place where the VM halts.
    if (address > code_len) {
      return make_error("method table entry '" + std::string(entry) + "' points beyond the " +
                        std::to_string(code_len) + " instructions");
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Every operand against what it refers to, so that the loaded program cannot make the VM
// index outside the pool or the code, and every name operand names a String.
Result<void> check_operands(const Chunk& chunk) {
  // Runs only after the whole blob is decoded, so the pool and the code it is checked against are
  // complete.
  const std::size_t code_len = chunk.code.size();
  const auto& pool = chunk.constants;
  for (std::size_t at = 0; at < code_len; ++at) {
    const Instr& in = chunk.code[at];
    const OpcodeInfo& info = opcode_info(in.op);
    auto where = [&] { return std::string(info.name) + " at address " + std::to_string(at); };
    for (std::size_t i = 0; i < info.operand_count; ++i) {
      std::uint32_t v = in.operand(i);
      // Operand kinds come from opcode_info, so only operands marked Constant or Address are
      // range-checked. Other operands pass through unchecked.
      if (info.operands[i] == OperandKind::Constant && v >= pool.size()) {
        return make_error(where() + ": constant index " + std::to_string(v) + " beyond the " +
                          std::to_string(pool.size()) + " constants");
      }
      // The check uses > rather than >=, so a jump to code_len is allowed.
      if (info.operands[i] == OperandKind::Address && v > code_len) {
        return make_error(where() + ": code address " + std::to_string(v) + " beyond the " +
                          std::to_string(code_len) + " instructions");
      }
    }
    auto need_string = [&](std::uint32_t index, const char* role) -> Result<void> {
      if (pool[index].is_string()) return {};
      return make_error(where() + ": " + role + " constant " + std::to_string(index) + " is " +
                        debug_form(pool[index]) + ", not a String");
    };
    Result<void> ok;
    switch (in.op) {
      case Opcode::GetProperty:
      case Opcode::SetProperty: ok = need_string(in.a, "field name"); break;
      case Opcode::MakeCapsule: ok = need_string(in.a, "class name"); break;
      case Opcode::MatchType: ok = need_string(in.a, "type name"); break;
      case Opcode::CallMethod:
      case Opcode::CallSuper: ok = need_string(in.a, "method name"); break;
      case Opcode::SpawnFn: ok = need_string(in.a, "function name"); break;
      case Opcode::RegisterClass:
        ok = need_string(in.a, "class name");
        // A parent slot holding Vacuum means the class has no parent. Any other parent value must
        // be a String.
        if (ok && !pool[in.b].is_vacuum()) ok = need_string(in.b, "parent class");
        if (ok) ok = need_string(in.c, "field list");
        if (ok) ok = need_string(in.d, "method table");
        if (ok) {
          // Addresses inside the method table get the same code-length bound as Address operands,
          // and the error is given the instruction's location as a prefix.
          ok = check_method_table(pool[in.d].as_string(), code_len);
          if (!ok) return make_error(where() + ": " + ok.error());
        }
        break;
      default: break;
    }
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing

std::uint8_t blob_tag(Opcode op) { return kOpcodeTags[static_cast<std::size_t>(op)]; }

// Little-endian, the lowest byte first, matching Reader::read_le.
void write_u32(Bytes& buf, std::uint32_t val) {
  for (int i = 0; i < 4; ++i) buf.push_back(static_cast<std::uint8_t>(val >> (8 * i)));
}

void write_usize(Bytes& buf, std::uint64_t val) {
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<std::uint8_t>(val >> (8 * i)));
}

// Mirrors deserialize_value tag for tag. Only a String can fail, when its length does not fit in 4
// bytes.
Result<void> serialize_value(Bytes& buf, const Value& val) {
  switch (val.kind()) {
    case ValueKind::Float:
      buf.push_back(kValueFloat);
      write_usize(buf, std::bit_cast<std::uint64_t>(val.as_float()));
      return {};
    case ValueKind::String: buf.push_back(kValueString); return write_text(buf, val.as_string());
    case ValueKind::Boolean:
      buf.push_back(kValueBoolean);
      buf.push_back(val.as_bool() ? 1 : 0);
      return {};
    case ValueKind::Vacuum: buf.push_back(kValueVacuum); return {};
    case ValueKind::Object:
      buf.push_back(kValueObject);
      write_usize(buf, val.as_object());
      return {};
  }
  // Reached only for a kind outside the ValueKind cases, which then writes nothing.
  return {};
}

void serialize_opcode(Bytes& buf, const Instr& op) {
  buf.push_back(blob_tag(op.op));
  if (op.op == Opcode::SystemInvoke) {
    // An ordinal outside SysCall would come only from a damaged chunk; the reader refuses
    // the byte it gets.
    buf.push_back(op.a < kSysCallCount ? blob_selector_byte(static_cast<SysCall>(op.a)) : 0xFF);
    return;
  }
  const OpcodeInfo& info = opcode_info(op.op);
  // Each 32-bit operand is widened to 8 bytes. The reader refuses any word above 32 bits.
  for (std::size_t i = 0; i < info.operand_count; ++i) write_usize(buf, op.operand(i));
}

Result<void> write_map_usize(Bytes& buf, const FunctionTable& map) {
  Result<std::uint32_t> n = checked_u32(map.size(), "a function table's size");
  if (!n) return std::move(n).take_error();
  // Entries are sorted by name through pointers, so the same table gives the same bytes whatever
  // order it iterates in.
  std::vector<const FunctionTable::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& e : map) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) { return x->first < y->first; });
  write_u32(buf, *n);
  for (const auto* e : entries) {
    if (Result<void> w = write_text(buf, e->first); !w) return w;
    write_usize(buf, e->second);
  }
  return {};
}

// The write order here must match deserialize_blob exactly. On an error the partly filled buffer
// is dropped with the Result.
Result<Bytes> serialize_blob(const Chunk& chunk, const FunctionTable& function_addresses,
                             const FunctionTable& function_arities) {
  // Room for a small program's blob without growing.
  constexpr std::size_t kInitialRoom = 4096;
  Bytes buf;
  buf.reserve(kInitialRoom);
  buf.insert(buf.end(), kBlobMagic.begin(), kBlobMagic.end());
  write_u32(buf, kBlobVersion);
  Result<std::uint32_t> nconst = checked_u32(chunk.constants.size(), "the constant count");
  if (!nconst) return std::move(nconst).take_error();
  write_u32(buf, *nconst);
  for (const Value& v : chunk.constants) {
    if (Result<void> w = serialize_value(buf, v); !w) return std::move(w).take_error();
  }
  Result<std::uint32_t> ncode = checked_u32(chunk.code.size(), "the instruction count");
  if (!ncode) return std::move(ncode).take_error();
  write_u32(buf, *ncode);
  // serialize_opcode cannot fail, since instruction counts were already bounded by checked_u32.
  for (const Instr& in : chunk.code) serialize_opcode(buf, in);
  if (Result<void> w = write_map_usize(buf, function_addresses); !w)
    return std::move(w).take_error();
  if (Result<void> w = write_map_usize(buf, function_arities); !w) return std::move(w).take_error();
  return buf;
}

Result<BlobProgram> deserialize_blob(std::span<const std::uint8_t> data) {
  Reader r{data};
  // The magic is compared directly, and then pos skips past it before the version is read.
  if (data.size() < kBlobMagic.size() ||
      std::memcmp(data.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return make_error("not a Vantorel blob (bad magic)");
  }
  r.pos = kBlobMagic.size();
  Result<std::uint32_t> version = r.read_u32("the format version");
  if (!version) return std::move(version).take_error();
  if (*version != kBlobVersion) {
    return make_error("unsupported format version " + std::to_string(*version) + " (expected " +
                      std::to_string(kBlobVersion) + ")");
  }

  BlobProgram out;
  // Every value and every instruction is at least its tag byte.
  Result<std::uint32_t> nconst = r.read_count(1, "constant count");
  if (!nconst) return std::move(nconst).take_error();
  out.chunk.constants.reserve(*nconst);
  for (std::uint32_t i = 0; i < *nconst; ++i) {
    Result<Value> v = deserialize_value(r);
    if (!v) return std::move(v).take_error();
    out.chunk.add_constant(*v);
  }
  Result<std::uint32_t> ncode = r.read_count(1, "instruction count");
  if (!ncode) return std::move(ncode).take_error();
  out.chunk.code.reserve(*ncode);
  for (std::uint32_t i = 0; i < *ncode; ++i) {
    Result<Instr> in = deserialize_opcode(r);
    if (!in) return std::move(in).take_error();
    out.chunk.code.push_back(*in);
  }
  Result<FunctionTable> addresses = read_map_usize(r, "function address table");
  if (!addresses) return std::move(addresses).take_error();
  Result<FunctionTable> arities = read_map_usize(r, "function arity table");
  if (!arities) return std::move(arities).take_error();
  // The blob must be used up exactly, so trailing bytes count as damage.
  if (r.remaining() != 0) {
    return make_error(std::to_string(r.remaining()) + " stray bytes after the arity table");
  }

  // Function addresses use the same bound as jumps, so code.size() itself is allowed. Arities are
  // not bounded here.
  for (const auto& [name, address] : *addresses) {
    if (address > out.chunk.code.size()) {
      return make_error("function '" + name + "' has code address " + std::to_string(address) +
                        " beyond the " + std::to_string(out.chunk.code.size()) + " instructions");
    }
  }
  // The operand check comes last because it needs the full pool and the final code length.
  if (Result<void> ok = check_operands(out.chunk); !ok) return std::move(ok).take_error();
  // The tables move into the result only after every check has passed, so a failure never hands
  // back a partly loaded program.
  out.function_addresses = std::move(addresses).value();
  out.function_arities = std::move(arities).value();
  return out;
}

}  // namespace vantorel
