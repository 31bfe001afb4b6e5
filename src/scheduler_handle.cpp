// Message values and pids. The runtime side of spawn, send and receive is in scheduler.cpp.
#include "scheduler_handle.hpp"

#include <cmath>
#include <limits>

namespace vantorel {

// Objects are refused with kObjectsCannotCross; any other value is copied with its taint set to 0,
// so a receiver never inherits the sender's taint.
Result<MessagePayload> MessagePayload::from_value(const Value& value) {
  if (value.is_object()) return make_error(kObjectsCannotCross);
  Value copy = value;
  copy.set_taint(0);
  return MessagePayload(std::move(copy));
}

std::uint64_t float_to_index(double value) {
  if (std::isnan(value) || value <= 0.0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Only values in (0, 2^64) reach this cast, which keeps it defined; 3.9 truncates to 3.
  return static_cast<std::uint64_t>(value);
}

// Only the arity table is consulted; a name passing here may still lack a code address, and the
// supervisor then answers with pid 0.
Result<void> SchedulerHandle::check_spawn(std::string_view name, std::size_t arg_count) const {
  auto it = function_arities->find(std::string(name));
  if (it == function_arities->end()) {
    return make_error("spawn: function '" + std::string(name) + "' is not registered");
  }
  if (it->second != arg_count) {
    return make_error("spawn: '" + std::string(name) + "' expects " + std::to_string(it->second) +
                      " args, got " + std::to_string(arg_count));
  }
  return {};
}

SchedulerHandle::ReceiveStatus SchedulerHandle::try_receive(MessagePayload& out) const {
  std::lock_guard<std::mutex> lock(mailbox->mutex);
  // Closed is checked before the queue, so messages left in an ended mailbox are never returned.
  if (mailbox->ended) return ReceiveStatus::Closed;
  if (mailbox->queue.empty()) return ReceiveStatus::Empty;
  // The emptiness test and the pop happen under one lock, so the queue cannot change between them.
  out = mailbox->queue.pop();
  return ReceiveStatus::Message;
}

}  // namespace vantorel
