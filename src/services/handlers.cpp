// The handler table: each selector of the catalogue with the function that runs it. The
// rows are listed in selector order and checked to be complete when this file compiles.
#include "services/handlers.hpp"

#include "services/actor.hpp"
#include "services/cluster.hpp"
#include "services/files.hpp"
#include "services/offload.hpp"
#include "services/proc.hpp"
#include "services/time.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// Pairs a selector with the function that runs it; make_table places each handler at the slot
// numbered by its selector.
struct HandlerRow {
  SysCall selector;
  ServiceHandler handler;
};

// clang-format off
constexpr HandlerRow kHandlerRows[] = {
    {SysCall::Transmit, &service_transmit},
    {SysCall::AirlockRead, &service_fs_airlock},
    {SysCall::FileWrite, &service_fs_write},
    {SysCall::FileExists, &service_fs_exists},
    {SysCall::FileDelete, &service_fs_delete},
    {SysCall::NetFetch, &service_net_fetch},
    {SysCall::NetPost, &service_net_post},
    {SysCall::NetListen, &service_net_listen},
    {SysCall::NetAccept, &service_net_accept},
    {SysCall::NetRecv, &service_net_recv},
    {SysCall::NetSend, &service_net_send},
    {SysCall::NetClose, &service_net_close},
    {SysCall::TimeNow, &service_time_now},
    {SysCall::TimeFormat, &service_time_format},
    {SysCall::TimeDiff, &service_time_diff},
    {SysCall::TimeSleep, &service_time_sleep},
    {SysCall::TimeParse, &service_time_parse},
    {SysCall::TimeComponents, &service_time_components},
    {SysCall::ProcCpuCount, &service_proc_cpu_count},
    {SysCall::ProcThread, &service_proc_thread},
    {SysCall::ProcThreadJoin, &service_proc_thread_join},
    {SysCall::ProcThreadPool, &service_proc_thread_pool},
    {SysCall::ProcPoolSubmit, &service_proc_pool_submit},
    {SysCall::ProcPoolAwait, &service_proc_pool_await},
    {SysCall::ProcPoolShutdown, &service_proc_pool_shutdown},
    {SysCall::ProcParallelMap, &service_proc_parallel_map},
    {SysCall::ProcParallelFor, &service_proc_parallel_for},
    {SysCall::ProcMutexNew, &service_proc_mutex_new},
    {SysCall::ProcMutexLock, &service_proc_mutex_lock},
    {SysCall::ProcMutexUnlock, &service_proc_mutex_unlock},
    {SysCall::ProcAtomicNew, &service_proc_atomic_new},
    {SysCall::ProcAtomicGet, &service_proc_atomic_get},
    {SysCall::ProcAtomicSet, &service_proc_atomic_set},
    {SysCall::ProcAtomicAdd, &service_proc_atomic_add},
    {SysCall::ProcBarrierNew, &service_proc_barrier_new},
    {SysCall::ProcBarrierWait, &service_proc_barrier_wait},
    {SysCall::NetHandoff, &service_net_handoff},
    {SysCall::ActorSelf, &service_actor_self},
    {SysCall::ActorAlive, &service_actor_alive},
    {SysCall::ActorReceiveFor, &service_actor_receive_for},
    {SysCall::ClusterRegister, &service_cluster_register},
    {SysCall::ClusterSend, &service_cluster_send},
    {SysCall::ClusterRequest, &service_cluster_request},
    {SysCall::ClusterReply, &service_cluster_reply},
};
// clang-format on

constexpr bool rows_complete_in_order() {
  // Row i must hold selector i and the counts must match, so a missing, extra or misplaced row
  // stops the build: moving the NetFetch row before FileDelete, for example, puts selector 5 at
  // index 4 and the check returns false.
  if (std::size(kHandlerRows) != kSysCallCount) return false;
  for (std::size_t i = 0; i < kSysCallCount; ++i) {
    if (static_cast<std::size_t>(kHandlerRows[i].selector) != i) return false;
  }
  return true;
}
static_assert(rows_complete_in_order(), "one handler per SysCall, in selector order");

// Frees the ServiceState that service_state made with new; the table hands this to the VM, so the
// state goes with it.
void release_state(ServiceState* state) { delete state; }

// The VM's `failed` flag decides whether its held mutexes are poisoned. cluster_vm_ended does
// nothing for a VM without service state, without a scheduler, or that never registered a name.
void vm_ended(VM& vm, bool failed) {
  // The program mutexes it still holds are freed, poisoned when it did not end well.
  release_locks_of(vm.owner_id(), failed);
  cluster_vm_ended(vm);
}

// What a received message hands over: a connection, or a message of a name.
Result<bool> adopt(VM& vm, Handover& handover) {
  // Routes by kind: a connection gets a new stream handle, and a cluster message may be dropped
  // when its text is refused (false). The final false is reached only for a kind outside the two
  // listed.
  switch (handover.kind) {
    case Handover::Kind::Connection: return adopt_connection(vm, handover);
    case Handover::Kind::ClusterMessage: return adopt_cluster_message(vm, handover);
  }
  return false;
}

// Runs at compile time; because the static_assert proves the rows cover every selector, no handler
// slot is left unset.
constexpr ServiceTable make_table() {
  ServiceTable table;
  for (const HandlerRow& row : kHandlerRows) {
    table.handlers[static_cast<std::size_t>(row.selector)] = row.handler;
  }
  table.release_state = &release_state;
  table.vm_ended = &vm_ended;
  table.adopt = &adopt;
  return table;
}

// One table for the whole program: service_table returns this same object to every VM it is
// installed in.
constexpr ServiceTable kTable = make_table();

}  // namespace

const ServiceTable& service_table() { return kTable; }

// The continuation is moved out and its slot cleared before it runs, so one that the finish itself
// stores (a further offload) is kept rather than wiped afterwards.
Result<void> finish_offloaded(VM& vm, WaitOutcome) {
  std::function<Result<void>(VM&)> finish = std::move(service_state(vm).offloaded);
  service_state(vm).offloaded = nullptr;
  return finish(vm);
}

// Made on first use; released through release_state when the VM goes.
ServiceState& service_state(VM& vm) {
  if (vm.service_state() == nullptr) vm.set_service_state(new ServiceState());
  return *vm.service_state();
}

// A failed pop returns its error before anything is written; on success the empty Value is pushed
// as the service's result.
Result<void> service_transmit(VM& vm) {
  Result<Value> v = vm.pop();
  if (!v.ok()) return std::move(v).take_error();
  std::string line = printed_form(*v, vm.heap());
  line += '\n';
  vm.write_output(line);
  vm.push(Value());
  return {};
}

}  // namespace vantorel
