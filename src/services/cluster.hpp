// The `cluster` services: named actors that live anywhere. An actor registers under a
// name and receives, through its ordinary `receive`, what is sent or requested to that
// name; a request waits for the answer of `cluster.reply`, for at most a given time.
//
// Tests: tests/programs/cluster/ (embedded), tests/cluster/ (over a NATS server).
#pragma once

#include "support/result.hpp"
#include "vm/scheduler_handle.hpp"

namespace vantorel {

class VM;

Result<void> service_cluster_register(VM& vm);
Result<void> service_cluster_send(VM& vm);
Result<void> service_cluster_request(VM& vm);
Result<void> service_cluster_reply(VM& vm);

// Unpacks a message of a name as the program receives it; false when its text was refused.
Result<bool> adopt_cluster_message(VM& vm, Handover& handover);
// Drops the names an ended actor held.
void cluster_vm_ended(VM& vm);

}  // namespace vantorel
