// An actor's mailbox: the queue its messages wait in and the place its VM is parked while
// it waits in `receive`. Reached by the VM only through its SchedulerHandle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "vm/scheduler_handle.hpp"
#include "vm/vm.hpp"
#include "vm/waiting.hpp"

namespace vantorel {

// A first-in first-out queue of messages that costs nothing until its first message:
// most actors hold a handful at most, and a program may keep a hundred thousand of them
// waiting.
class MessageQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push(MessagePayload m) { items_.push_back(std::move(m)); }
  MessagePayload pop() {
    MessagePayload m = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= kCompactAfter && head_ * 2 >= items_.size()) {
      // A long mailbox read while it is still being filled: drop the consumed front.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return m;
  }
  void clear() {
    std::vector<MessagePayload>().swap(items_);
    head_ = 0;
  }

 private:
  static constexpr std::size_t kCompactAfter = 1024;
  std::vector<MessagePayload> items_;
  std::size_t head_ = 0;
};

// While the actor waits in `receive` on an empty mailbox its VM is parked here instead of
// being run again and again; the send that brings the next message takes it out and
// schedules it. The queue and the parked VM sit behind one lock, so a message can never
// slip in between "the mailbox is empty" and "the actor is parked".
//
// The same place holds the VM while the actor waits in a service (a sleep, a socket, work
// done elsewhere). Each such wait has an id; whatever ends it (a timer, the poller, a
// Waker) names the id, so only the first of them counts and a late one for an earlier
// wait ends nothing. A wait may end before the actor is parked (the work was that quick):
// its outcome is kept, and the actor goes on instead of parking.
struct Mailbox {
  std::mutex mutex;  // held for one enqueue, one take, one park or unpark
  MessageQueue queue;
  std::unique_ptr<VM> parked;
  bool ended = false;                      // the actor is gone: later messages are dropped
  bool parked_in_service = false;          // `parked` waits on a service, not on the queue
  bool in_wait = false;                    // a service wait began and has not ended
  std::uint64_t wait_id = 0;               // the latest service wait
  WaitOutcome early = WaitOutcome::Ready;  // how a wait that ended before parking ended
  // The service wait (by id) that the next message ends (`actor.receive_for`); 0: none.
  // A stale id left here ends nothing: ids only grow.
  std::uint64_t message_ends_wait = 0;
  // The parked wait's deadline, and how it ends then; kNoDeadline while no wait with a
  // deadline is parked.
  std::int64_t deadline_us = kNoDeadline;
  WaitOutcome deadline_outcome = WaitOutcome::TimedOut;
  // The deadline of a timer entry filed for this actor and not yet due (kNoDeadline:
  // none known). A wait files no entry when that one comes due no later than its own
  // deadline: the entry, once due, files the next for the wait's deadline. So an actor
  // that waits again and again with the same time limit (a server loop, `actor.receive_for`
  // in a conversation) keeps one entry instead of one per wait.
  std::int64_t timer_latest = kNoDeadline;
  // The actor is registered under a name on a server: other processes may send to it at
  // any time, so while it waits in `receive` it is not counted as parked and the
  // deadlock rule never ends it (`parked_uncounted` says how the parked VM was counted).
  bool outside_reachable = false;
  bool parked_uncounted = false;
};

// Who a timer or a ready descriptor wakes: an actor's service wait.
struct WaitTarget {
  std::shared_ptr<Mailbox> box;
  std::uint64_t wait_id = 0;
};

}  // namespace vantorel
