// An actor's mailbox: the queue its messages wait in and the place its VM is parked while
// it waits in `receive`. Reached by the VM only through its SchedulerHandle.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "vm/scheduler_handle.hpp"
#include "vm/vm.hpp"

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
struct Mailbox {
  std::mutex mutex;  // held for one enqueue, one take, one park or unpark
  MessageQueue queue;
  std::unique_ptr<VM> parked;
  bool ended = false;  // the actor is gone: later messages are dropped
};

}  // namespace vantorel
