// The blocking pool's threads: each takes the oldest queued job, runs it, and waits for
// the next. They are started on demand and live as long as the process.
#include "runtime/blocking_pool.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "runtime/threads.hpp"

namespace vantorel {

BlockingPool& BlockingPool::instance() {
  // Never destroyed: its threads may still run while the process exits.
  static BlockingPool* pool = new BlockingPool();
  return *pool;
}

Result<void> BlockingPool::submit(std::string_view service, std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (queue_.size() >= kMaxQueuedBlockingCalls) {
    return make_error(std::string(service) + ": too many calls waiting for a thread (limit " +
                      std::to_string(kMaxQueuedBlockingCalls) + ")");
  }
  queue_.push_back(std::move(job));
  if (idle_ > 0) {
    work_.notify_one();
  } else if (threads_ < kMaxBlockingThreads) {
    try {
      std::thread([this] { serve(); }).detach();
      ++threads_;
    } catch (const std::system_error&) {
      // The threads there are take the job in turn; with none, the next submit tries again.
    }
  }
  return {};
}

void BlockingPool::serve() {
  name_this_thread("Vantorel-blocking");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    work_.wait(lock, [this] { return !queue_.empty(); });
    --idle_;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace vantorel
