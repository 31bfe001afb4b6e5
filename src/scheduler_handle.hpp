// What a running actor holds to reach the actor runtime: its pid and mailbox, the
// mailbox registry, the spawn channel, the function tables and the progress counter.
// Kept apart from the scheduler itself so the VM can use it without knowing the
// scheduler's threads and queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel.hpp"
#include "result.hpp"
#include "value.hpp"

namespace vantorel {

using FunctionTable = std::unordered_map<std::string, std::size_t>;

// A value that may travel between actors: Float, String, Boolean or Vacuum. Strings are
// immutable shared buffers whose count is atomic, so a message shares the sender's text
// instead of copying it; the taint bit is never carried.
class MessagePayload {
 public:
  MessagePayload() = default;
  static Result<MessagePayload> from_value(const Value& value);
  Value into_value() && { return std::move(value_); }
  const Value& value() const { return value_; }

 private:
  explicit MessagePayload(Value v) : value_(std::move(v)) {}
  Value value_;
};

inline constexpr const char* kObjectsCannotCross =
    "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, "
    "Boolean, Vacuum). Use serialize in 5.1.";

struct SpawnRequest {
  std::string function_name;
  std::vector<MessagePayload> args;
  Sender<std::uint64_t> pid_reply;
};

// The text of the request that tells the supervisor to stop: a NUL then "shutdown".
inline const std::string kShutdownRequestName = std::string("\0shutdown", 9);

// pid -> sending end of that actor's mailbox; a pid is present exactly while its actor lives.
struct MailboxRegistry {
  std::mutex mutex;  // held for one lookup, insert, removal, or one enqueue in send
  std::unordered_map<std::uint64_t, Sender<MessagePayload>> mailboxes;
};

// The receiving end of one actor's mailbox, behind the lock that makes a take atomic.
struct Mailbox {
  std::mutex mutex;  // held for one non-waiting take
  Receiver<MessagePayload> rx;
};

struct SchedulerHandle {
  std::uint64_t pid = 0;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<MailboxRegistry> registry;
  Sender<SpawnRequest> spawn_tx;
  std::shared_ptr<const FunctionTable> function_addresses;
  std::shared_ptr<const FunctionTable> function_arities;
  std::shared_ptr<std::atomic<std::uint64_t>> progress;

  // The checks a spawn makes before its arguments are popped: the name must have an
  // arity entry and that arity must equal the argument count.
  Result<void> check_spawn(std::string_view name, std::size_t arg_count) const;

  // Sends the request and blocks until the supervisor answers with the new pid (0 for a
  // name without code address).
  Result<std::uint64_t> spawn(std::string name, std::vector<MessagePayload> args) const;

  // Puts the message into the mailbox of `target` (dropped silently when no such actor
  // lives) and counts the send as progress either way.
  void send(std::uint64_t target, MessagePayload message) const;

  enum class ReceiveStatus { Message, Empty, Closed };
  ReceiveStatus try_receive(MessagePayload& out) const;
};

// Float to pid: truncation toward zero, NaN and negatives give 0, values at or above
// 2^64 give the largest pid.
std::uint64_t float_to_index(double value);

}  // namespace vantorel
