// The `cluster` services. Names are checked here (services/../runtime/cluster.hpp says
// which), values are the scalars `send` takes, and a request parks its actor on a Waker
// that the answer, a refusal or the deadline ends. Text from another process is outside
// text, treated as `net.recv` treats what it reads: normalised, checked by the payload
// and header rules, and pushed tainted; text leaving the process is checked like what
// `net.send` sends.
#include "services/cluster.hpp"

#include <cmath>
#include <mutex>

#include "services/guard.hpp"
#include "services/handlers.hpp"
#include "support/output.hpp"
#include "support/text.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

ClusterNode& node() { return ClusterNode::instance(); }

Result<std::string> pop_name(VM& vm, std::string_view service) {
  Result<VM::PoppedString> name = vm.pop_string();
  if (!name) return std::move(name).take_error();
  if (auto r = check_cluster_name(service, name->text); !r) return std::move(r).take_error();
  return std::move(name->text);
}

Inspection text_check(CheckPoint point, std::string_view text, std::string_view name) {
  return {.point = point, .set = RuleSetId::Payload, .text = text, .subject = name};
}

// Text about to leave the process for a server: the checks of what `net.send` sends.
Result<void> check_outgoing(const MessagePayload& value, bool tainted, std::string_view name) {
  if (!node().remote() || !value.value().is_string()) return {};
  const std::string form = check_form(std::string(value.value().as_string()), tainted);
  return guard(text_check(CheckPoint::Send, form, name));
}

// Text that came from another process: the checks of what `net.recv` reads.
Result<void> check_incoming(std::string_view text, std::string_view name) {
  const std::string form = engine().normalize(text);
  if (auto r = guard(text_check(CheckPoint::Receive, form, name)); !r) return r;
  Inspection header = text_check(CheckPoint::Header, form, name);
  header.set = RuleSetId::Header;
  return guard(header);
}

// Pushes a received value: a string from another process is tainted.
void push_received(VM& vm, MessagePayload value, bool remote) {
  Value v = std::move(value).into_value();
  if (remote && v.is_string()) {
    vm.push_external_string(std::move(v));
  } else {
    vm.push(std::move(v));
  }
}

Result<void> request_resume(VM& vm, WaitOutcome) {
  ServiceState& state = service_state(vm);
  std::shared_ptr<PendingReply> pending = std::move(state.request);
  state.request.reset();
  node().forget(*pending);
  std::unique_lock<std::mutex> lock(pending->mutex);
  switch (pending->state) {
    case PendingReply::State::Answered: {
      MessagePayload value = std::move(pending->value);
      const bool remote = pending->remote;
      lock.unlock();
      if (remote && value.value().is_string()) {
        if (auto r = check_incoming(value.value().as_string(), pending->name); !r) return r;
      }
      push_received(vm, std::move(value), remote);
      return {};
    }
    case PendingReply::State::Refused: return make_error("cluster.request: " + pending->error);
    case PendingReply::State::Waiting:
      // Timed out: an answer that comes later finds the request closed.
      pending->state = PendingReply::State::Refused;
      break;
  }
  return make_error("cluster.request: no answer from '" + pending->name + "' within " +
                    float_display_text(state.request_seconds) + " s");
}

}  // namespace

Result<void> service_cluster_register(VM& vm) {
  Result<std::string> name = pop_name(vm, "cluster.register");
  if (!name) return std::move(name).take_error();
  if (!vm.scheduler()) {
    return make_error("cluster.register: only an actor can register a name");
  }
  if (auto r = node().ready(); !r) return r;
  if (auto r = node().register_actor(*vm.scheduler(), *name); !r) return r;
  service_state(vm).cluster_registered = true;
  vm.push(Value());
  return {};
}

Result<void> service_cluster_send(VM& vm) {
  Result<Value> v = vm.pop_tainted();
  if (!v) return std::move(v).take_error();
  const bool tainted = v->taint() != 0;
  Result<MessagePayload> value = MessagePayload::from_value(*v);
  if (!value) return std::move(value).take_error();
  Result<std::string> name = pop_name(vm, "cluster.send");
  if (!name) return std::move(name).take_error();
  if (auto r = node().ready(); !r) return r;
  if (auto r = check_outgoing(*value, tainted, *name); !r) return r;
  if (auto r = node().send(*name, std::move(*value)); !r) return r;
  vm.push(Value());
  return {};
}

Result<void> service_cluster_request(VM& vm) {
  Result<double> seconds = vm.pop_float("cluster.request: expected Float seconds");
  if (!seconds) return std::move(seconds).take_error();
  if (std::isnan(*seconds) || *seconds < 0) {
    return make_error("cluster.request: seconds must be 0 or more, got " +
                      float_display_text(*seconds));
  }
  Result<Value> v = vm.pop_tainted();
  if (!v) return std::move(v).take_error();
  const bool tainted = v->taint() != 0;
  Result<MessagePayload> value = MessagePayload::from_value(*v);
  if (!value) return std::move(value).take_error();
  Result<std::string> name = pop_name(vm, "cluster.request");
  if (!name) return std::move(name).take_error();
  if (auto r = node().ready(); !r) return r;
  if (auto r = check_outgoing(*value, tainted, *name); !r) return r;
  auto pending = std::make_shared<PendingReply>();
  pending->name = *name;
  if (auto r = node().request(*name, std::move(*value), pending); !r) return r;
  ServiceState& state = service_state(vm);
  state.request = pending;
  state.request_seconds = *seconds;
  Waker waker = vm.request_wait(WaitRequest{WaitKind::Woken, -1, deadline_after_seconds(*seconds)},
                                &request_resume);
  bool answered = false;
  {
    std::lock_guard<std::mutex> lock(pending->mutex);
    // An answer that came before the wait began ends it at once.
    answered = pending->state != PendingReply::State::Waiting;
    if (!answered) pending->waker = waker;
  }
  if (answered) waker.wake();
  return {};
}

Result<void> service_cluster_reply(VM& vm) {
  Result<Value> v = vm.pop_tainted();
  if (!v) return std::move(v).take_error();
  const bool tainted = v->taint() != 0;
  Result<MessagePayload> value = MessagePayload::from_value(*v);
  if (!value) return std::move(value).take_error();
  ServiceState& state = service_state(vm);
  if (!state.last_request) {
    return make_error(
        "cluster.reply: no request to answer (the last one was answered, or "
        "none was received)");
  }
  ReplyRoute route = std::move(*state.last_request);
  state.last_request.reset();
  if (!route.local) {
    if (auto r = check_outgoing(*value, tainted, "reply"); !r) return r;
  }
  if (auto r = node().reply(route, std::move(*value)); !r) return r;
  vm.push(Value());
  return {};
}

Result<bool> adopt_cluster_message(VM& vm, Handover& handover) {
  auto* d = static_cast<ClusterDelivery*>(handover.thing.get());
  if (d->remote && d->value.value().is_string()) {
    if (auto r = check_incoming(d->value.value().as_string(), d->name); !r) {
      // Dropped, not fatal: a peer must not be able to end an actor by what it sends.
      write_diagnostic("[Vantorel] cluster: a message to '" + d->name +
                       "' was refused: " + r.error() + "\n");
      if (d->reply) node().refuse(*d->reply, r.error());
      return false;
    }
  }
  if (d->reply) service_state(vm).last_request = std::move(d->reply);
  push_received(vm, std::move(d->value), d->remote);
  return true;
}

void cluster_vm_ended(VM& vm) {
  if (vm.service_state() == nullptr || !vm.scheduler()) return;
  if (!service_state(vm).cluster_registered) return;
  node().actor_ended(*vm.scheduler());
}

}  // namespace vantorel
