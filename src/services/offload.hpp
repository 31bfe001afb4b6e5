// Running a service's blocking part (reading or writing a file) without holding a worker,
// and waiting for work finished on another thread (a `proc` thread, a pool job) likewise.
// Offloading:
// for an actor, the work goes to the blocking pool and the actor parks until the pool's
// thread has done it; for a VM outside the actor runtime it simply runs here. The result
// comes back to `done` on the VM's own thread, which pushes it or fails with its error.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "runtime/blocking_pool.hpp"
#include "services/handlers.hpp"
#include "vm/vm.hpp"

namespace vantorel {

// Work that finishes on another thread (a `proc` thread, a pool job), and the actor to
// wake when it does.
class Completion {
 public:
  // Called once, by whoever finishes the work.
  void complete() {
    Waker waiter;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
      waiter = std::move(waiter_);
    }
    waiter.wake();
  }
  // Wakes `waiter` when the work is done: now, when it is already.
  void notify(Waker waiter) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!done_) {
        waiter_ = std::move(waiter);
        return;
      }
    }
    waiter.wake();
  }

 private:
  std::mutex mutex_;  // guards the two fields below
  bool done_ = false;
  Waker waiter_;
};

// The resume of every offloaded call: runs what offload() left in the VM's state.
Result<void> finish_offloaded(VM& vm, WaitOutcome outcome);

// `work()` gives a Result<...>; `done(vm, result)` pushes the service's result.
template <typename Work, typename Done>
Result<void> offload(VM& vm, std::string_view service, Work work, Done done) {
  using Outcome = decltype(work());
  if (!vm.parks_in_runtime()) return done(vm, work());
  auto box = std::make_shared<std::optional<Outcome>>();
  Waker waker = vm.request_wait(WaitRequest{WaitKind::Woken, -1, kNoDeadline}, &finish_offloaded);
  service_state(vm).offloaded = [box, done](VM& v) { return done(v, std::move(**box)); };
  Result<void> queued =
      BlockingPool::instance().submit(service, [box, waker, work = std::move(work)]() mutable {
        box->emplace(work());
        waker.wake();
      });
  if (!queued) {
    box->emplace(Outcome(make_error(queued.error())));
    waker.wake();
  }
  return {};
}

// Parks the actor until `completion` is done, then runs `finish(vm)` on the VM's thread.
template <typename Finish>
Result<void> park_until(VM& vm, Completion& completion, Finish finish) {
  Waker waker = vm.request_wait(WaitRequest{WaitKind::Woken, -1, kNoDeadline}, &finish_offloaded);
  service_state(vm).offloaded = std::move(finish);
  completion.notify(std::move(waker));
  return {};
}

}  // namespace vantorel
