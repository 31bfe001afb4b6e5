// The handlers of every service of this build, as the table a VM runs its services with,
// and the state the services keep for each VM. Whoever starts VMs (the launch pipeline, a
// compiled program's entry point, a test) installs service_table() into them; the
// runtime hands it on to every VM it makes from them.
//
// Tests: the programs under tests/programs/ (every service), tests/unit/vm_test.cpp
// (dispatch, a VM without services).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "runtime/cluster.hpp"
#include "services/net.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

class VM;

// What the services keep for one VM, made on its first use and released with the VM.
struct ServiceState {
  NetTables net;  // its listeners and connections
  // What an offloaded call (services/offload.hpp) does once its work is done.
  std::function<Result<void>(VM&)> offloaded;
  double receive_for_seconds = 0;            // of the `actor.receive_for` under way
  std::int64_t receive_for_deadline_us = 0;  // its deadline, when it polls (see actor.cpp)
  // Named actors: the request this actor received last and has not answered, the request
  // it waits on, and whether it registered a name (its end then drops the name).
  std::optional<ReplyRoute> last_request;
  std::shared_ptr<PendingReply> request;
  double request_seconds = 0;
  bool cluster_registered = false;
};

// One handler per selector, in selector order.
const ServiceTable& service_table();

// The VM's service state, made on first use.
ServiceState& service_state(VM& vm);

// Prints a value's printed form and a line feed (`transmit`).
Result<void> service_transmit(VM& vm);

}  // namespace vantorel
