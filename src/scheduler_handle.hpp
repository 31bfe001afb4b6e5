// What a running actor holds to reach the actor runtime: its pid, its mailbox, the
// function tables and the runtime itself. Kept apart from the scheduler so the VM can use
// it without knowing the scheduler's threads and queues; the runtime side of spawn, send
// and receive lives in scheduler.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "result.hpp"
#include "value.hpp"

namespace vantorel {

class VM;
struct SchedulerCore;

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

// One actor's mailbox. While the actor waits in `receive` on an empty mailbox its VM is
// parked here instead of being run again and again; the send that brings the next message
// takes it out and schedules it. The queue and the parked VM sit behind one lock, so a
// message can never slip in between "the mailbox is empty" and "the actor is parked".
struct Mailbox {
  Mailbox();
  ~Mailbox();  // out of line: a parked VM may still be here when the runtime stops
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  std::mutex mutex;  // held for one enqueue, one take, one park or unpark
  MessageQueue queue;
  std::unique_ptr<VM> parked;
  bool ended = false;  // the actor is gone: later messages are dropped
};

struct SchedulerHandle {
  std::uint64_t pid = 0;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<const FunctionTable> function_addresses;
  std::shared_ptr<const FunctionTable> function_arities;
  std::shared_ptr<SchedulerCore> core;

  // The checks a spawn makes before its arguments are popped: the name must have an
  // arity entry and that arity must equal the argument count.
  Result<void> check_spawn(std::string_view name, std::size_t arg_count) const;

  // Starts the actor and returns its pid (0 for a name without code address).
  Result<std::uint64_t> spawn(std::string name, std::vector<MessagePayload> args) const;

  // Puts the message into the mailbox of `target`; dropped silently when no such actor
  // lives. Wakes the target when it is parked in `receive`.
  void send(std::uint64_t target, MessagePayload message) const;

  enum class ReceiveStatus { Message, Empty, Closed };
  ReceiveStatus try_receive(MessagePayload& out) const;
};

// Float to pid: truncation toward zero, NaN and negatives give 0, values at or above
// 2^64 give the largest pid.
std::uint64_t float_to_index(double value);

}  // namespace vantorel
