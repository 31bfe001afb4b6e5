// The service dispatch behind SystemInvoke, printing, and the actor instructions SpawnFn,
// Send and Receive (which reach the actor runtime through the VM's SchedulerHandle).
//
// Services whose implementation is not part of this build fail with an error of their
// own, which SystemInvoke routes like any service error.
#include <algorithm>
#include <array>
#include <cstdio>

#include "vm.hpp"
#include "vm_files.hpp"

namespace vantorel {

namespace {

const char kStackUnderflow[] = "Stack underflow";

// The source name of every service, in selector order.
constexpr std::array<std::string_view, kSysCallCount> kServiceNames = {
    "transmit",           "fs.airlock",        "fs.write",          "fs.exists",
    "fs.delete",          "net.fetch",         "net.post",          "net.listen",
    "net.accept",         "net.recv",          "net.send",          "net.close",
    "time.now",           "time.format",       "time.diff",         "time.sleep",
    "time.parse",         "time.components",   "proc.cpu_count",    "proc.thread",
    "proc.thread_join",   "proc.thread_pool",  "proc.pool_submit",  "proc.pool_await",
    "proc.pool_shutdown", "proc.parallel_map", "proc.parallel_for", "proc.mutex_new",
    "proc.mutex_lock",    "proc.mutex_unlock", "proc.atomic_new",   "proc.atomic_get",
    "proc.atomic_set",    "proc.atomic_add",   "proc.barrier_new",  "proc.barrier_wait",
};

}  // namespace

// Each file service pops its arguments, passes both their text and their taint flag to the
// matching fs_ helper, and pushes exactly one result. On any failure it returns before pushing, so
// arguments already popped stay consumed.
Result<void> VM::execute_syscall(SysCall sc) {
  switch (sc) {
    case SysCall::Transmit: return op_transmit();
    case SysCall::AirlockRead: {
      Result<PoppedString> path = pop_string();
      if (!path) return std::move(path).take_error();
      Result<std::string> text = fs_airlock(path->text, path->tainted);
      if (!text) return std::move(text).take_error();
      // The read text goes back as an external string rather than through plain push, unlike the
      // boolean and empty results below.
      push_external_string(Value::string(*text));
      return {};
    }
    case SysCall::FileWrite: {
      // Content is popped first because it lies on top, so a program must push the path before the
      // content.
      Result<PoppedString> content = pop_string();
      if (!content) return std::move(content).take_error();
      Result<PoppedString> path = pop_string();
      if (!path) return std::move(path).take_error();
      Result<void> written = fs_write(path->text, path->tainted, content->text, content->tainted);
      if (!written) return written;
      // An empty Value is pushed so that a write, like every other service call, leaves one value
      // on the stack.
      push(Value());
      return {};
    }
    case SysCall::FileExists: {
      Result<PoppedString> path = pop_string();
      if (!path) return std::move(path).take_error();
      Result<bool> exists = fs_exists(path->text, path->tainted);
      if (!exists) return std::move(exists).take_error();
      push(Value::boolean(*exists));
      return {};
    }
    case SysCall::FileDelete: {
      Result<PoppedString> path = pop_string();
      if (!path) return std::move(path).take_error();
      Result<void> deleted = fs_delete(path->text, path->tainted);
      if (!deleted) return deleted;
      push(Value());
      return {};
    }
    case SysCall::NetFetch:
    case SysCall::NetPost:
    case SysCall::NetListen:
    case SysCall::NetAccept:
    case SysCall::NetRecv:
    case SysCall::NetSend:
    case SysCall::NetClose:
    case SysCall::TimeNow:
    case SysCall::TimeFormat:
    case SysCall::TimeDiff:
    case SysCall::TimeSleep:
    case SysCall::TimeParse:
    case SysCall::TimeComponents:
    case SysCall::ProcCpuCount:
    case SysCall::ProcThread:
    case SysCall::ProcThreadJoin:
    case SysCall::ProcThreadPool:
    case SysCall::ProcPoolSubmit:
    case SysCall::ProcPoolAwait:
    case SysCall::ProcPoolShutdown:
    case SysCall::ProcParallelMap:
    case SysCall::ProcParallelFor:
    case SysCall::ProcMutexNew:
    case SysCall::ProcMutexLock:
    case SysCall::ProcMutexUnlock:
    case SysCall::ProcAtomicNew:
    case SysCall::ProcAtomicGet:
    case SysCall::ProcAtomicSet:
    case SysCall::ProcAtomicAdd:
    case SysCall::ProcBarrierNew:
    case SysCall::ProcBarrierWait:
      // The message takes its name from kServiceNames by selector, so that table's order must
      // follow the SysCall order exactly; for example, selector 12 names "time.now".
      return make_error(std::string(kServiceNames[static_cast<std::size_t>(sc)]) +
                        ": this service is not available in this build");
  }
  // A selector beyond the table can only come from a damaged program.
  return make_error("SystemInvoke: unknown service selector " +
                    std::to_string(static_cast<unsigned>(sc)));
}

// Pops one value, appends its printed form plus a line feed to the captured buffer when output_ is
// set, or writes it to stdout otherwise, then pushes an empty result.
Result<void> VM::op_transmit() {
  Result<Value> v = pop();
  if (!v.ok()) return std::move(v).take_error();
  std::string line = printed_form(*v, heap_);
  line += '\n';
  if (output_ != nullptr) {
    *output_ += line;
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  push(Value());
  return {};
}

// The spawn target's name comes from constant in.a and its argument count from in.b.
Result<void> VM::op_spawn(const Instr& in) {
  if (!scheduler_) return make_error("spawn: no scheduler attached.");
  Result<std::string> name = const_string(in.a);
  if (!name.ok()) return std::move(name).take_error();
  std::size_t argc = in.b;
  // The scheduler vets the name and count before anything is popped, so a refused spawn leaves the
  // stack as it was.
  Result<void> check = scheduler_->check_spawn(*name, argc);
  if (!check.ok()) return check;
  std::vector<MessagePayload> args;
  // The reservation is capped at the stack's length, so a large argc from a damaged instruction
  // cannot force a huge allocation; the pops below fail on underflow instead.
  args.reserve(std::min(argc, stack_len_));
  for (std::size_t k = 0; k < argc; ++k) {
    Result<Value> v = pop();
    if (!v.ok()) return std::move(v).take_error();
    // An argument that cannot become a message payload ends the spawn with an error, after the
    // arguments popped so far are already gone.
    Result<MessagePayload> payload = MessagePayload::from_value(*v);
    if (!payload.ok()) return std::move(payload).take_error();
    args.push_back(std::move(*payload));
  }
  // Pops deliver the last argument first; for spawn f(1, 2, 3) the pops yield 3, 2, 1 and the
  // reversal restores 1, 2, 3.
  std::reverse(args.begin(), args.end());
  Result<std::uint64_t> pid = scheduler_->spawn(std::move(*name), std::move(args));
  if (!pid.ok()) return std::move(pid).take_error();
  // The new actor's pid goes back as a number, which is the form op_send requires for a target.
  push(Value::number(static_cast<double>(*pid)));
  return {};
}

// Expects the target beneath the message, so the target is pushed first.
Result<void> VM::op_send() {
  if (!scheduler_) return make_error("send: no scheduler attached");
  Result<Value> message = pop();
  if (!message.ok()) return std::move(message).take_error();
  Result<Value> target = pop();
  if (!target.ok()) return std::move(target).take_error();
  if (!target->is_float()) {
    return make_error("send: target must be a PID (Float), got " + debug_form(*target));
  }
  // The float is converted to an integer pid by float_to_index.
  std::uint64_t pid = float_to_index(target->as_float());
  Result<MessagePayload> payload = MessagePayload::from_value(*message);
  if (!payload.ok()) return std::move(payload).take_error();
  // Nothing is checked after the send, so the instruction always pushes an empty result here.
  scheduler_->send(pid, std::move(*payload));
  push(Value());
  return {};
}

Result<VMOutcome> VM::op_receive(bool& waiting) {
  if (!scheduler_) return make_error("receive: no scheduler attached");
  MessagePayload message;
  switch (scheduler_->try_receive(message)) {
    case SchedulerHandle::ReceiveStatus::Message:
      push(std::move(message).into_value());
      return VMOutcome::Halted;  // not looked at: the loop goes on
    case SchedulerHandle::ReceiveStatus::Empty:
      // Run this Receive again when the actor is next scheduled.
      --ip_;
      // waiting tells the caller that this yield is a block on an empty mailbox and not an
      // ordinary time-slice yield.
      waiting = true;
      return VMOutcome::Yielded;
    // Closed is the only status that falls through to the error below.
    case SchedulerHandle::ReceiveStatus::Closed: break;
  }
  return make_error("receive: mailbox channel closed");
}

}  // namespace vantorel
