// The `proc` services: program functions run on further threads (one thread per call, a
// pool of workers with futures, two parallel loops), and the process-wide mutexes,
// atomics and barriers through which such threads and actors coordinate.
//
// Every handle lives in one process-wide ProcRegistry, numbered by one counter across the
// six kinds. Each function runs in a fresh VM that gets the caller's classes and a copy of
// the objects its arguments reach; its result, objects included, is copied back into the
// caller's heap (runtime/heap_copy.hpp). Threads: proc.cpp; synchronisation objects:
// proc_sync.cpp; the registry's tables: proc_registry.hpp. Tests: tests/programs/proc/,
// tests/unit/proc_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/result.hpp"

namespace vantorel {

class VM;

// Most workers of one pool. A pool's workers are operating-system threads that live
// until the pool is shut down; a size taken from a program (proc.thread_pool(1e12)) must
// not make the process try to start that many. A thousand threads are far beyond what a
// CPU-bound pool gains from and still cheap enough to start.
inline constexpr std::size_t kMaxPoolWorkers = 1024;

// ---- Services: each pops its operands, acts and pushes one result ----
Result<void> service_proc_cpu_count(VM& vm);
Result<void> service_proc_thread(VM& vm);
Result<void> service_proc_thread_join(VM& vm);
Result<void> service_proc_thread_pool(VM& vm);
Result<void> service_proc_pool_submit(VM& vm);
Result<void> service_proc_pool_await(VM& vm);
Result<void> service_proc_pool_shutdown(VM& vm);
Result<void> service_proc_parallel_map(VM& vm);
Result<void> service_proc_parallel_for(VM& vm);
Result<void> service_proc_mutex_new(VM& vm);
Result<void> service_proc_mutex_lock(VM& vm);
Result<void> service_proc_mutex_unlock(VM& vm);
Result<void> service_proc_atomic_new(VM& vm);
Result<void> service_proc_atomic_get(VM& vm);
Result<void> service_proc_atomic_set(VM& vm);
Result<void> service_proc_atomic_add(VM& vm);
Result<void> service_proc_barrier_new(VM& vm);
Result<void> service_proc_barrier_wait(VM& vm);

// The machine's usable hardware threads; 1 when the platform cannot tell.
std::size_t cpu_count();

// Releases every program mutex the VM with this owner id still holds, because that actor
// or thread has ended; `poisoned` when it ended with an error (later locks then fail).
void release_locks_of(std::uint64_t owner, bool poisoned);

}  // namespace vantorel
