// The instruction set: 44 opcodes and the 40 service selectors of SystemInvoke. The
// opcode table below is the one place that says which operands an instruction has and
// what they refer to; operand shifting, the disassembler and the blob format derive from it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantorel {

// The error of a bare `jettison` (`Jettison`, or `JettisonWith` of this text as the compiler
// writes it): it ends the actor without a report.
inline constexpr std::string_view kProgramJettisoned = "Program jettisoned.";

enum class Opcode : std::uint8_t {
  LoadConst,
  LoadLocal,
  StoreLocal,
  Drop,
  Add,
  Subtract,
  Multiply,
  Divide,
  Equal,
  NotEqual,
  Greater,
  Less,
  LessEqual,
  GreaterEqual,
  Jump,
  JumpIfFalse,
  Call,
  Return,
  MakeList,
  ListGet,
  SystemInvoke,
  GetProperty,
  SetProperty,
  MakeClosure,
  LoadUpvalue,
  StoreUpvalue,
  MakeCapsule,
  LoadSelf,
  CallMethod,
  CallSuper,
  MakeRef,
  RegisterClass,
  PushExplore,
  PopExplore,
  JettisonWith,
  Dup,
  MatchConst,
  MatchType,
  MatchBind,
  SpawnFn,
  Send,
  Receive,
  Jettison,
  Halt,
};
inline constexpr std::size_t kOpcodeCount = 44;
static_assert(static_cast<std::size_t>(Opcode::Halt) + 1 == kOpcodeCount);

// The services behind SystemInvoke, in selector order. Everything else about a service
// (names, arguments, permit, blob byte) is its row in service_catalogue.hpp; its handler is
// in services/handlers.cpp.
enum class SysCall : std::uint8_t {
  Transmit,
  AirlockRead,
  FileWrite,
  FileExists,
  FileDelete,
  NetFetch,
  NetPost,
  NetListen,
  NetAccept,
  NetRecv,
  NetSend,
  NetClose,
  TimeNow,
  TimeFormat,
  TimeDiff,
  TimeSleep,
  TimeParse,
  TimeComponents,
  ProcCpuCount,
  ProcThread,
  ProcThreadJoin,
  ProcThreadPool,
  ProcPoolSubmit,
  ProcPoolAwait,
  ProcPoolShutdown,
  ProcParallelMap,
  ProcParallelFor,
  ProcMutexNew,
  ProcMutexLock,
  ProcMutexUnlock,
  ProcAtomicNew,
  ProcAtomicGet,
  ProcAtomicSet,
  ProcAtomicAdd,
  ProcBarrierNew,
  ProcBarrierWait,
  // Added after the first release: appended, so older blobs keep their selectors.
  NetHandoff,
  ActorSelf,
  ActorAlive,
  ActorReceiveFor,
  ClusterRegister,
  ClusterSend,
  ClusterRequest,
  ClusterReply,
};
inline constexpr std::size_t kSysCallCount = 44;
static_assert(static_cast<std::size_t>(SysCall::ClusterReply) + 1 == kSysCallCount);

// What an operand refers to; decides how it moves when code is appended to another chunk.
enum class OperandKind : std::uint8_t {
  None,      // unused operand position
  Constant,  // index into the constant pool: shifted by the target's constant count
  Address,   // absolute code address: shifted by the target's instruction count
  Count,     // number of stack values
  Slot,      // local slot
  Upvalue,   // index into the running closure's captured values
  Selector,  // a SysCall
};

struct OpcodeInfo {
  std::string_view name;
  std::uint8_t operand_count;
  std::array<OperandKind, 4> operands;
};

namespace detail {
using K = OperandKind;
inline constexpr std::array<OpcodeInfo, kOpcodeCount> kOpcodeTable = {{
    {"LoadConst", 1, {K::Constant}},
    {"LoadLocal", 1, {K::Slot}},
    {"StoreLocal", 1, {K::Slot}},
    {"Drop", 0, {}},
    {"Add", 0, {}},
    {"Subtract", 0, {}},
    {"Multiply", 0, {}},
    {"Divide", 0, {}},
    {"Equal", 0, {}},
    {"NotEqual", 0, {}},
    {"Greater", 0, {}},
    {"Less", 0, {}},
    {"LessEqual", 0, {}},
    {"GreaterEqual", 0, {}},
    {"Jump", 1, {K::Address}},
    {"JumpIfFalse", 1, {K::Address}},
    {"Call", 1, {K::Count}},
    {"Return", 0, {}},
    {"MakeList", 0, {}},
    {"ListGet", 0, {}},
    {"SystemInvoke", 1, {K::Selector}},
    {"GetProperty", 1, {K::Constant}},
    {"SetProperty", 1, {K::Constant}},
    {"MakeClosure", 3, {K::Address, K::Count, K::Count}},
    {"LoadUpvalue", 1, {K::Upvalue}},
    {"StoreUpvalue", 1, {K::Upvalue}},
    {"MakeCapsule", 1, {K::Constant}},
    {"LoadSelf", 0, {}},
    {"CallMethod", 2, {K::Constant, K::Count}},
    {"CallSuper", 2, {K::Constant, K::Count}},
    {"MakeRef", 0, {}},
    {"RegisterClass", 4, {K::Constant, K::Constant, K::Constant, K::Constant}},
    {"PushExplore", 1, {K::Address}},
    {"PopExplore", 0, {}},
    {"JettisonWith", 0, {}},
    {"Dup", 0, {}},
    {"MatchConst", 1, {K::Constant}},
    {"MatchType", 1, {K::Constant}},
    {"MatchBind", 1, {K::Slot}},
    {"SpawnFn", 2, {K::Constant, K::Count}},
    {"Send", 0, {}},
    {"Receive", 0, {}},
    {"Jettison", 0, {}},
    {"Halt", 0, {}},
}};

}  // namespace detail

inline constexpr const OpcodeInfo& opcode_info(Opcode op) {
  return detail::kOpcodeTable[static_cast<std::size_t>(op)];
}

// One instruction: the opcode and up to four operands (most use one). Operands are
// 32-bit: no program the front end accepts comes near 2^32 instructions or constants,
// and the compiler refuses one that would.
struct Instr {
  Opcode op = Opcode::Halt;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
  std::uint32_t d = 0;

  std::uint32_t operand(std::size_t i) const {
    switch (i) {
      case 0: return a;
      case 1: return b;
      case 2: return c;
      default: return d;
    }
  }
  std::uint32_t& operand(std::size_t i) {
    switch (i) {
      case 0: return a;
      case 1: return b;
      case 2: return c;
      default: return d;
    }
  }
  friend bool operator==(const Instr&, const Instr&) = default;
};

}  // namespace vantorel
