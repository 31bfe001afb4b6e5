// The readiness poller: every socket of the process is registered once, edge-triggered,
// and an actor whose socket operation would block parks on it until the poller sees it
// ready. Behind this small interface sits epoll; the scheduler's workers take turns
// waiting in it (one at a time), so no thread is ever held per waiting socket.
//
// Lost wake-ups are the danger of edge triggering: readiness that arrives between "the
// operation would block" and "the actor is parked" comes only once. So a service first
// arms the descriptor (forgets what it saw before), then tries the operation, and only
// then parks; readiness that came in between is remembered, and parking finds it and
// does not wait.
//
// Descriptors are told apart from a later socket with the same number by a generation
// the event carries, so a late event for a closed socket wakes nobody.
//
// Tests: tests/unit/poller_test.cpp, tests/net/ (servers and clients with real peers).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/mailbox.hpp"
#include "support/result.hpp"

namespace vantorel {

enum class Direction : std::uint8_t { Read = 0, Write = 1 };

class Poller {
 public:
  // The process's poller, made on first use.
  static Poller& instance();

  // Registers a non-blocking socket; the error is the system's text.
  Result<void> watch(int fd);
  // Forgets a socket; call before closing it.
  void unwatch(int fd);
  // Before an attempt at an operation in direction `d`.
  void arm(int fd, Direction d);
  // Parks `target` on the descriptor until it is ready in direction `d`. False when it
  // became ready since it was armed: then nothing was parked and the caller goes on.
  bool await(int fd, Direction d, WaitTarget target);
  // Waits at most `timeout_ms` (-1: without end, 0: not at all) and appends the targets of
  // the descriptors found ready. Only one thread polls at a time: another caller returns
  // at once with nothing (false).
  bool poll(int timeout_ms, std::vector<WaitTarget>& woken);
  // Makes a poll() that is waiting now return.
  void interrupt();
  // Whether any socket is registered (else there is nothing to poll for).
  bool has_watches() const { return watches_.load(std::memory_order_relaxed) != 0; }

  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

 private:
  Poller();
  ~Poller();

  struct Side {
    bool ready = false;
    WaitTarget waiter;
  };
  struct Slot {
    std::mutex mutex;  // guards the fields below
    std::uint32_t generation = 0;
    bool watched = false;
    Side sides[2];
  };
  static constexpr std::size_t kSlotsPerChunk = 1024;
  static constexpr std::size_t kChunks = 4096;  // descriptors up to 4 Mi
  using Chunk = std::array<Slot, kSlotsPerChunk>;
  // The slot of `fd`, made when `make`; nullptr beyond the table or not made.
  Slot* slot(int fd, bool make);

  int epoll_fd_ = -1;
  int event_fd_ = -1;
  std::mutex poll_mutex_;    // held by the thread that polls
  std::mutex chunks_mutex_;  // guards making chunks
  std::array<std::atomic<Chunk*>, kChunks> chunks_{};
  std::atomic<std::size_t> watches_{0};
};

}  // namespace vantorel
