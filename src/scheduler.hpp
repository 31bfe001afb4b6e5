// The actor runtime: worker threads that run actors from one shared run queue, the
// supervisor thread that serves spawn requests, the mailbox registry and the counters
// from which the end of the program and stuck actors are detected.
//
// Tests: tests/programs/actors/ (spawn, send, receive, deadlock, failures) and
// tests/unit/channel_test.cpp for the queues underneath.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chunk.hpp"
#include "result.hpp"
#include "scheduler_handle.hpp"
#include "vm.hpp"

namespace vantorel {

// The pid no actor gets: queued once per worker to stop it.
inline constexpr std::uint64_t kStopMarkerPid = 0xFFFFFFFFFFFFFFFFull;
// Consecutive yields without system progress after which a waiting actor is ended.
inline constexpr std::uint32_t kIdleYieldLimit = 200;

struct ScheduledActor {
  std::uint64_t pid = 0;
  std::unique_ptr<VM> vm;
  std::uint64_t last_progress = 0;
  std::uint32_t idle_yields = 0;
};

struct SchedulerCore {
  Sender<ScheduledActor> run_queue_tx;
  Receiver<ScheduledActor> run_queue_rx;
  std::shared_ptr<MailboxRegistry> registry = std::make_shared<MailboxRegistry>();
  Sender<SpawnRequest> spawn_tx;
  Receiver<SpawnRequest> spawn_rx;
  std::atomic<std::uint64_t> next_pid{1};
  std::atomic<std::size_t> alive{0};
  std::shared_ptr<const Chunk> chunk;
  std::shared_ptr<const FunctionTable> function_addresses;
  std::shared_ptr<const FunctionTable> function_arities;
  std::shared_ptr<std::atomic<std::uint64_t>> progress =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  std::mutex class_snapshot_mutex;  // written once, then copied by the supervisor
  std::optional<ClassDataSnapshot> class_snapshot;

  // Whether actor 1 ran to its end; read by the driver for the exit status.
  std::atomic<bool> main_failed{false};

  // Wakes the driver's thread as soon as the last actor is gone.
  std::mutex done_mutex;
  std::condition_variable done_cv;

  SchedulerHandle make_handle(std::uint64_t pid, std::shared_ptr<Mailbox> mailbox) const;
  // A new actor: the next pid, a mailbox in the registry, counted in `alive`.
  SchedulerHandle register_actor();
  void actor_ended(std::uint64_t pid);
  // Gives a new VM the bootstrap classes and heap (a deep copy; VMs never share them).
  void install_snapshot(VM& vm);
};

class Scheduler {
 public:
  Scheduler(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
            FunctionTable function_arities);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the program until no actor is left. Fails only when the class bootstrap fails.
  Result<void> run_to_completion();

  // True when actor 1 did not run to its end (runtime error, jettison, deadlock rule).
  bool main_actor_failed() const { return core_->main_failed.load(); }

  static std::size_t worker_count();

 private:
  void stop_threads();

  std::shared_ptr<SchedulerCore> core_;
  std::vector<std::thread> workers_;
  std::optional<std::thread> supervisor_;
  bool stopped_ = false;
};

}  // namespace vantorel
