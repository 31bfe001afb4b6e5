// The process-wide registry of proc handles and the objects behind them, shared by the
// units of the proc services (proc.cpp, proc_sync.cpp). Every table has its own lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/heap_copy.hpp"
#include "services/offload.hpp"
#include "services/proc.hpp"
#include "support/result.hpp"

namespace vantorel {

class VM;

// One table of the registry: handle -> entry, behind its own lock, which is held for one
// insertion, lookup or removal only (never while waiting, never with another table's).
template <typename T>
class HandleTable {
 public:
  void insert(std::uint32_t handle, T entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.insert_or_assign(handle, std::move(entry));
  }
  std::optional<T> find(std::uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<T> take(std::uint32_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return std::nullopt;
    T entry = std::move(it->second);
    entries_.erase(it);
    return entry;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint32_t, T> entries_;
};

// A running `proc.thread`: its thread and where its result lands when it ends.
struct ProcThreadEntry {
  std::shared_ptr<std::thread> thread;
  std::shared_ptr<PortableGraph> result;  // written by the thread before it ends
  std::shared_ptr<Completion> done;       // completed by the thread after its result
};

// A pool job: the call to make and where its result goes.
struct ProcCall;
struct PoolJob {
  std::shared_ptr<ProcCall> call;
  Sender<PortableGraph> reply;
  std::shared_ptr<Completion> done;  // completed after the reply is sent
};

// The workers are detached: they end by themselves once the job channel is closed (the
// last reference to the pool is gone) and drained.
struct ThreadPool {
  Sender<PoolJob> tx;
};

struct FutureSlot {
  Receiver<PortableGraph> rx;
  std::shared_ptr<Completion> done;
};

// A program mutex: mutual exclusion only, owned by an actor or thread (a VM's owner id),
// not by an operating-system thread, so its holder may unlock it from any worker.
// Threads wait for it on `freed`; actors park, each with its Waker in `parked`, and each
// freeing wakes the longest parked one, which tries again.
struct ProgramMutex {
  std::mutex mutex;  // guards the fields below; never held while waiting for anything else
  std::condition_variable freed;
  std::uint64_t owner = 0;  // 0: free
  bool poisoned = false;    // a holder ended with an error while holding it
  std::deque<Waker> parked;
};

struct ProgramBarrier {
  explicit ProgramBarrier(std::size_t n) : participants(n) {}
  std::mutex mutex;
  std::condition_variable next_cycle;  // threads wait here, actors park in `parked`
  const std::size_t participants;
  std::size_t arrived = 0;
  std::uint64_t cycle = 0;
  std::vector<Waker> parked;
};

struct ProcRegistry {
  static ProcRegistry& global();
  std::uint32_t next_handle() { return next_id.fetch_add(1); }

  std::atomic<std::uint32_t> next_id{1};
  HandleTable<ProcThreadEntry> threads;
  HandleTable<std::shared_ptr<ThreadPool>> pools;
  HandleTable<std::shared_ptr<FutureSlot>> futures;
  HandleTable<std::shared_ptr<ProgramMutex>> mutexes;
  HandleTable<std::shared_ptr<std::atomic<std::uint64_t>>> atomics;
  HandleTable<std::shared_ptr<ProgramBarrier>> barriers;
};

// A Float operand as a registry handle: truncated, NaN and negatives 0, saturating at the
// largest 32-bit value.
std::uint32_t handle_from_float(double d);

}  // namespace vantorel
