// How a service waits without holding a thread. A service that would block (a sleep, a
// socket that is not ready, work done elsewhere) asks its VM to wait and returns; the VM
// leaves its loop, the actor runtime parks the actor on a timer, on the descriptor or on a
// Waker, and once the wait is over the VM runs the service's resume function before
// anything else. A VM outside the actor runtime (a `proc` thread's, a test's) waits right
// there on its own thread instead, so a service is written once for both.
//
// Tests: tests/programs/actors/ (sleepers, parked servers), tests/unit/vm_test.cpp.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>

#include "support/result.hpp"

namespace vantorel {

class VM;

enum class WaitKind : std::uint8_t {
  Timer,     // until the deadline
  Readable,  // until the descriptor can be read, or the deadline
  Writable,  // until the descriptor can be written, or the deadline
  Woken,     // until someone calls the wait's Waker, or the deadline
};

enum class WaitOutcome : std::uint8_t { Ready, TimedOut };

// Microseconds of the steady clock: the unit of every deadline. (Durations come in
// milliseconds; deadlines are finer so that a wait never ends before its time is up.)
inline std::int64_t steady_now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline constexpr std::int64_t kNoDeadline = std::numeric_limits<std::int64_t>::max();

// A deadline `ms` from now, saturating: an absurd duration is no deadline at all.
inline std::int64_t deadline_after_ms(std::uint64_t ms) {
  const std::int64_t now = steady_now_us();
  const auto room = static_cast<std::uint64_t>(kNoDeadline - now) / 1000;
  return ms >= room ? kNoDeadline : now + static_cast<std::int64_t>(ms) * 1000;
}

// A deadline `seconds` (0 or more, not NaN) from now, rounded up to the microsecond so a
// wait never ends early; saturating like deadline_after_ms.
inline std::int64_t deadline_after_seconds(double seconds) {
  const std::int64_t now = steady_now_us();
  const double room = static_cast<double>(kNoDeadline - now);
  const double us = std::ceil(seconds * 1e6);
  return us >= room ? kNoDeadline : now + static_cast<std::int64_t>(us);
}

struct WaitRequest {
  WaitKind kind = WaitKind::Timer;
  int fd = -1;                             // Readable, Writable
  std::int64_t deadline_us = kNoDeadline;  // for a Timer, when it ends
};

// Runs when the wait is over: pushes the service's result, fails with its error, or asks
// for another wait. What it needs to go on the service keeps in its own per-VM state.
using ServiceResume = Result<void> (*)(VM& vm, WaitOutcome outcome);

// Ends a Woken wait from any thread. The first call counts; a later one, or one for a
// wait that already ended (by its deadline), does nothing.
class Waker {
 public:
  using WakeFn = void (*)(const std::shared_ptr<void>& target, std::uint64_t wait_id,
                          WaitOutcome outcome);
  Waker() = default;
  Waker(std::shared_ptr<void> target, std::uint64_t wait_id, WakeFn fn)
      : target_(std::move(target)), wait_id_(wait_id), fn_(fn) {}
  void wake(WaitOutcome outcome = WaitOutcome::Ready) const {
    if (fn_ != nullptr) fn_(target_, wait_id_, outcome);
  }
  explicit operator bool() const { return fn_ != nullptr; }
  std::uint64_t wait_id() const { return wait_id_; }

 private:
  std::shared_ptr<void> target_;
  std::uint64_t wait_id_ = 0;
  WakeFn fn_ = nullptr;
};

}  // namespace vantorel
