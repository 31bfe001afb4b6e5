// The timer heap: the standard sift-up and sift-down on a vector, earliest deadline at
// the front.
#include "runtime/timers.hpp"

#include <algorithm>

namespace vantorel {

namespace {

bool later(const TimerEntry& a, const TimerEntry& b) { return a.deadline_us > b.deadline_us; }

}  // namespace

bool TimerQueue::add(TimerEntry entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t deadline = entry.deadline_us;
  heap_.push_back(std::move(entry));
  std::push_heap(heap_.begin(), heap_.end(), later);
  const bool earliest = heap_.front().deadline_us == deadline;
  publish_locked();
  return earliest;
}

std::size_t TimerQueue::take_due(std::int64_t now_us, std::size_t max,
                                 std::vector<TimerEntry>& out) {
  if (next_deadline() > now_us) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t taken = 0;
  while (taken < max && !heap_.empty() && heap_.front().deadline_us <= now_us) {
    std::pop_heap(heap_.begin(), heap_.end(), later);
    out.push_back(std::move(heap_.back()));
    heap_.pop_back();
    ++taken;
  }
  // A burst of sleepers leaves a large vector behind; give it back once mostly empty.
  if (heap_.capacity() > 4096 && heap_.size() < heap_.capacity() / 8) heap_.shrink_to_fit();
  publish_locked();
  return taken;
}

void TimerQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TimerEntry>().swap(heap_);
  publish_locked();
}

}  // namespace vantorel
