// Moving values between the heaps of two VMs: the arguments a `proc` service hands to the
// VM that runs a function, and the result that comes back. A value that names a heap object
// is useless in another VM's heap, so the objects it reaches are copied out into a
// PortableGraph (renumbered from 0, sharing and cycles kept) and adopted by the other heap.
//
// Tests: tests/unit/proc_test.cpp; tests/programs/proc/ (results that are lists,
// capsules, closures and references).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vm/chunk.hpp"
#include "vm/gc.hpp"
#include "vm/value.hpp"

namespace vantorel {

class VM;

// Values together with every object they reach, detached from any heap. Inside it, an
// Object handle below objects.size() names objects[handle]; a handle that named nothing in
// the source heap stays dangling (kDanglingHandle).
struct PortableGraph {
  // Strings of the program's constants are not counted; the graph keeps the program alive
  // for as long as it may hold one of them. Declared first, so it is released last.
  std::shared_ptr<const Chunk> program;
  std::vector<GcObject> objects;
  std::vector<Value> roots;
};

inline constexpr std::uint64_t kDanglingHandle = ~std::uint64_t{0};

// Copies `roots` and everything they reach in `heap`. Only reads the heap (the layouts
// of copied capsules are made afresh rather than shared), so several threads may copy out
// of one heap that nobody changes meanwhile. Iterative: the depth of a structure costs
// no native stack.
PortableGraph copy_out(const Heap& heap, std::span<const Value> roots,
                       std::shared_ptr<const Chunk> program);

// Appends the graph's objects to the VM's heap (no collection runs meanwhile) and returns
// its roots as values of that heap, untainted.
std::vector<Value> adopt(VM& vm, PortableGraph graph);

}  // namespace vantorel
