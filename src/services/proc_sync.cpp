// Program mutexes, atomic number cells and barriers, kept in the process-wide registry for
// the life of the process.
//
// A lock belongs to the VM that took it (its owner id), not to an operating-system thread:
// an actor resumes on any worker after `receive`, and its unlock must still find the lock.
// The locks an owner holds are listed in one table (the HELD store), from which
// release_locks_of frees them when the actor or thread ends. Locks in play: each program
// mutex's internal lock, each barrier's, and the HELD table's; none is held while another
// is taken, and none while waiting. An actor that waits parks (its Waker queued with the
// mutex or barrier); a `proc` thread waits on the condition variable, in a blocking
// section.
#include <cstring>
#include <limits>
#include <string>

#include "runtime/blocking.hpp"
#include "services/proc_registry.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// Owner id -> the mutexes it holds, by handle.
struct HeldStore {
  std::mutex mutex;
  std::unordered_map<std::uint64_t,
                     std::unordered_map<std::uint32_t, std::shared_ptr<ProgramMutex>>>
      by_owner;
  // How many locks are held in all: lets an owner that never locked end without a lookup.
  std::atomic<std::size_t> count{0};
};

HeldStore& held() {
  static HeldStore* store = new HeldStore;  // never destroyed, like the registry
  return *store;
}

std::string number_text(std::uint64_t n) { return std::to_string(n); }

void free_mutex(ProgramMutex& m, bool poison) {
  std::deque<Waker> woken;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    m.owner = 0;
    if (poison) m.poisoned = true;
    if (m.poisoned) {
      woken.swap(m.parked);  // every waiter fails now
    } else if (!m.parked.empty()) {
      woken.push_back(std::move(m.parked.front()));
      m.parked.pop_front();
    }
  }
  m.freed.notify_all();
  for (const Waker& w : woken) w.wake();
}

void note_held(std::uint64_t owner, std::uint32_t handle, std::shared_ptr<ProgramMutex> m) {
  HeldStore& store = held();
  std::lock_guard<std::mutex> lock(store.mutex);
  store.by_owner[owner].insert_or_assign(handle, std::move(m));
  store.count.fetch_add(1);
}

// An actor's lock: taken when free, else the actor parks until a freeing wakes it, and
// tries again.
Result<void> lock_or_park(VM& vm, std::uint32_t handle, std::shared_ptr<ProgramMutex> m) {
  const std::uint64_t me = vm.owner_id();
  {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (m->poisoned) {
      return make_error("proc.mutex_lock: mutex " + number_text(handle) + " poisoned");
    }
    if (m->owner != 0) {
      // Parked before the lock is let go, so the freeing that follows cannot be missed.
      m->parked.push_back(
          vm.request_wait(WaitRequest{WaitKind::Woken, -1, kNoDeadline}, &finish_offloaded));
      service_state(vm).offloaded = [handle, m](VM& again) {
        return lock_or_park(again, handle, m);
      };
      return {};
    }
    m->owner = me;
  }
  note_held(me, handle, std::move(m));
  vm.push(Value());
  return {};
}

double bits_to_float(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

std::uint64_t float_to_bits(double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

Result<std::shared_ptr<std::atomic<std::uint64_t>>> get_atomic(std::uint32_t id) {
  std::optional<std::shared_ptr<std::atomic<std::uint64_t>>> cell =
      ProcRegistry::global().atomics.find(id);
  if (!cell) return make_error("proc: unknown atomic handle " + number_text(id));
  return std::move(*cell);
}

}  // namespace

void release_locks_of(std::uint64_t owner, bool poisoned) {
  HeldStore& store = held();
  if (store.count.load() == 0) return;
  std::unordered_map<std::uint32_t, std::shared_ptr<ProgramMutex>> locks;
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto it = store.by_owner.find(owner);
    if (it == store.by_owner.end()) return;
    locks = std::move(it->second);
    store.by_owner.erase(it);
    store.count.fetch_sub(locks.size());
  }
  for (auto& [handle, m] : locks) free_mutex(*m, poisoned);
}

// ---- Mutexes ----

Result<void> service_proc_mutex_new(VM& vm) {
  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t handle = registry.next_handle();
  registry.mutexes.insert(handle, std::make_shared<ProgramMutex>());
  vm.push(Value::number(handle));
  return {};
}

Result<void> service_proc_mutex_lock(VM& vm) {
  Result<double> h = vm.pop_float("proc.mutex_lock: expected handle Float");
  if (!h) return std::move(h).take_error();
  const std::uint32_t handle = handle_from_float(*h);
  std::optional<std::shared_ptr<ProgramMutex>> found = ProcRegistry::global().mutexes.find(handle);
  if (!found) return make_error("proc.mutex_lock: unknown mutex handle " + number_text(handle));
  ProgramMutex& m = **found;
  const std::uint64_t me = vm.owner_id();
  const std::string poisoned = "proc.mutex_lock: mutex " + number_text(handle) + " poisoned";

  // Taken at once when free; otherwise wait in a blocking section so that the actors
  // sharing this worker keep running.
  bool taken = false;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // Not re-entrant: waiting for ourselves would never end.
    if (m.owner == me) {
      return make_error("proc.mutex_lock: mutex " + number_text(handle) + " already held");
    }
    if (m.poisoned) return make_error(poisoned);
    if (m.owner == 0) {
      m.owner = me;
      taken = true;
    }
  }
  if (!taken && vm.parks_in_runtime()) return lock_or_park(vm, handle, std::move(*found));
  if (!taken) {
    Result<bool> waited = while_blocked("proc.mutex_lock", [&] {
      std::unique_lock<std::mutex> lock(m.mutex);
      m.freed.wait(lock, [&] { return m.owner == 0; });
      if (m.poisoned) return false;
      m.owner = me;
      return true;
    });
    if (!waited) return std::move(waited).take_error();
    if (!*waited) return make_error(poisoned);
  }
  note_held(me, handle, std::move(*found));
  vm.push(Value());
  return {};
}

Result<void> service_proc_mutex_unlock(VM& vm) {
  Result<double> h = vm.pop_float("proc.mutex_unlock: expected handle Float");
  if (!h) return std::move(h).take_error();
  const std::uint32_t handle = handle_from_float(*h);
  std::shared_ptr<ProgramMutex> m;
  HeldStore& store = held();
  {
    std::lock_guard<std::mutex> lock(store.mutex);
    auto owner = store.by_owner.find(vm.owner_id());
    if (owner != store.by_owner.end()) {
      auto it = owner->second.find(handle);
      if (it != owner->second.end()) {
        m = std::move(it->second);
        owner->second.erase(it);
        if (owner->second.empty()) store.by_owner.erase(owner);
        store.count.fetch_sub(1);
      }
    }
  }
  // A mutex this VM does not hold is left alone.
  if (m) free_mutex(*m, false);
  vm.push(Value());
  return {};
}

// ---- Atomics ----

Result<void> service_proc_atomic_new(VM& vm) {
  Result<double> init = vm.pop_float("proc.atomic_new: expected Float init");
  if (!init) return std::move(init).take_error();
  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t handle = registry.next_handle();
  registry.atomics.insert(handle,
                          std::make_shared<std::atomic<std::uint64_t>>(float_to_bits(*init)));
  vm.push(Value::number(handle));
  return {};
}

Result<void> service_proc_atomic_get(VM& vm) {
  Result<double> h = vm.pop_float("proc.atomic_get: expected handle Float");
  if (!h) return std::move(h).take_error();
  Result<std::shared_ptr<std::atomic<std::uint64_t>>> cell = get_atomic(handle_from_float(*h));
  if (!cell) return std::move(cell).take_error();
  vm.push(Value::number(bits_to_float((*cell)->load())));
  return {};
}

Result<void> service_proc_atomic_set(VM& vm) {
  Result<double> value = vm.pop_float("proc.atomic_set: expected Float value");
  if (!value) return std::move(value).take_error();
  Result<double> h = vm.pop_float("proc.atomic_set: expected handle Float");
  if (!h) return std::move(h).take_error();
  Result<std::shared_ptr<std::atomic<std::uint64_t>>> cell = get_atomic(handle_from_float(*h));
  if (!cell) return std::move(cell).take_error();
  (*cell)->store(float_to_bits(*value));
  vm.push(Value());
  return {};
}

Result<void> service_proc_atomic_add(VM& vm) {
  Result<double> delta = vm.pop_float("proc.atomic_add: expected delta Float");
  if (!delta) return std::move(delta).take_error();
  Result<double> h = vm.pop_float("proc.atomic_add: expected handle Float");
  if (!h) return std::move(h).take_error();
  Result<std::shared_ptr<std::atomic<std::uint64_t>>> cell = get_atomic(handle_from_float(*h));
  if (!cell) return std::move(cell).take_error();
  std::atomic<std::uint64_t>& a = **cell;
  std::uint64_t current = a.load();
  while (!a.compare_exchange_weak(current, float_to_bits(bits_to_float(current) + *delta))) {
  }
  vm.push(Value::number(bits_to_float(current)));
  return {};
}

// ---- Barriers ----

Result<void> service_proc_barrier_new(VM& vm) {
  Result<double> n = vm.pop_float("proc.barrier_new: expected n Float");
  if (!n) return std::move(n).take_error();
  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t handle = registry.next_handle();
  // The count is only compared with, never used to size anything.
  registry.barriers.insert(
      handle, std::make_shared<ProgramBarrier>(static_cast<std::size_t>(index_from_float(*n))));
  vm.push(Value::number(handle));
  return {};
}

Result<void> service_proc_barrier_wait(VM& vm) {
  Result<double> h = vm.pop_float("proc.barrier_wait: expected handle Float");
  if (!h) return std::move(h).take_error();
  const std::uint32_t handle = handle_from_float(*h);
  std::optional<std::shared_ptr<ProgramBarrier>> found =
      ProcRegistry::global().barriers.find(handle);
  if (!found) {
    return make_error("proc.barrier_wait: unknown barrier handle " + number_text(handle));
  }
  ProgramBarrier& b = **found;
  if (b.participants > 1 && vm.parks_in_runtime()) {
    std::vector<Waker> woken;
    {
      std::lock_guard<std::mutex> lock(b.mutex);
      if (++b.arrived != b.participants) {
        b.parked.push_back(
            vm.request_wait(WaitRequest{WaitKind::Woken, -1, kNoDeadline}, &finish_offloaded));
        service_state(vm).offloaded = [](VM& passed) -> Result<void> {
          passed.push(Value());
          return {};
        };
        return {};
      }
      b.arrived = 0;
      ++b.cycle;
      woken.swap(b.parked);
    }
    b.next_cycle.notify_all();
    for (const Waker& w : woken) w.wake();
  } else if (b.participants > 1) {
    Result<void> waited = while_blocked("proc.barrier_wait", [&] {
      std::unique_lock<std::mutex> lock(b.mutex);
      const std::uint64_t cycle = b.cycle;
      if (++b.arrived == b.participants) {
        b.arrived = 0;
        ++b.cycle;
        std::vector<Waker> woken;
        woken.swap(b.parked);
        lock.unlock();
        b.next_cycle.notify_all();
        for (const Waker& w : woken) w.wake();
        return;
      }
      b.next_cycle.wait(lock, [&] { return b.cycle != cycle; });
    });
    if (!waited) return waited;
  }
  vm.push(Value());
  return {};
}

}  // namespace vantorel
