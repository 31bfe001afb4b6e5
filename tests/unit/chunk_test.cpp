// Chunks: the constant pool, moving code between chunks (operand shifts, the addresses
// kept inside constants) and the disassembler.
#include "vm/chunk.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vm/service_catalogue.hpp"

namespace vantorel {
namespace {

TEST(Chunk, ConstantPoolIsNeverDeduplicated) {
  Chunk c;
  // add_constant returns the index of the new slot, and equal values still get a slot each.
  EXPECT_EQ(c.add_constant(Value::number(1)), 0u);
  EXPECT_EQ(c.add_constant(Value::number(1)), 1u);
  EXPECT_EQ(c.add_constant(Value::string("a")), 2u);
  EXPECT_EQ(c.add_constant(Value::string("a")), 3u);
  // Two equal string constants do not share one representation.
  EXPECT_NE(c.constants[2].string_rep(), c.constants[3].string_rep());
}

TEST(Chunk, CopiesAreIndependent) {
  // Copying a Chunk copies both its constants and its code, so writes through b leave a unchanged.
  Chunk a;
  a.add_constant(Value::string("one"));
  a.emit(Instr{Opcode::LoadConst, 0});
  Chunk b = a;
  b.set_constant(0, Value::string("two"));
  b.code[0].a = 7;
  EXPECT_EQ(a.constants[0].as_string(), "one");
  EXPECT_EQ(a.code[0].a, 0u);
  EXPECT_EQ(b.constants[0].as_string(), "two");
  EXPECT_TRUE(a.constants[0].string_rep()->immortal());
  // The string put in with set_constant is immortal too, like the string copied from a.
  EXPECT_TRUE(b.constants[0].string_rep()->immortal());
}

// Which operands move, written out independently of the opcode table so that a wrong
// table entry shows up here: 'k' constant index, 'a' code address, '-' copied.
struct ShiftCase {
  // The opcode this entry describes; entries must follow the enum's order, since the test indexes
  // the table by the opcode's value.
  Opcode op;
  // One character per operand, so its length must equal the opcode's operand_count.
  const char* kinds;
};
// The array's size is kOpcodeCount, so it cannot compile with an entry missing or extra.
constexpr std::array<ShiftCase, kOpcodeCount> kShiftCases = {{
    {Opcode::LoadConst, "k"},    {Opcode::LoadLocal, "-"},
    {Opcode::StoreLocal, "-"},   {Opcode::Drop, ""},
    {Opcode::Add, ""},           {Opcode::Subtract, ""},
    {Opcode::Multiply, ""},      {Opcode::Divide, ""},
    {Opcode::Equal, ""},         {Opcode::NotEqual, ""},
    {Opcode::Greater, ""},       {Opcode::Less, ""},
    {Opcode::LessEqual, ""},     {Opcode::GreaterEqual, ""},
    {Opcode::Jump, "a"},         {Opcode::JumpIfFalse, "a"},
    {Opcode::Call, "-"},         {Opcode::Return, ""},
    {Opcode::MakeList, ""},      {Opcode::ListGet, ""},
    {Opcode::SystemInvoke, "-"}, {Opcode::GetProperty, "k"},
    {Opcode::SetProperty, "k"},  {Opcode::MakeClosure, "a--"},
    {Opcode::LoadUpvalue, "-"},  {Opcode::StoreUpvalue, "-"},
    {Opcode::MakeCapsule, "k"},  {Opcode::LoadSelf, ""},
    {Opcode::CallMethod, "k-"},  {Opcode::CallSuper, "k-"},
    {Opcode::MakeRef, ""},       {Opcode::RegisterClass, "kkkk"},
    {Opcode::PushExplore, "a"},  {Opcode::PopExplore, ""},
    {Opcode::JettisonWith, ""},  {Opcode::Dup, ""},
    {Opcode::MatchConst, "k"},   {Opcode::MatchType, "k"},
    {Opcode::MatchBind, "-"},    {Opcode::SpawnFn, "k-"},
    {Opcode::Send, ""},          {Opcode::Receive, ""},
    {Opcode::Jettison, ""},      {Opcode::Halt, ""},
}};

TEST(Chunk, ShiftOperandsMovesConstantsAndAddressesOnly) {
  // Every operand is set to 1 and shifted by 100 constants and 1000 addresses. A 'k' operand must
  // become 101, an 'a' operand 1001, and a '-' operand must stay 1.
  for (std::size_t i = 0; i < kOpcodeCount; ++i) {
    const ShiftCase& c = kShiftCases[i];
    ASSERT_EQ(static_cast<std::size_t>(c.op), i);
    const std::string kinds = c.kinds;
    // This catches a table entry that declares more or fewer operands than are listed here.
    EXPECT_EQ(opcode_info(c.op).operand_count, kinds.size()) << opcode_info(c.op).name;
    Instr shifted = shift_operands(Instr{c.op, 1, 1, 1, 1}, 100, 1000);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      std::uint32_t expected = kinds[k] == 'k' ? 101 : kinds[k] == 'a' ? 1001 : 1;
      EXPECT_EQ(shifted.operand(k), expected) << opcode_info(c.op).name << " operand " << k;
    }
  }
}

// Builds a target with a known former size: the given number of Drop instructions and placeholder
// -1 constants.
Chunk target_with(std::size_t instructions, std::size_t constants) {
  Chunk c;
  for (std::size_t i = 0; i < constants; ++i) c.add_constant(Value::number(-1));
  for (std::size_t i = 0; i < instructions; ++i) c.emit(Instr{Opcode::Drop});
  return c;
}

TEST(Chunk, AppendShiftsOperandsByTheTargetsFormerSizes) {
  Chunk src;
  src.add_constant(Value::number(9));
  src.emit(Instr{Opcode::Call, 2});
  src.emit(Instr{Opcode::LoadLocal, 1});
  src.emit(Instr{Opcode::Jump, 3});
  src.emit(Instr{Opcode::LoadConst, 0});
  src.emit(Instr{Opcode::MakeClosure, 1, 2, 3});
  // dst has 5 instructions and 2 constants. So Jump 3 becomes 8, LoadConst 0 becomes 2, and the
  // address operand of MakeClosure goes from 1 to 6. Call's argument count and LoadLocal's slot
  // stay as they were.
  Chunk dst = target_with(5, 2);
  // src is moved in. The ASSERT stops the test when append_chunk reports failure.
  ASSERT_TRUE(append_chunk(dst, std::move(src)));
  ASSERT_EQ(dst.code.size(), 10u);
  EXPECT_EQ(dst.code[5], (Instr{Opcode::Call, 2}));
  EXPECT_EQ(dst.code[6], (Instr{Opcode::LoadLocal, 1}));
  EXPECT_EQ(dst.code[7], (Instr{Opcode::Jump, 8}));
  EXPECT_EQ(dst.code[8], (Instr{Opcode::LoadConst, 2}));
  EXPECT_EQ(dst.code[9], (Instr{Opcode::MakeClosure, 6, 2, 3}));
  EXPECT_EQ(dst.constants[2].as_float(), 9.0);
}

TEST(Chunk, AppendToEmptyChunkCopiesUnchanged) {
  // With an empty target both offsets are zero. The code, the address constant 1.0 and the method
  // table "a:1:0" all come through unchanged.
  Chunk src;
  src.add_constant(Value::number(1));
  src.add_constant(Value::string("a:1:0"));
  src.emit(Instr{Opcode::RegisterClass, 1, 1, 1, 1});
  src.emit(Instr{Opcode::Jump, 0});
  Chunk copy = src;
  // Lists the indexes of the constants that hold function addresses. Only these number constants
  // are shifted by the code offset.
  const std::uint32_t fn_constants[] = {0};
  Chunk dst;
  ASSERT_TRUE(append_chunk(dst, std::move(src), fn_constants));
  EXPECT_EQ(dst.code, copy.code);
  EXPECT_EQ(dst.constants[0].as_float(), 1.0);
  EXPECT_EQ(dst.constants[1].as_string(), "a:1:0");
}

// A module that calls its own function, merged after other code, still calls it: its
// address constant moves with the code, while a number literal of the same value stays.
TEST(Chunk, AppendMovesAddressesHeldInConstants) {
  Chunk src;
  src.add_constant(Value::number(1));  // 0: the address of the function at 1
  src.add_constant(Value::number(1));  // 1: the literal 1
  src.add_constant(Value::string("P"));
  src.add_constant(Value::vacuum());
  src.add_constant(Value::string(""));
  src.add_constant(Value::string("a:1:0,b:4:2"));  // 5: method table
  src.emit(Instr{Opcode::LoadConst, 0});
  src.emit(Instr{Opcode::Call, 0});
  src.emit(Instr{Opcode::RegisterClass, 2, 3, 4, 5});
  const std::uint32_t fn_constants[] = {0};
  // The target has 10 instructions and 3 constants. Constant 0 lands at index 3 and its address 1
  // becomes 11. Constant 1 lands at index 4 and stays the literal 1. The table at index 8 has its
  // addresses 1 and 4 become 11 and 14. RegisterClass sits at 10 + 2 = 12 with its operands 2..5
  // moved to 5..8.
  Chunk dst = target_with(10, 3);
  ASSERT_TRUE(append_chunk(dst, std::move(src), fn_constants));
  EXPECT_EQ(dst.constants[3].as_float(), 11.0);
  EXPECT_EQ(dst.constants[4].as_float(), 1.0);
  EXPECT_EQ(dst.constants[8].as_string(), "a:11:0,b:14:2");
  // The rewritten method table is a new string, and it is immortal like the other constants.
  EXPECT_TRUE(dst.constants[8].string_rep()->immortal());
  EXPECT_EQ(dst.code[12], (Instr{Opcode::RegisterClass, 5, 6, 7, 8}));
}

TEST(Chunk, ShiftMethodTable) {
  // Entries are name:address:arity. Only an entry with exactly three parts and a readable address
  // gets the offset added to its middle part. Every other entry passes through, and the commas are
  // kept where they stood, empty entries included.
  const std::array<std::array<const char*, 2>, 6> cases = {{
      {"", ""},
      {"a:1:0", "a:11:0"},
      {"a:1:0,b:6:1", "a:11:0,b:16:1"},
      {"a:1,b:6:1", "a:1,b:16:1"},         // two parts: ignored at run time, kept
      {"a:x:0,b:1:2:3", "a:x:0,b:1:2:3"},  // unreadable address, four parts: kept
      {",a:0:0,", ",a:10:0,"},
  }};
  for (const auto& [in, out] : cases) EXPECT_EQ(shift_method_table(in, 10), out) << in;
}

TEST(Chunk, Disassemble) {
  // Each line is the address right-aligned in four columns, two spaces, then the name and
  // operands.
  Chunk c;
  c.add_constant(Value::number(5));
  c.add_constant(Value::string("m"));
  c.emit(Instr{Opcode::LoadConst, 0});
  c.emit(Instr{Opcode::CallMethod, 1, 2});
  c.emit(Instr{Opcode::SystemInvoke, static_cast<std::uint32_t>(SysCall::TimeNow)});
  c.emit(Instr{Opcode::Halt});
  // A constant operand adds "; " and the constant's debug text. CallMethod shows only its first
  // operand's constant, since its second operand is an argument count. The selector operand of
  // SystemInvoke is printed as the service's name.
  EXPECT_EQ(disassemble(c),
            "   0  LoadConst 0 ; Float(5.0)\n"
            "   1  CallMethod 1 2 ; String(\"m\")\n"
            "   2  SystemInvoke TimeNow\n"
            "   3  Halt\n");
}

// The blob numbers services in groups (files 0-4, network 5-11, time 20-25, proc 30-47);
// a blob written with one numbering and read with another runs the wrong services.
TEST(Chunk, BlobSelectorBytes) {
  const std::array<std::pair<SysCall, int>, 12> cases = {{
      {SysCall::Transmit, 0},
      {SysCall::FileDelete, 4},
      {SysCall::NetFetch, 5},
      {SysCall::NetClose, 11},
      {SysCall::TimeNow, 20},
      {SysCall::TimeComponents, 25},
      {SysCall::ProcCpuCount, 30},
      {SysCall::ProcBarrierWait, 47},
      {SysCall::NetHandoff, 12},
      {SysCall::ActorReceiveFor, 52},
      {SysCall::ClusterRegister, 53},
      {SysCall::ClusterReply, 56},
  }};
  // Pins the byte at each group edge and for the services numbered outside the four groups.
  for (const auto& [selector, byte] : cases) {
    EXPECT_EQ(blob_selector_byte(selector), byte) << sys_call_name(selector);
  }
  // Every byte that decodes must encode back to itself, and the count of such bytes must equal
  // kSysCallCount. Together these make the mapping one-to-one over all services.
  int used = 0;
  for (int byte = 0; byte < 256; ++byte) {
    std::optional<SysCall> s = sys_call_from_blob_byte(static_cast<std::uint8_t>(byte));
    if (!s) continue;
    ++used;
    EXPECT_EQ(blob_selector_byte(*s), byte);
  }
  EXPECT_EQ(used, static_cast<int>(kSysCallCount));
  // Gaps between the groups and bytes past the last service must not decode.
  for (int unused : {13, 19, 26, 29, 48, 57, 255}) {
    EXPECT_FALSE(sys_call_from_blob_byte(static_cast<std::uint8_t>(unused))) << unused;
  }
}

}  // namespace
}  // namespace vantorel
