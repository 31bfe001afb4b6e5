// Program output through stdio (one lock per write, a buffer that fills before a system
// call), with a flusher thread that, once something was written, waits a moment for more
// and then flushes: a stream of lines costs one write per batch, and a lone line is
// visible within kFlushDelay.
#include "support/output.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace vantorel {

namespace {

// How long written output may wait in the buffer: well under what a person watching a
// log notices, long enough that a burst of lines goes out in a few writes.
constexpr auto kFlushDelay = std::chrono::milliseconds(20);

struct Flusher {
  std::mutex mutex;
  std::condition_variable written;
  std::atomic<bool> dirty{false};
};

Flusher& flusher() {
  // Never destroyed: the thread runs until the process ends.
  static Flusher* f = [] {
    auto* made = new Flusher();
    std::thread([made] {
      for (;;) {
        {
          std::unique_lock<std::mutex> lock(made->mutex);
          made->written.wait(lock, [made] { return made->dirty.load(); });
        }
        std::this_thread::sleep_for(kFlushDelay);
        // Cleared before the flush: a write that comes during it asks for another.
        made->dirty.store(false);
        std::fflush(stdout);
      }
    }).detach();
    return made;
  }();
  return *f;
}

}  // namespace

void write_program_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  Flusher& f = flusher();
  if (!f.dirty.load(std::memory_order_relaxed) && !f.dirty.exchange(true)) {
    std::lock_guard<std::mutex> lock(f.mutex);
    f.written.notify_one();
  }
}

void flush_program_output() { std::fflush(stdout); }

void write_diagnostic(std::string_view text) {
  std::fflush(stdout);
  // One write per line, so lines of different actors never mix.
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void flush_and_exit_on_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    std::thread([set] {
      for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        std::fflush(stdout);
        std::_Exit(128 + signal);
      }
    }).detach();
  });
}

}  // namespace vantorel
