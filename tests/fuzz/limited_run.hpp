// What the runtime and blob harnesses share: which programs they may run (those that
// call no service but `transmit`: the others act on this machine and have their own
// tests), and a run set up as the actor runtime sets up an actor (class pre-pass, class
// data and heap installed) with limits on steps, heap and output, so that a program that
// runs forever or grows without end is cut short instead of being reported as a hang.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "services/handlers.hpp"
#include "vm/vm.hpp"

namespace vantorel::fuzz {

inline bool only_transmits(const Chunk& chunk) {
  for (const Instr& in : chunk.code) {
    if (in.op == Opcode::SystemInvoke && in.a != static_cast<std::uint32_t>(SysCall::Transmit)) {
      return false;
    }
  }
  return true;
}

// Runs `chunk` from its first instruction until it ends, fails, waits for a message
// (without an actor runtime that ends the run) or exceeds a limit of `options`.
inline void run_limited(const std::shared_ptr<const Chunk>& chunk,
                        const VM::DebugOptions& options) {
  VM boot(chunk);
  if (!boot.run_class_prelude().ok()) return;
  ClassDataSnapshot classes = boot.snapshot_class_data();
  VM vm(chunk);
  vm.install_services(&service_table());
  vm.install_class_data(classes.classes, classes.field_names);
  vm.install_heap(std::move(classes.heap));
  vm.set_debug_options(options);
  std::string output;
  vm.capture_output(&output);
  (void)vm.run_to_yield();
}

}  // namespace vantorel::fuzz
