// `actor.receive_for` takes a waiting message at once; otherwise the actor parks on a
// wait with a deadline that the next message sent to it ends early (the runtime's send
// looks at the mailbox's `message_ends_wait`). An actor waiting so is not waiting on its
// mailbox alone, so the deadlock rule never ends it: its time runs out instead.
#include "services/actor.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "runtime/mailbox.hpp"
#include "runtime/scheduler.hpp"
#include "services/handlers.hpp"
#include "support/text.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

Result<void> no_message(double seconds) {
  return make_error("receive: no message within " + float_display_text(seconds) + " s");
}

Result<void> receive_for_resume(VM& vm, WaitOutcome) {
  // A message that came with the deadline is still taken. (The mailbox may still name
  // this wait as the one a message ends; a message ends no wait that is over.)
  Result<bool> received = vm.receive_now();
  if (!received) return std::move(received).take_error();
  if (*received) return {};
  return no_message(service_state(vm).receive_for_seconds);
}

// A VM that waits on its own thread (actor 1 of an interactive session) is not parked
// where a send could end its wait: it looks at its mailbox every millisecond until the
// deadline instead, as the session's `receive` does, and its timer waits look at the
// session's interrupt flag meanwhile.
constexpr std::int64_t kPollStepUs = 1000;

Result<void> receive_for_poll(VM& vm, WaitOutcome) {
  Result<bool> received = vm.receive_now();
  if (!received) return std::move(received).take_error();
  if (*received) return {};
  const ServiceState& state = service_state(vm);
  const std::int64_t now = steady_now_us();
  if (now >= state.receive_for_deadline_us) return no_message(state.receive_for_seconds);
  vm.request_wait(
      WaitRequest{WaitKind::Timer, -1, std::min(state.receive_for_deadline_us, now + kPollStepUs)},
      &receive_for_poll);
  return {};
}

}  // namespace

Result<void> service_actor_self(VM& vm) {
  // Outside the actor runtime (a `proc` thread) there is no actor: 0, which names none.
  const std::uint64_t pid = vm.scheduler() ? vm.scheduler()->pid : 0;
  vm.push(Value::number(static_cast<double>(pid)));
  return {};
}

Result<void> service_actor_alive(VM& vm) {
  Result<double> v = vm.pop_float("actor.alive: expected pid Float");
  if (!v) return std::move(v).take_error();
  bool alive = false;
  const double d = *v;
  if (vm.scheduler() && d >= 1 && std::trunc(d) == d) {
    const auto pid = static_cast<std::uint64_t>(std::min(d, 1.8e19));
    if (pid == vm.scheduler()->pid) {
      alive = true;
    } else if (std::shared_ptr<Mailbox> box = vm.scheduler()->core->find_mailbox(pid)) {
      std::lock_guard<std::mutex> lock(box->mutex);
      alive = !box->ended;
    }
  }
  vm.push(Value::boolean(alive));
  return {};
}

Result<void> service_actor_receive_for(VM& vm) {
  Result<double> v = vm.pop_float("actor.receive_for: expected Float seconds");
  if (!v) return std::move(v).take_error();
  const double seconds = *v;
  if (std::isnan(seconds) || seconds < 0) {
    return make_error("actor.receive_for: seconds must be 0 or more, got " +
                      float_display_text(seconds));
  }
  if (!vm.scheduler()) return make_error("receive: no scheduler attached");
  if (!vm.parks_in_runtime()) {
    service_state(vm).receive_for_seconds = seconds;
    service_state(vm).receive_for_deadline_us = deadline_after_seconds(seconds);
    return receive_for_poll(vm, WaitOutcome::Ready);
  }
  if (seconds == 0) {
    Result<bool> received = vm.receive_now();
    if (!received) return std::move(received).take_error();
    return *received ? Result<void>() : no_message(seconds);
  }
  service_state(vm).receive_for_seconds = seconds;
  Result<bool> received = vm.receive_or_wait(
      WaitRequest{WaitKind::Woken, -1, deadline_after_seconds(seconds)}, &receive_for_resume);
  if (!received) return std::move(received).take_error();
  return {};
}

}  // namespace vantorel
