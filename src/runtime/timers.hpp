// The actor runtime's timers: every service wait with a deadline (a sleep, a socket read
// with a time limit) puts one entry here, and the workers take the due ones out and end
// those waits. A binary min-heap in one vector: an entry is four words, adding one
// allocates nothing once the vector has grown, and a million sleepers cost 40 MB.
// Entries are never removed early: a wait that ended another way leaves its entry, which
// ends nothing when it comes due, or, when the actor waits again with a later deadline,
// is filed again for that one (see Mailbox::timer_latest): at most one live entry per
// waiting actor in the common case.
//
// Tests: tests/programs/actors/ (sleepers, receive_with_time_out), tests/net/echo_many.py.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/mailbox.hpp"
#include "vm/waiting.hpp"

namespace vantorel {

// The wait it ends, and how, the mailbox says when the entry comes due.
struct TimerEntry {
  std::int64_t deadline_us = 0;
  std::shared_ptr<Mailbox> box;
};

class TimerQueue {
 public:
  // Adds an entry; true when it is now the earliest (a poller waiting for a later one
  // must look again).
  bool add(TimerEntry entry);
  // The earliest deadline, kNoDeadline when there is none; read without the lock.
  std::int64_t next_deadline() const { return next_.load(std::memory_order_acquire); }
  // Moves at most `max` entries due at `now_us` into `out`, earliest first; the count.
  std::size_t take_due(std::int64_t now_us, std::size_t max, std::vector<TimerEntry>& out);
  bool empty() const { return next_deadline() == kNoDeadline; }
  // Drops every entry (the run is over).
  void clear();

 private:
  void publish_locked() {
    next_.store(heap_.empty() ? kNoDeadline : heap_.front().deadline_us, std::memory_order_release);
  }
  std::mutex mutex_;  // guards heap_
  std::vector<TimerEntry> heap_;
  std::atomic<std::int64_t> next_{kNoDeadline};
};

}  // namespace vantorel
