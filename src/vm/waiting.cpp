// Service waits on the VM's side: recording what a service waits on, waiting on the
// calling thread for a VM that runs outside the actor runtime, and running the service's
// resume once the wait is over.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vm/vm.hpp"

namespace vantorel {

namespace {

// Where a Woken wait outside the runtime sleeps. Ids tell one wait from the next, so a
// late wake meant for an earlier wait ends nothing.
struct HereCell {
  std::mutex mutex;
  std::condition_variable woken;
  std::uint64_t wait_id = 0;
  bool done = false;
  WaitOutcome outcome = WaitOutcome::Ready;
};

void wake_here(const std::shared_ptr<void>& target, std::uint64_t wait_id, WaitOutcome outcome) {
  auto* cell = static_cast<HereCell*>(target.get());
  std::lock_guard<std::mutex> lock(cell->mutex);
  if (cell->wait_id != wait_id || cell->done) return;
  cell->done = true;
  cell->outcome = outcome;
  cell->woken.notify_all();
}

// Longest single sleep of the thread: the clock's duration types would overflow on an
// absurd deadline, so a long wait goes in steps (a day each: the loop costs nothing).
constexpr std::int64_t kLongestStepMs = 86'400'000;

// Milliseconds to wait for `deadline_us`, rounded up (0: it has come).
std::int64_t step_until(std::int64_t deadline_us) {
  const std::int64_t now = steady_now_us();
  if (deadline_us <= now) return 0;
  return std::min((deadline_us - now + 999) / 1000, kLongestStepMs);
}

WaitOutcome wait_for_descriptor(const WaitRequest& request) {
  pollfd p{request.fd, static_cast<short>(request.kind == WaitKind::Readable ? POLLIN : POLLOUT),
           0};
  for (;;) {
    const std::int64_t step = step_until(request.deadline_us);
    if (step == 0) return WaitOutcome::TimedOut;
    const int n = ::poll(&p, 1, static_cast<int>(step));
    // Readiness, an error or a hang-up: the service tries again and sees which.
    if (n > 0 || (n < 0 && errno != EINTR)) return WaitOutcome::Ready;
  }
}

}  // namespace

Waker VM::request_wait(const WaitRequest& request, ServiceResume resume) {
  wait_.active = true;
  wait_.finished = false;
  wait_.request = request;
  wait_.resume = resume;
  if (parks_in_runtime()) return scheduler_->ops->begin_wait(*scheduler_);
  if (!wait_here_cell_) wait_here_cell_ = std::make_shared<HereCell>();
  auto* cell = static_cast<HereCell*>(wait_here_cell_.get());
  std::lock_guard<std::mutex> lock(cell->mutex);
  cell->done = false;
  return Waker(wait_here_cell_, ++cell->wait_id, &wake_here);
}

Result<void> VM::wait_here() {
  const WaitRequest request = wait_.request;
  WaitOutcome outcome = WaitOutcome::Ready;
  switch (request.kind) {
    case WaitKind::Timer:
      while (const std::int64_t step = step_until(request.deadline_us)) {
        if (interrupted()) {
          wait_.active = false;
          return make_error(kInterrupted);
        }
        // A VM that can be interrupted looks at its flag every tenth of a second.
        const std::int64_t slice = interrupt_ != nullptr ? std::min<std::int64_t>(step, 100) : step;
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      }
      break;
    case WaitKind::Readable:
    case WaitKind::Writable: outcome = wait_for_descriptor(request); break;
    case WaitKind::Woken: {
      auto* cell = static_cast<HereCell*>(wait_here_cell_.get());
      std::unique_lock<std::mutex> lock(cell->mutex);
      while (!cell->done) {
        const std::int64_t step = step_until(request.deadline_us);
        if (step == 0) {
          cell->done = true;
          cell->outcome = WaitOutcome::TimedOut;
          break;
        }
        cell->woken.wait_for(lock, std::chrono::milliseconds(step));
      }
      outcome = cell->outcome;
      break;
    }
  }
  wait_.active = false;
  return wait_.resume(*this, outcome);
}

Result<void> VM::resume_wait() {
  wait_.active = false;
  return wait_.resume(*this, wait_.finished ? wait_.outcome : WaitOutcome::Ready);
}

}  // namespace vantorel
