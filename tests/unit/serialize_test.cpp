// The blob: byte layout against hand-written bytes, refusal of damaged blobs with a
// message that says what is wrong, and a round trip over every program case.
#include "vm/serialize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/pipeline.hpp"

namespace vantorel {
namespace {

// Builds a byte string from small ints; each value is cast to std::uint8_t, so only its low eight
// bits are kept.
Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// Joins the parts in the order given, so the test can lay out a blob field by field.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The header is the eight letters, a zero byte, then the version as a little-endian 32-bit word,
// here 2; the "version 1" case swaps in another word after the first nine bytes.
const Bytes kHeader = bytes({'V', 'a', 'n', 't', 'o', 'r', 'e', 'l', 0, 2, 0, 0, 0});
// Two 32-bit counts of zero: an empty function address table followed by an empty arity table, the
// layout the hand-written maps below spell out.
const Bytes kNoMaps = bytes({0, 0, 0, 0, 0, 0, 0, 0});

// A 32-bit word as the writer lays it down, four bytes little-endian (the "String ab" length reads
// 2, 0, 0, 0).
Bytes u32(std::uint32_t v) {
  Bytes b;
  write_u32(b, v);
  return b;
}
// An operand word as the writer lays it down, eight bytes little-endian, the size every
// instruction operand takes.
Bytes u64(std::uint64_t v) {
  Bytes b;
  write_usize(b, v);
  return b;
}

// A blob holding `constants` (already encoded, `nconst` of them) and `code` (`ncode`).
Bytes blob(std::uint32_t nconst, const Bytes& constants, std::uint32_t ncode, const Bytes& code,
           const Bytes& maps = kNoMaps) {
  // Field order is header, constant count, constants, instruction count, code, tables; the counts
  // are given separately so damaged cases can make them disagree with what follows.
  return concat({kHeader, u32(nconst), constants, u32(ncode), code, maps});
}

Bytes serialized(const Chunk& chunk, const FunctionTable& addrs = {},
                 const FunctionTable& arities = {}) {
  // A writer failure is recorded as a test failure, but an empty result is returned so the
  // caller's comparison still runs and reports.
  Result<Bytes> b = serialize_blob(chunk, addrs, arities);
  EXPECT_TRUE(b.ok());
  return b.ok() ? b.value() : Bytes{};
}

// Worked size: 13 header bytes + 4 for the constant count + 4 for the instruction count + 1 for
// the Halt tag + 8 for the two empty tables = 30.
TEST(Blob, EmptyProgramIsThirtyBytes) {
  Chunk chunk;
  chunk.emit({Opcode::Halt});
  Bytes expected = blob(0, {}, 1, bytes({20}));
  ASSERT_EQ(expected.size(), 30u);
  EXPECT_EQ(serialized(chunk), expected);
  Result<BlobProgram> back = deserialize_blob(expected);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->chunk.code, chunk.code);
  EXPECT_TRUE(back->chunk.constants.empty());
}

TEST(Blob, PiecesAsWritten) {
  struct Case {
    const char* what;
    Value value;
    Bytes expected;
  };
  // Each value is a one-byte tag and then its payload: a little-endian IEEE 754 double, a 32-bit
  // length and the bytes, one byte 0 or 1, nothing, or an eight-byte word (258 = 2 + 1 × 256).
  const Case values[] = {
      {"Float 1.0", Value::number(1.0), bytes({0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"String ab", Value::string("ab"), bytes({1, 2, 0, 0, 0, 0x61, 0x62})},
      {"Boolean true", Value::boolean(true), bytes({2, 1})},
      {"Boolean false", Value::boolean(false), bytes({2, 0})},
      {"Vacuum", Value::vacuum(), bytes({3})},
      {"Object 258", Value::object(258), bytes({4, 2, 1, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : values) {
    Bytes buf;
    ASSERT_TRUE(serialize_value(buf, c.value).ok());
    EXPECT_EQ(buf, c.expected) << c.what;
  }
  struct InstrCase {
    Instr in;
    Bytes expected;
  };
  // An instruction is its tag byte followed by one eight-byte word per operand, except
  // SystemInvoke, whose selector takes a single byte.
  const InstrCase instrs[] = {
      {{Opcode::LoadConst, 3}, bytes({64, 3, 0, 0, 0, 0, 0, 0, 0})},
      {{Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::TimeNow)}, bytes({80, 20})},
      {{Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::ProcBarrierWait)},
       bytes({80, 47})},
      {{Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::NetClose)}, bytes({80, 11})},
      {{Opcode::Halt}, bytes({20})},
      {{Opcode::Receive}, bytes({23})},
      {{Opcode::MakeClosure, 1, 2, 3}, concat({bytes({90}), u64(1), u64(2), u64(3)})},
      {{Opcode::RegisterClass, 1, 2, 3, 4}, concat({bytes({93}), u64(1), u64(2), u64(3), u64(4)})},
      {{Opcode::SpawnFn, 7, 2}, concat({bytes({95}), u64(7), u64(2)})},
  };
  for (const InstrCase& c : instrs) {
    Bytes buf;
    serialize_opcode(buf, c.in);
    EXPECT_EQ(buf, c.expected) << opcode_info(c.in.op).name;
  }
}

TEST(Blob, EveryTagAndSelectorReadsBack) {
  Chunk chunk;
  chunk.add_constant(Value::string("name"));
  chunk.add_constant(Value::string(""));
  // Every opcode is emitted once with operands valid for its kind: both constants are Strings, so
  // operands that must name a String pass, and address 0 lies inside the code.
  for (std::size_t op = 0; op < kOpcodeCount; ++op) {
    Instr in{static_cast<Opcode>(op)};
    // SystemInvoke is left to the next loop, since its operand is a selector that must be one of
    // the kSysCallCount values.
    if (in.op == Opcode::SystemInvoke) continue;
    // Constant operands 0 or 1, addresses 0, everything else small numbers.
    for (std::size_t i = 0; i < opcode_info(in.op).operand_count; ++i) {
      OperandKind k = opcode_info(in.op).operands[i];
      // A fourth constant operand points at the empty string, which the damage test shows loads as
      // a method table, where "name" would not parse as one.
      in.operand(i) = k == OperandKind::Constant  ? (i == 3 ? 1 : 0)
                      : k == OperandKind::Address ? 0
                                                  : static_cast<std::uint32_t>(i + 5);
    }
    chunk.emit(in);
  }
  for (std::uint32_t sc = 0; sc < kSysCallCount; ++sc) chunk.emit({Opcode::SystemInvoke, sc});
  Result<BlobProgram> back = deserialize_blob(serialized(chunk));
  ASSERT_TRUE(back.ok()) << back.error();
  // Only the code is compared; the constants are the two added above.
  EXPECT_EQ(back->chunk.code, chunk.code);
}

TEST(Blob, TablesReadBackWhateverTheirOrder) {
  Chunk chunk;
  chunk.emit({Opcode::Return});
  chunk.emit({Opcode::Halt});
  // Tables compare as FunctionTable values, so the check holds whatever order the writer chose for
  // the entries.
  FunctionTable addrs{{"f", 0}, {"g", 1}, {"m.f", 2}};
  FunctionTable arities{{"f", 3}, {"g", 0}, {"m.f", 3}};
  Bytes out = serialized(chunk, addrs, arities);
  Result<BlobProgram> back = deserialize_blob(out);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->function_addresses, addrs);
  EXPECT_EQ(back->function_arities, arities);
  // Written by hand in another order than the writer's.
  Bytes maps = concat({u32(2), u32(1), bytes({'g'}), u64(1), u32(1), bytes({'f'}), u64(0), u32(1),
                       u32(1), bytes({'f'}), u64(3)});
  // Two instructions, each a lone tag byte, so address 1 for g still lies inside the code.
  Result<BlobProgram> hand = deserialize_blob(blob(0, {}, 2, bytes({11, 20}), maps));
  ASSERT_TRUE(hand.ok()) << hand.error();
  EXPECT_EQ(hand->function_addresses, (FunctionTable{{"f", 0}, {"g", 1}}));
  EXPECT_EQ(hand->function_arities, (FunctionTable{{"f", 3}}));
}

TEST(Blob, DamageIsRefusedWithItsReason) {
  const Bytes halt = bytes({20});
  const Bytes str_x = bytes({1, 1, 0, 0, 0, 'x'});
  // A method table string that parses: one entry "m:1:0", fitting the two-instruction code of
  // with_method_table.
  const Bytes methods_ok = concat({bytes({1}), u32(5), bytes({'m', ':', '1', ':', '0'})});
  auto one_word = [](int tag, std::uint64_t v) { return concat({bytes({tag}), u64(v)}); };
  auto register_class = [](std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return concat({bytes({93}), u64(a), u64(b), u64(c), u64(d)});
  };
  // Four constants: "x", Vacuum, the empty string and the table text; RegisterClass takes them as
  // operands 0 to 3, followed by Halt, so any method address must be below 2.
  auto with_method_table = [&](const std::string& table) {
    Bytes consts = concat({str_x, bytes({3}), bytes({1}), u32(0), bytes({1}),
                           u32(static_cast<std::uint32_t>(table.size()))});
    consts.insert(consts.end(), table.begin(), table.end());
    return blob(4, consts, 2, concat({register_class(0, 1, 2, 3), halt}));
  };
  struct Case {
    const char* what;
    Bytes data;
    const char* message;  // a part of the expected error
  };
  // Each case damages one field so that only the check named by its message can catch it.
  const Case cases[] = {
      {"empty", {}, "bad magic"},
      {"magic", concat({bytes({'v'}), Bytes(kHeader.begin() + 1, kHeader.end())}), "bad magic"},
      {"version 1",
       concat({Bytes(kHeader.begin(), kHeader.begin() + 9), u32(1), u32(0), u32(1), halt, kNoMaps}),
       "version 1"},
      {"version cut", Bytes(kHeader.begin(), kHeader.begin() + 11), "ends early"},
      {"huge constant count", concat({kHeader, u32(0xFFFFFFFF)}), "constant count"},
      {"huge instruction count", concat({kHeader, u32(0), u32(1000), halt}), "instruction count"},
      {"huge map count", blob(0, {}, 1, halt, concat({u32(0x10000000), u32(0)})),
       "function address table"},
      {"text longer than the blob", blob(1, bytes({1, 0xFF, 0xFF, 0xFF, 0x0F}), 1, halt),
       "ends early"},
      {"value tag", blob(1, bytes({5}), 1, halt), "value tag 5"},
      {"Boolean 2", blob(1, bytes({2, 2}), 1, halt), "not 0 or 1"},
      {"string not UTF-8", blob(1, bytes({1, 2, 0, 0, 0, 0xC3, 0x28}), 1, halt), "UTF-8"},
      {"name not UTF-8", blob(0, {}, 1, halt, concat({u32(1), u32(1), bytes({0xFF}), u64(0)})),
       "UTF-8"},
      {"instruction tag 21", blob(0, {}, 1, bytes({21})), "instruction tag 21"},
      {"instruction tag 255", blob(0, {}, 1, bytes({255})), "instruction tag 255"},
      {"selector 13", blob(0, {}, 1, bytes({80, 13})), "selector 13"},
      {"selector 48", blob(0, {}, 1, bytes({80, 48})), "selector 48"},
      {"operand cut", blob(0, {}, 1, bytes({64, 0, 0, 0})), "ends early"},
      {"operand beyond 32 bits", blob(1, bytes({3}), 1, one_word(64, 1ull << 32)), "32 bits"},
      {"constant index", blob(1, bytes({3}), 1, one_word(64, 1)), "constant index 1"},
      {"match constant", blob(0, {}, 1, one_word(75, 0)), "constant index 0"},
      {"jump beyond code", blob(0, {}, 2, concat({one_word(67, 3), halt})), "code address 3"},
      {"closure beyond code", blob(0, {}, 1, concat({bytes({90}), u64(2), u64(0), u64(0)})),
       "code address 2"},
      {"divert beyond code", blob(0, {}, 1, one_word(94, 9)), "code address 9"},
      {"field name not a string", blob(1, bytes({3}), 1, one_word(70, 0)), "not a String"},
      {"spawn name not a string",
       blob(1, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}), 1, concat({bytes({95}), u64(0), u64(0)})),
       "not a String"},
      {"class parent a Float",
       blob(4, concat({str_x, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0}), str_x, methods_ok}), 2,
            concat({register_class(0, 1, 2, 3), halt})),
       "parent class"},
      {"method table two parts", with_method_table("m:1"), "does not parse"},
      {"method table four parts", with_method_table("m:1:0:2"), "does not parse"},
      {"method table no name", with_method_table(":1:0"), "does not parse"},
      {"method table address text", with_method_table("m:x:0"), "does not parse"},
      {"method table trailing comma", with_method_table("m:1:0,"), "does not parse"},
      {"method beyond code", with_method_table("m:3:0"), "beyond the 2 instructions"},
      {"function beyond code",
       blob(0, {}, 1, halt, concat({u32(1), u32(1), bytes({'f'}), u64(2), u32(0)})),
       "function 'f' has code address 2"},
      {"function named twice",
       blob(0, {}, 1, halt,
            concat({u32(2), u32(1), bytes({'f'}), u64(0), u32(1), bytes({'f'}), u64(1), u32(0)})),
       "twice"},
      {"stray byte", concat({blob(0, {}, 1, halt), bytes({0})}), "stray"},
  };
  // Every case must fail, and its message must contain the fragment; the printed error shows what
  // it said instead.
  for (const Case& c : cases) {
    Result<BlobProgram> r = deserialize_blob(c.data);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.message), std::string::npos) << c.what << ": " << r.error();
  }
  // The same shapes, undamaged, load.
  EXPECT_TRUE(deserialize_blob(with_method_table("m:1:0,n:2:1")).ok());
  // An empty method table loads, as does a two-entry table whose entries are separated by a comma.
  EXPECT_TRUE(deserialize_blob(with_method_table("")).ok());
  EXPECT_TRUE(deserialize_blob(blob(0, {}, 2, concat({one_word(67, 2), halt}))).ok());
}

TEST(Blob, EveryShortenedBlobIsRefused) {
  Chunk chunk;
  chunk.add_constant(Value::string("héllo"));
  chunk.add_constant(Value::number(2.5));
  chunk.add_constant(Value::boolean(false));
  chunk.emit({Opcode::LoadConst, 0});
  chunk.emit({Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::Transmit)});
  chunk.emit({Opcode::MakeClosure, 3, 1, 0});
  chunk.emit({Opcode::Halt});
  // Function f at address 3 is the Halt of the four instructions, so the full blob is valid and
  // any failure comes only from the cut.
  Bytes full = serialized(chunk, {{"f", 3}}, {{"f", 1}});
  // Every proper prefix, from zero bytes up to one short of the whole, must be refused; std::span
  // passes each prefix without building a new buffer.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(deserialize_blob(std::span(full.data(), n)).ok()) << "length " << n;
  }
  EXPECT_TRUE(deserialize_blob(full).ok());
}

// Compiles every program case the front end accepts and checks that its blob reads back
// to the same constants, code and tables and writes again to the same bytes.
TEST(Blob, RoundTripOfEveryProgram) {
  namespace fs = std::filesystem;
  // Program cases live in tests/programs, found from this source file's own path.
  fs::path root = fs::path(__FILE__).parent_path().parent_path() / "programs";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  std::size_t compiled = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".vrl") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto program = compile_source(text.str(), entry.path().string(), entry.path().parent_path());
    auto* out = std::get_if<CompiledProgram>(&program);
    // Sources the front end rejects produce no CompiledProgram and are skipped; the final check
    // ensures at least one compiled.
    if (out == nullptr) continue;
    ++compiled;
    Bytes first = serialized(out->chunk, out->function_addresses, out->function_arities);
    // The fuzzer's seeds are these blobs: VRL_BLOB_SEED_DIR=dir writes them there.
    if (const char* seeds = std::getenv("VRL_BLOB_SEED_DIR")) {
      // One seed file per program, named after the source file's stem with the .plb extension.
      std::ofstream(fs::path(seeds) / (entry.path().stem().string() + ".plb"), std::ios::binary)
          .write(reinterpret_cast<const char*>(first.data()),
                 static_cast<std::streamsize>(first.size()));
    }
    Result<BlobProgram> back = deserialize_blob(first);
    ASSERT_TRUE(back.ok()) << entry.path() << ": " << back.error();
    EXPECT_EQ(back->chunk.code, out->chunk.code) << entry.path();
    ASSERT_EQ(back->chunk.constants.size(), out->chunk.constants.size()) << entry.path();
    for (std::size_t i = 0; i < out->chunk.constants.size(); ++i) {
      const Value& a = out->chunk.constants[i];
      const Value& b = back->chunk.constants[i];
      // Bit-exact for floats: NaN payloads and -0.0 must survive.
      bool same = a.is_float() && b.is_float() ? std::bit_cast<std::uint64_t>(a.as_float()) ==
                                                     std::bit_cast<std::uint64_t>(b.as_float())
                                               : structurally_equal(a, b);
      EXPECT_TRUE(same) << entry.path() << " constant " << i;
    }
    EXPECT_EQ(back->function_addresses, out->function_addresses) << entry.path();
    EXPECT_EQ(back->function_arities, out->function_arities) << entry.path();
    // Writing the read-back program must reproduce the first blob byte for byte, so reading and
    // writing again loses nothing and the writer's output does not drift.
    EXPECT_EQ(serialized(back->chunk, back->function_addresses, back->function_arities), first)
        << entry.path();
  }
  EXPECT_GT(compiled, 0u);
}

}  // namespace
}  // namespace vantorel
