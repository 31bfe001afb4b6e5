// The blocking pool: threads for the work that cannot be made to wait without a thread
// (reading and writing regular files, which the poller cannot watch). An actor hands the
// work here and parks; the thread that finishes it wakes the actor. Threads start on
// demand up to kMaxBlockingThreads; beyond that the work queues, so a burst of calls waits
// its turn instead of failing.
//
// Tests: tests/programs/actors/ (many actors reading files at once).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "support/result.hpp"

namespace vantorel {

// Threads of the pool at most: more calls at once than that mostly wait for the same disk.
inline constexpr std::size_t kMaxBlockingThreads = 64;
// Queued calls at most, a memory bound far beyond any real program.
inline constexpr std::size_t kMaxQueuedBlockingCalls = 1'000'000;

class BlockingPool {
 public:
  static BlockingPool& instance();
  // Queues `job`; fails (naming `service`) only when the queue is full.
  Result<void> submit(std::string_view service, std::function<void()> job);

 private:
  BlockingPool() = default;
  void serve();

  std::mutex mutex_;  // guards everything below
  std::condition_variable work_;
  std::deque<std::function<void()>> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

}  // namespace vantorel
