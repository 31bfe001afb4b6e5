// The actor side of spawn, send and receive.
#include "scheduler_handle.hpp"

#include <cmath>
#include <limits>

namespace vantorel {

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
  return static_cast<std::uint64_t>(value);
}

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

Result<std::uint64_t> SchedulerHandle::spawn(std::string name,
                                             std::vector<MessagePayload> args) const {
  auto [reply_tx, reply_rx] = make_channel<std::uint64_t>(1);
  if (!spawn_tx.send(SpawnRequest{std::move(name), std::move(args), std::move(reply_tx)})) {
    return make_error("spawn: scheduler queue closed: sending on a closed channel");
  }
  auto pid = reply_rx.recv();
  if (!pid) return make_error("spawn: scheduler dropped reply: receiving on a closed channel");
  return *pid;
}

void SchedulerHandle::send(std::uint64_t target, MessagePayload message) const {
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    auto it = registry->mailboxes.find(target);
    if (it != registry->mailboxes.end()) it->second.send(std::move(message));
  }
  progress->fetch_add(1);
}

SchedulerHandle::ReceiveStatus SchedulerHandle::try_receive(MessagePayload& out) const {
  std::lock_guard<std::mutex> lock(mailbox->mutex);
  switch (mailbox->rx.try_recv(out)) {
    case Receiver<MessagePayload>::TryStatus::Value: return ReceiveStatus::Message;
    case Receiver<MessagePayload>::TryStatus::Empty: return ReceiveStatus::Empty;
    case Receiver<MessagePayload>::TryStatus::Closed: return ReceiveStatus::Closed;
  }
  return ReceiveStatus::Closed;
}

}  // namespace vantorel
