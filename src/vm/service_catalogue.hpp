// The catalogue of services: every service behind SystemInvoke is named here once, with
// its selector, its source name, the arguments it takes, the permit it needs and its byte
// in the bytecode blob. The compiler's lowering, the permit analyzer, the blob format and
// the disassembler read this table; nothing else lists the services.
//
// The catalogue holds no handlers, so the front end and the blob know what a service is
// without linking what it does. The handlers live with their services
// (services/handlers.cpp) and reach a VM as a ServiceTable installed at start-up, the way
// an embedding opens a library of built-ins; a VM without one runs no service.
//
// Tests: tests/unit/compiler_test.cpp (lowering), tests/unit/analyzer_test.cpp (permits),
// tests/unit/vm_test.cpp (dispatch), the programs under tests/programs/.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.hpp"
#include "vm/bytecode.hpp"
#include "vm/scheduler_handle.hpp"

namespace vantorel {

class VM;
struct ServiceState;

// Pops the operands, performs the service and pushes exactly one result, or fails with
// the service's error text (which SystemInvoke routes to an `explore` handler).
using ServiceHandler = Result<void> (*)(VM&);

// What a VM runs its services with. One table serves every VM of a run and is only read.
struct ServiceTable {
  // Indexed by selector; nullptr: the service is not part of this build.
  std::array<ServiceHandler, kSysCallCount> handlers{};
  // Releases the state the services keep for one VM (its open sockets...), which the VM
  // holds for them and hands back here when it dies.
  void (*release_state)(ServiceState* state) = nullptr;
  // Told when an actor or a service thread's VM has ended, `failed` when it ended with an
  // error: the services let go of what it holds outside the VM (program mutexes).
  void (*vm_ended)(VM& vm, bool failed) = nullptr;
  // Takes what a received message hands over into the VM's own tables and pushes the
  // value the program receives for it; false: the message is dropped (its text was
  // refused) and nothing is pushed, so the receive looks at the next one.
  Result<bool> (*adopt)(VM& vm, Handover& handover) = nullptr;
};

// What a source argument is expected to be. The handler checks its operands itself (each
// service has its own error texts); the kinds say what a call means and let the compiler
// check the calls whose shape it must know.
enum class ArgKind : std::uint8_t {
  None,          // unused position
  Any,           // any value
  Text,          // a String
  Number,        // a Float
  Handle,        // a Float naming a handle of the service's family
  FunctionName,  // a String naming a program function
  List,          // a List
  Count,         // a Float: how many of the trailing arguments follow
  Rest,          // the trailing arguments themselves (any number)
};

struct ServiceArg {
  std::string_view name;
  ArgKind kind = ArgKind::None;
};

// How the compiler pushes a call's arguments before SystemInvoke.
enum class Lowering : std::uint8_t {
  SourceOrder,  // in source order, whatever their number
  ExactArity,   // in source order; the call must have exactly the listed arguments
  ThreadCall,   // (fn_name, arg_count, args…) pushed as args…, arg_count, fn_name
  PoolSubmit,   // (pool, fn_name, arg_count, args…) as args…, arg_count, pool, fn_name
};

inline constexpr std::size_t kMaxServiceArgs = 4;

struct ServiceInfo {
  SysCall selector;
  std::string_view selector_name;  // as the disassembler writes it: "AirlockRead"
  std::string_view source_name;    // as programs and error texts write it: "fs.airlock"
  Lowering lowering;
  std::string_view capability;  // the permit a literal first argument needs; empty: none
  std::uint8_t blob_byte;       // the selector's byte in the bytecode blob
  std::array<ServiceArg, kMaxServiceArgs> args;  // in source order

  // "fs" and "airlock" of "fs.airlock"; transmit has no module.
  constexpr std::string_view module() const {
    std::size_t dot = source_name.find('.');
    return dot == std::string_view::npos ? std::string_view() : source_name.substr(0, dot);
  }
  constexpr std::string_view operation() const {
    std::size_t dot = source_name.find('.');
    return dot == std::string_view::npos ? source_name : source_name.substr(dot + 1);
  }
};

namespace detail {
using A = ArgKind;
using L = Lowering;
// clang-format off
inline constexpr std::array<ServiceInfo, kSysCallCount> kServices = {{
    {SysCall::Transmit, "Transmit", "transmit", L::SourceOrder, "", 0,
     {{{"value", A::Any}}}},
    {SysCall::AirlockRead, "AirlockRead", "fs.airlock", L::SourceOrder, "fs.read", 1,
     {{{"path", A::Text}}}},
    {SysCall::FileWrite, "FileWrite", "fs.write", L::SourceOrder, "fs.write", 2,
     {{{"path", A::Text}, {"content", A::Text}}}},
    {SysCall::FileExists, "FileExists", "fs.exists", L::SourceOrder, "fs.read", 3,
     {{{"path", A::Text}}}},
    {SysCall::FileDelete, "FileDelete", "fs.delete", L::SourceOrder, "fs.write", 4,
     {{{"path", A::Text}}}},
    {SysCall::NetFetch, "NetFetch", "net.fetch", L::SourceOrder, "net.transmit", 5,
     {{{"url", A::Text}}}},
    {SysCall::NetPost, "NetPost", "net.post", L::SourceOrder, "net.transmit", 6,
     {{{"url", A::Text}, {"body", A::Text}}}},
    {SysCall::NetListen, "NetListen", "net.listen", L::SourceOrder, "net.transmit", 7,
     {{{"port", A::Number}}}},
    {SysCall::NetAccept, "NetAccept", "net.accept", L::SourceOrder, "net.transmit", 8,
     {{{"listener", A::Handle}}}},
    {SysCall::NetRecv, "NetRecv", "net.recv", L::SourceOrder, "net.transmit", 9,
     {{{"conn", A::Handle}}}},
    {SysCall::NetSend, "NetSend", "net.send", L::SourceOrder, "net.transmit", 10,
     {{{"conn", A::Handle}, {"text", A::Text}}}},
    {SysCall::NetClose, "NetClose", "net.close", L::SourceOrder, "net.transmit", 11,
     {{{"handle", A::Handle}}}},
    {SysCall::TimeNow, "TimeNow", "time.now", L::SourceOrder, "", 20,
     {}},
    {SysCall::TimeFormat, "TimeFormat", "time.format", L::SourceOrder, "", 21,
     {{{"ts", A::Number}, {"fmt", A::Text}}}},
    {SysCall::TimeDiff, "TimeDiff", "time.diff", L::SourceOrder, "", 22,
     {{{"a", A::Number}, {"b", A::Number}}}},
    {SysCall::TimeSleep, "TimeSleep", "time.sleep", L::SourceOrder, "time.sleep", 23,
     {{{"seconds", A::Number}}}},
    {SysCall::TimeParse, "TimeParse", "time.parse", L::SourceOrder, "", 24,
     {{{"text", A::Text}}}},
    {SysCall::TimeComponents, "TimeComponents", "time.components", L::SourceOrder, "", 25,
     {{{"ts", A::Number}}}},
    {SysCall::ProcCpuCount, "ProcCpuCount", "proc.cpu_count", L::SourceOrder, "", 30,
     {}},
    {SysCall::ProcThread, "ProcThread", "proc.thread", L::ThreadCall, "", 31,
     {{{"fn_name", A::FunctionName}, {"arg_count", A::Count}, {"args", A::Rest}}}},
    {SysCall::ProcThreadJoin, "ProcThreadJoin", "proc.thread_join", L::SourceOrder, "", 32,
     {{{"h", A::Handle}}}},
    {SysCall::ProcThreadPool, "ProcThreadPool", "proc.thread_pool", L::SourceOrder, "", 33,
     {{{"size", A::Number}}}},
    {SysCall::ProcPoolSubmit, "ProcPoolSubmit", "proc.pool_submit", L::PoolSubmit, "", 34,
     {{{"pool", A::Handle}, {"fn_name", A::FunctionName}, {"arg_count", A::Count},
       {"args", A::Rest}}}},
    {SysCall::ProcPoolAwait, "ProcPoolAwait", "proc.pool_await", L::SourceOrder, "", 35,
     {{{"f", A::Handle}}}},
    {SysCall::ProcPoolShutdown, "ProcPoolShutdown", "proc.pool_shutdown", L::SourceOrder, "", 36,
     {{{"pool", A::Handle}}}},
    {SysCall::ProcParallelMap, "ProcParallelMap", "proc.parallel_map", L::ExactArity, "", 37,
     {{{"list", A::List}, {"fn_name", A::FunctionName}}}},
    {SysCall::ProcParallelFor, "ProcParallelFor", "proc.parallel_for", L::ExactArity, "", 38,
     {{{"n", A::Number}, {"fn_name", A::FunctionName}}}},
    {SysCall::ProcMutexNew, "ProcMutexNew", "proc.mutex_new", L::SourceOrder, "", 39,
     {}},
    {SysCall::ProcMutexLock, "ProcMutexLock", "proc.mutex_lock", L::SourceOrder, "", 40,
     {{{"h", A::Handle}}}},
    {SysCall::ProcMutexUnlock, "ProcMutexUnlock", "proc.mutex_unlock", L::SourceOrder, "", 41,
     {{{"h", A::Handle}}}},
    {SysCall::ProcAtomicNew, "ProcAtomicNew", "proc.atomic_new", L::SourceOrder, "", 42,
     {{{"init", A::Number}}}},
    {SysCall::ProcAtomicGet, "ProcAtomicGet", "proc.atomic_get", L::SourceOrder, "", 43,
     {{{"h", A::Handle}}}},
    {SysCall::ProcAtomicSet, "ProcAtomicSet", "proc.atomic_set", L::SourceOrder, "", 44,
     {{{"h", A::Handle}, {"value", A::Number}}}},
    {SysCall::ProcAtomicAdd, "ProcAtomicAdd", "proc.atomic_add", L::SourceOrder, "", 45,
     {{{"h", A::Handle}, {"delta", A::Number}}}},
    {SysCall::ProcBarrierNew, "ProcBarrierNew", "proc.barrier_new", L::SourceOrder, "", 46,
     {{{"n", A::Number}}}},
    {SysCall::ProcBarrierWait, "ProcBarrierWait", "proc.barrier_wait", L::SourceOrder, "", 47,
     {{{"h", A::Handle}}}},
    {SysCall::NetHandoff, "NetHandoff", "net.handoff", L::SourceOrder, "net.transmit", 12,
     {{{"conn", A::Handle}, {"pid", A::Number}}}},
    {SysCall::ActorSelf, "ActorSelf", "actor.self", L::SourceOrder, "", 50,
     {}},
    {SysCall::ActorAlive, "ActorAlive", "actor.alive", L::SourceOrder, "", 51,
     {{{"pid", A::Number}}}},
    {SysCall::ActorReceiveFor, "ActorReceiveFor", "actor.receive_for", L::SourceOrder, "", 52,
     {{{"seconds", A::Number}}}},
    {SysCall::ClusterRegister, "ClusterRegister", "cluster.register", L::SourceOrder,
     "cluster.register", 53, {{{"name", A::Text}}}},
    {SysCall::ClusterSend, "ClusterSend", "cluster.send", L::SourceOrder, "cluster.send", 54,
     {{{"name", A::Text}, {"value", A::Any}}}},
    {SysCall::ClusterRequest, "ClusterRequest", "cluster.request", L::SourceOrder, "cluster.send",
     55, {{{"name", A::Text}, {"value", A::Any}, {"seconds", A::Number}}}},
    {SysCall::ClusterReply, "ClusterReply", "cluster.reply", L::SourceOrder, "", 56,
     {{{"value", A::Any}}}},
}};
// clang-format on

constexpr bool rows_in_selector_order() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    if (static_cast<std::size_t>(kServices[i].selector) != i) return false;
  }
  return true;
}

constexpr bool blob_bytes_distinct() {
  for (std::size_t i = 0; i < kServices.size(); ++i) {
    for (std::size_t j = i + 1; j < kServices.size(); ++j) {
      if (kServices[i].blob_byte == kServices[j].blob_byte) return false;
    }
  }
  return true;
}

// The selector for each blob byte; kSysCallCount marks a byte no service uses.
constexpr std::array<std::uint8_t, 256> make_blob_byte_index() {
  std::array<std::uint8_t, 256> index{};
  for (std::uint8_t& entry : index) entry = static_cast<std::uint8_t>(kSysCallCount);
  for (const ServiceInfo& s : kServices) index[s.blob_byte] = static_cast<std::uint8_t>(s.selector);
  return index;
}
inline constexpr std::array<std::uint8_t, 256> kBlobByteIndex = make_blob_byte_index();
}  // namespace detail

static_assert(detail::kServices.size() == kSysCallCount);
static_assert(detail::rows_in_selector_order(), "one row per SysCall, in selector order");
static_assert(detail::blob_bytes_distinct(), "each service has a blob byte of its own");

inline constexpr const ServiceInfo& service_info(SysCall s) {
  return detail::kServices[static_cast<std::size_t>(s)];
}
inline constexpr std::string_view sys_call_name(SysCall s) { return service_info(s).selector_name; }
inline constexpr std::string_view service_name(SysCall s) { return service_info(s).source_name; }

// The service a program reaches as `module.operation`, if any (transmit is reached by its
// bare name and is not found here).
inline constexpr std::optional<SysCall> find_service(std::string_view module,
                                                     std::string_view operation) {
  if (module.empty()) return std::nullopt;
  for (const ServiceInfo& s : detail::kServices) {
    if (s.module() == module && s.operation() == operation) return s.selector;
  }
  return std::nullopt;
}

// A name that calls are lowered through as a service module (`fs`, `net`, `time`, `proc`,
// `actor`, `cluster`).
inline constexpr bool is_service_module(std::string_view name) {
  if (name.empty()) return false;
  for (const ServiceInfo& s : detail::kServices) {
    if (s.module() == name) return true;
  }
  return false;
}

// The byte that stands for a selector in the bytecode blob, and back.
inline constexpr std::uint8_t blob_selector_byte(SysCall s) { return service_info(s).blob_byte; }
inline constexpr std::optional<SysCall> sys_call_from_blob_byte(std::uint8_t byte) {
  std::uint8_t selector = detail::kBlobByteIndex[byte];
  if (selector >= kSysCallCount) return std::nullopt;
  return static_cast<SysCall>(selector);
}

}  // namespace vantorel
