// The service dispatch behind SystemInvoke, program output, and the actor instructions
// SpawnFn, Send and Receive (which reach the actor runtime through the VM's
// SchedulerHandle).
//
// The dispatch runs the handler that the installed ServiceTable has for the selector. A
// service without one (none installed, or not part of this build) fails with an error of
// its own, which SystemInvoke routes like any service error.
#include <algorithm>
#include <array>
#include <cstdio>

#include "support/output.hpp"
#include "vm/service_catalogue.hpp"
#include "vm/vm.hpp"

namespace vantorel {

Result<void> VM::execute_syscall(SysCall sc) {
  // A selector beyond the table can only come from a damaged program.
  if (static_cast<std::size_t>(sc) >= kSysCallCount) {
    return make_error("SystemInvoke: unknown service selector " +
                      std::to_string(static_cast<unsigned>(sc)));
  }
  ServiceHandler handler =
      services_ == nullptr ? nullptr : services_->handlers[static_cast<std::size_t>(sc)];
  if (handler == nullptr) {
    return make_error(std::string(service_info(sc).source_name) +
                      ": this service is not available in this build");
  }
  Result<void> r = handler(*this);
  // A VM outside the actor runtime does its waiting here, on its own thread.
  while (r.ok() && wait_.active && !parks_in_runtime()) r = wait_here();
  if (!r.ok()) wait_.active = false;
  return r;
}

void VM::write_output(std::string_view text) {
  if (output_ != nullptr) {
    output_->append(text);
  } else {
    write_program_output(text);
  }
}

Result<void> VM::op_spawn(const Instr& in) {
  if (!scheduler_) return make_error("spawn: no scheduler attached.");
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  std::size_t argc = in.b;
  Result<void> check = scheduler_->check_spawn(*name, argc);
  if (!check.ok()) return check;
  std::vector<MessagePayload> args;
  args.reserve(std::min(argc, stack_len_));
  for (std::size_t k = 0; k < argc; ++k) {
    Result<Value> v = pop();
    if (!v.ok()) return std::move(v).take_error();
    Result<MessagePayload> payload = MessagePayload::from_value(*v);
    if (!payload.ok()) return std::move(payload).take_error();
    args.push_back(std::move(*payload));
  }
  std::reverse(args.begin(), args.end());
  Result<std::uint64_t> pid = scheduler_->spawn(std::move(*name), std::move(args));
  if (!pid.ok()) return std::move(pid).take_error();
  push(Value::number(static_cast<double>(*pid)));
  return {};
}

Result<void> VM::op_send() {
  if (!scheduler_) return make_error("send: no scheduler attached");
  Result<Value> message = pop();
  if (!message.ok()) return std::move(message).take_error();
  Result<Value> target = pop();
  if (!target.ok()) return std::move(target).take_error();
  if (!target->is_float()) {
    return make_error("send: target must be a PID (Float), got " + debug_form(*target));
  }
  std::uint64_t pid = index_from_float(target->as_float());
  Result<MessagePayload> payload = MessagePayload::from_value(*message);
  if (!payload.ok()) return std::move(payload).take_error();
  scheduler_->send(pid, std::move(*payload));
  push(Value());
  return {};
}

namespace {
constexpr char kMailboxClosed[] = "receive: mailbox channel closed";
}  // namespace

// Pushes a received message. False when it was a handover that the services dropped:
// nothing is pushed, and the caller looks for the next message.
Result<bool> VM::take_message(MessagePayload message) {
  if (message.is_handover()) [[unlikely]] {
    std::unique_ptr<Handover> handover = std::move(message).take_handover();
    if (services_ == nullptr || services_->adopt == nullptr) {
      push(Value());
      return true;
    }
    return services_->adopt(*this, *handover);
  }
  push(std::move(message).into_value());
  return true;
}

Result<bool> VM::receive_now() {
  for (;;) {
    MessagePayload message;
    switch (scheduler_->try_receive(message)) {
      case ReceiveStatus::Message: {
        Result<bool> taken = take_message(std::move(message));
        if (!taken.ok() || *taken) return taken;
        continue;
      }
      case ReceiveStatus::Empty: return false;
      case ReceiveStatus::Closed: break;
    }
    return make_error(kMailboxClosed);
  }
}

Result<bool> VM::receive_or_wait(const WaitRequest& request, ServiceResume resume) {
  for (;;) {
    MessagePayload message;
    switch (scheduler_->ops->receive_or_begin_wait(*scheduler_, message)) {
      case ReceiveStatus::Message: {
        Result<bool> taken = take_message(std::move(message));
        if (!taken.ok() || *taken) return taken;
        continue;
      }
      case ReceiveStatus::Empty:
        wait_.active = true;
        wait_.finished = false;
        wait_.request = request;
        wait_.resume = resume;
        return false;
      case ReceiveStatus::Closed: break;
    }
    return make_error(kMailboxClosed);
  }
}

Result<VMOutcome> VM::op_receive(bool& must_wait) {
  if (!scheduler_) return make_error("receive: no scheduler attached");
  Result<bool> received = receive_now();
  if (!received.ok()) return std::move(received).take_error();
  if (!*received) {
    --ip_;
    must_wait = true;
  }
  return VMOutcome::Yielded;
}

}  // namespace vantorel
