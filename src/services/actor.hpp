// The `actor` services: the running actor's own pid, whether a pid names a live actor,
// and receiving with a time-out.
//
// Tests: tests/programs/actors/ (pids, alive, receive_for).
#pragma once

#include "support/result.hpp"

namespace vantorel {

class VM;

Result<void> service_actor_self(VM& vm);
Result<void> service_actor_alive(VM& vm);
Result<void> service_actor_receive_for(VM& vm);

}  // namespace vantorel
