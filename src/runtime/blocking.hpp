// The one way a service says "this call may wait a long time" (sleeping, accepting or
// reading a socket, connecting, taking a lock, a barrier, joining a thread, awaiting a
// job). While a thread is inside a BlockingScope the actor runtime lets another thread run
// its share of the actors, so an actor that waits in a service stops no one else. The
// services never learn how the scheduler does it; on a thread that runs no actors (the
// driver, a `proc` thread, a test) entering and leaving cost nothing and do nothing.
//
// Tests: tests/programs/actors/ (blocked actors with one worker).
#pragma once

#include <string_view>
#include <type_traits>

#include "support/result.hpp"

namespace vantorel {

// What the actor runtime installs on each of its threads.
struct BlockingHooks {
  // Called before the wait; an error (the runtime cannot spare another thread) fails the
  // service with that text and the wait does not happen.
  Result<void> (*enter)(void* context, std::string_view service) = nullptr;
  // Called after the wait; returns once this thread may run actors again.
  void (*leave)(void* context) = nullptr;
  void* context = nullptr;
};

// Installs (or, with nullptr, removes) the hooks of the calling thread.
void set_thread_blocking_hooks(const BlockingHooks* hooks);

class [[nodiscard]] BlockingScope {
 public:
  // Enters a blocking section for `service` (its source name, as in "time.sleep"), which
  // names the caller in the error when the runtime has no thread to spare.
  static Result<BlockingScope> enter(std::string_view service);

  BlockingScope(BlockingScope&& other) noexcept : hooks_(other.hooks_) { other.hooks_ = nullptr; }
  BlockingScope& operator=(BlockingScope&&) = delete;
  BlockingScope(const BlockingScope&) = delete;
  ~BlockingScope();

 private:
  explicit BlockingScope(const BlockingHooks* hooks) : hooks_(hooks) {}
  const BlockingHooks* hooks_;
};

namespace detail {
template <typename T>
struct BlockedResult {
  using type = Result<T>;
};
// A wait that can fail itself gives its own Result: the section's error or the wait's.
template <typename T>
struct BlockedResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace detail

// Runs `wait()` inside a blocking section: the usual form for a service. The result is
// the wait's value (its own Result, when it returns one), or the error of a runtime
// that had no thread to spare, in which case the wait did not happen.
//   Result<void> slept = while_blocked("time.sleep", [&] { std::this_thread::sleep_for(d); });
template <typename F>
auto while_blocked(std::string_view service, F&& wait) ->
    typename detail::BlockedResult<decltype(wait())>::type {
  Result<BlockingScope> scope = BlockingScope::enter(service);
  if (!scope) return std::move(scope).take_error();
  if constexpr (std::is_void_v<decltype(wait())>) {
    wait();
    return {};
  } else {
    return wait();
  }
}

}  // namespace vantorel
