// What a running actor holds to reach the actor runtime: its pid, the function tables,
// and the runtime's own state for it (its mailbox, the scheduler), which the VM never
// looks into. The runtime fills in the operations behind spawn, send and receive
// (runtime/scheduler.cpp), so the interpreter knows no scheduler, thread or queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "vm/chunk.hpp"
#include "vm/value.hpp"
#include "vm/waiting.hpp"

namespace vantorel {

struct Mailbox;        // runtime/mailbox.hpp
struct SchedulerCore;  // runtime/scheduler.hpp
struct SchedulerHandle;

// Something other than a value that a message carries to one actor (a connection handed
// to it): the receiver's services adopt it when the message is received, and it is
// released with the message when no one receives it.
struct Handover {
  enum class Kind : std::uint8_t { Connection, ClusterMessage };
  Kind kind = Kind::Connection;
  std::unique_ptr<void, void (*)(void*)> thing{nullptr, nullptr};
};

// A value that may travel between actors: Float, String, Boolean or Vacuum. Strings are
// immutable shared buffers whose count is atomic, so a message shares the sender's text
// instead of copying it; the taint bit is never carried.
//
// A handover rides in the same word: an Object value, which no message may otherwise
// carry, holding its address. So ordinary messages stay one value wide.
class MessagePayload {
 public:
  MessagePayload() = default;
  MessagePayload(MessagePayload&&) noexcept = default;
  MessagePayload& operator=(MessagePayload&& o) noexcept {
    if (this != &o) {
      drop_handover();
      value_ = std::move(o.value_);
    }
    return *this;
  }
  ~MessagePayload() { drop_handover(); }
  static Result<MessagePayload> from_value(const Value& value);
  static MessagePayload handover(std::unique_ptr<Handover> handover);
  bool is_handover() const { return value_.is_object(); }
  std::unique_ptr<Handover> take_handover() &&;
  // Not for a handover.
  Value into_value() && { return std::move(value_); }
  const Value& value() const { return value_; }

 private:
  explicit MessagePayload(Value v) : value_(std::move(v)) {}
  void drop_handover() {
    if (value_.is_object()) [[unlikely]]
      (void)std::move(*this).take_handover();
  }
  Value value_;
};

inline constexpr const char* kObjectsCannotCross =
    "send: object graphs cannot cross actor boundaries in Phase 5 (only Float, String, "
    "Boolean, Vacuum). Use serialize in 5.1.";

enum class ReceiveStatus { Message, Empty, Closed };

// The runtime's side of the actor instructions.
struct ActorOps {
  Result<std::uint64_t> (*spawn)(const SchedulerHandle& self, std::string name,
                                 std::vector<MessagePayload> args);
  // False when no actor with that pid lives; the message is then left to the caller.
  bool (*send)(const SchedulerHandle& self, std::uint64_t target, MessagePayload& message);
  ReceiveStatus (*try_receive)(const SchedulerHandle& self, MessagePayload& out);
  // Starts a service wait of the actor: the runtime parks it once its VM leaves the loop,
  // and the Waker ends the wait from any thread.
  Waker (*begin_wait)(const SchedulerHandle& self);
  // Takes the next message or, when there is none, starts a service wait that the next
  // message ends (Empty then): under one lock, so no message slips in between.
  ReceiveStatus (*receive_or_begin_wait)(const SchedulerHandle& self, MessagePayload& out);
};

struct SchedulerHandle {
  std::uint64_t pid = 0;
  std::shared_ptr<Mailbox> mailbox;
  std::shared_ptr<const FunctionTable> function_addresses;
  std::shared_ptr<const FunctionTable> function_arities;
  std::shared_ptr<SchedulerCore> core;
  const ActorOps* ops = nullptr;

  // The checks a spawn makes before its arguments are popped: the name must have an
  // arity entry and that arity must equal the argument count.
  Result<void> check_spawn(std::string_view name, std::size_t arg_count) const;

  // Starts the actor and returns its pid (0 for a name without code address).
  Result<std::uint64_t> spawn(std::string name, std::vector<MessagePayload> args) const {
    return ops->spawn(*this, std::move(name), std::move(args));
  }

  // Puts the message into the mailbox of `target`; dropped silently when no such actor
  // lives. Wakes the target when it is parked in `receive`.
  void send(std::uint64_t target, MessagePayload message) const {
    ops->send(*this, target, message);
  }
  // A send that tells whether the target lives; when not, `message` is still the caller's.
  bool deliver(std::uint64_t target, MessagePayload& message) const {
    return ops->send(*this, target, message);
  }

  ReceiveStatus try_receive(MessagePayload& out) const { return ops->try_receive(*this, out); }
};

}  // namespace vantorel
