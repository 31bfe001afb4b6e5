// Message values and the spawn checks that need only the function tables. The runtime
// side of spawn, send and receive is in runtime/scheduler.cpp.
#include "vm/scheduler_handle.hpp"

namespace vantorel {

Result<MessagePayload> MessagePayload::from_value(const Value& value) {
  if (value.is_object()) return make_error(kObjectsCannotCross);
  Value copy = value;
  copy.set_taint(0);
  return MessagePayload(std::move(copy));
}

MessagePayload MessagePayload::handover(std::unique_ptr<Handover> handover) {
  return MessagePayload(Value::object(reinterpret_cast<std::uintptr_t>(handover.release())));
}

std::unique_ptr<Handover> MessagePayload::take_handover() && {
  if (!value_.is_object()) return nullptr;
  auto* h = reinterpret_cast<Handover*>(static_cast<std::uintptr_t>(value_.as_object()));
  value_ = Value();
  return std::unique_ptr<Handover>(h);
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

}  // namespace vantorel
