// The actor runtime: worker threads that run actors, the mailbox registry, spawning, and
// the census from which the end of the program and stuck actors are detected.
//
// Tests: tests/programs/actors/ (spawn, send, receive, deadlock, blocked services,
// failures) and the ring, pingpong and spawnmany benchmarks in bench/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/mailbox.hpp"
#include "runtime/timers.hpp"
#include "support/result.hpp"
#include "vm/chunk.hpp"
#include "vm/scheduler_handle.hpp"
#include "vm/service_catalogue.hpp"
#include "vm/vm.hpp"

namespace vantorel {

// Workers when the platform cannot tell its parallelism.
inline constexpr std::size_t kDefaultWorkerCount = 4;
// Largest worker count VANTOREL_WORKERS may ask for; anything else falls back to the
// platform's parallelism. More workers than cores only adds switching.
inline constexpr std::size_t kMaxWorkerCount = 256;
// The figure the deadlock message reports. Waiting actors are parked, not polled, so
// there are no idle cycles to count any more; the message keeps its established text.
inline constexpr std::uint32_t kDeadlockReportedCycles = 200;

struct ScheduledActor {
  std::uint64_t pid = 0;
  std::unique_ptr<VM> vm;
};

// The live and parked actor counts in one word (live in the high half, parked in the low
// half), so that "every live actor is parked" is read in one atomic step. Parked actors
// can only be woken by a running one, so once the two are equal nothing can change any
// more: that state is a deadlock, and it is detected exactly when it is entered.
class ActorCensus {
 public:
  struct Counts {
    std::uint64_t alive;
    std::uint64_t parked;
    bool deadlocked() const { return alive != 0 && alive == parked; }
  };
  Counts born() { return apply(kOneAlive); }
  Counts parked() { return apply(kOneParked); }
  Counts unparked() { return apply(0 - kOneParked); }
  Counts ended() { return apply(0 - kOneAlive); }
  Counts ended_parked() { return apply(0 - kOneAlive - kOneParked); }
  Counts now() const { return split(word_.load()); }

 private:
  static constexpr std::uint64_t kOneParked = 1;
  static constexpr std::uint64_t kOneAlive = std::uint64_t{1} << 32;
  static Counts split(std::uint64_t w) { return {w >> 32, w & 0xFFFFFFFFu}; }
  Counts apply(std::uint64_t delta) { return split(word_.fetch_add(delta) + delta); }
  std::atomic<std::uint64_t> word_{0};
};

struct WorkerThread;

// The runtime's side of spawn, send and receive, carried by every handle it makes.
const ActorOps& scheduler_actor_ops();

struct SchedulerCore : std::enable_shared_from_this<SchedulerCore> {
  SchedulerCore();
  ~SchedulerCore();

  // The program, shared read-only by every actor. In an interactive session it grows
  // between entries while actors run, so it is read and replaced under `program_mutex`
  // (held for a copy of a pointer, never while anything else is locked).
  mutable std::mutex program_mutex;
  std::shared_ptr<const Chunk> chunk;
  std::shared_ptr<const FunctionTable> function_addresses;
  std::shared_ptr<const FunctionTable> function_arities;
  // The services every actor's VM runs with (nullptr: none).
  const ServiceTable* services = nullptr;
  // The bootstrap VM's classes and heap; set once before actor 1 runs, then only read.
  std::shared_ptr<const ClassDataSnapshot> class_snapshot;

  std::atomic<std::uint64_t> next_pid{1};
  ActorCensus census;
  // Whether actor 1 ran to its end; read by the driver for the exit status.
  std::atomic<bool> main_failed{false};

  // pid -> mailbox, split in shards so that senders on different workers rarely meet.
  // A pid is present exactly while its actor lives. Each shard's lock is held for one
  // lookup, insert or removal.
  static constexpr std::size_t kRegistryShards = 64;
  struct RegistryShard {
    std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<Mailbox>> mailboxes;
  };
  RegistryShard registry[kRegistryShards];

  // The run queue and the threads. `run_mutex` guards everything below it.
  std::mutex run_mutex;
  std::condition_variable work_cv;  // idle threads: work arrived
  std::deque<ScheduledActor> run_queue;
  std::size_t worker_slots = kDefaultWorkerCount;  // worker threads
  std::size_t idle = 0;                            // threads waiting for work (they also steal)
  std::size_t spinning = 0;  // threads watching `queued` for a moment before they sleep
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<WorkerThread>> thread_states;
  // Mirrors of run-queue facts that the running threads read without the lock.
  std::atomic<std::size_t> queued{0};
  // Advanced by idle threads each time they wake; dates the run-next slots.
  std::atomic<std::uint64_t> tick{0};

  // Deadlines of the actors' service waits.
  TimerQueue timers;
  // A thread waits in the poller (guarded by `run_mutex`; mirrored for the running ones).
  bool polling = false;
  std::atomic<bool> polling_now{false};
  // Threads running actors, and idle threads asleep without a time-out (guarded by
  // `run_mutex`). Only a running thread fills a run-next slot, so while none runs, idle
  // threads need not wake to steal: they sleep until told, and a program whose actors
  // all wait costs no processor time. The first thread to start running wakes them.
  std::size_t running = 0;
  std::size_t sleeping = 0;
  bool poller_unbounded = false;  // the thread in the poller waits longer than a steal tick

  // The driver's thread waits here for the last actor to end.
  std::mutex done_mutex;
  std::condition_variable done_cv;
  // One thread at a time ends the actors of a deadlock.
  std::mutex deadlock_mutex;

  SchedulerHandle make_handle(std::uint64_t pid, std::shared_ptr<Mailbox> mailbox);
  // A new actor: the next pid, a mailbox in the registry, counted as alive.
  SchedulerHandle register_actor();
  std::shared_ptr<Mailbox> find_mailbox(std::uint64_t pid);
  // Takes the actor out of the registry and the census.
  void unregister_actor(std::uint64_t pid, bool was_parked);
  // Gives a new VM the services and the bootstrap classes and heap (a deep copy; VMs
  // never share them).
  void install_snapshot(VM& vm) const;
  Result<std::uint64_t> spawn_actor(const std::string& name, std::vector<MessagePayload> args);
  // Hands a runnable actor to a thread: the calling worker's run-next slot when `soon`,
  // else the run queue.
  void make_runnable(ScheduledActor actor, bool soon);
  void enqueue(ScheduledActor actor, bool at_front = false);
  void resolve_deadlock();
  // Whether a thread should wait in the poller: a deadline is pending or a socket is
  // registered.
  bool wants_poller() const;
  // Ends the waits whose deadline has come and those the poller finds ready, and queues
  // their actors. `block`: wait in the poller until the next deadline (or an interrupt).
  void poll_once(bool block, bool steal_tick = false);
  // A new deadline or socket wait: the thread in the poller looks again, or an idle one
  // becomes the poller.
  void kick_poller(bool earlier_deadline);
  // Queues woken actors in one go.
  void enqueue_all(std::vector<ScheduledActor>& actors);
  // Starts one more thread; false when the platform refuses. Needs `run_mutex` held.
  bool start_thread_locked();
};

class Scheduler {
 public:
  // `services` is installed into every actor's VM; it must outlive the scheduler. With
  // `exit_on_signals`, SIGINT and SIGTERM end the process once its output is flushed;
  // an interactive session handles them itself.
  Scheduler(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
            FunctionTable function_arities, const ServiceTable* services,
            bool exit_on_signals = true);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the program until no actor is left. Fails only when the class bootstrap fails.
  Result<void> run_to_completion();

  // True when actor 1 did not run to its end (runtime error, jettison, deadlock rule).
  bool main_actor_failed() const { return core_->main_failed.load(); }

  // The number of actors that run at once: VANTOREL_WORKERS when it holds a number from
  // 1 to kMaxWorkerCount, else the platform's parallelism (kDefaultWorkerCount when the
  // platform cannot tell).
  static std::size_t worker_count();

  // ---- an interactive session ----
  // In a session, actor 1 is run by the calling thread, entry after entry, instead of by
  // a worker: its VM keeps its state between entries, waits for services on that thread
  // and waits for messages in run_session_entry. Other actors run as usual.

  // Registers actor 1 and gives its handle, whose services wait on the calling thread.
  SchedulerHandle start_session();
  // The program after an entry was compiled: actors spawned from now on run it, and
  // start with `classes` (actor 1's class tables).
  void set_program(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
                   FunctionTable function_arities, ClassDataSnapshot classes);
  // Actor 1's handle, with the current program's function tables.
  SchedulerHandle session_handle(const SchedulerHandle& from) const;
  // Runs actor 1's VM from its ip until it halts (nothing) or fails (the error text). A
  // receive with no message waits here until one arrives, `interrupt` is set
  // (kInterrupted) or every other actor waits in receive too, when none can arrive.
  Result<void> run_session_entry(VM& vm, const std::atomic<bool>& interrupt);
  // Ends actor 1 with its VM. Afterwards the threads can be stopped only when no other
  // actor lives (actors_alive() is 0): a worker running an endless actor never returns.
  void end_session(std::unique_ptr<VM> vm);
  std::uint64_t actors_alive() const { return core_->census.now().alive; }

 private:
  void stop_threads();

  std::shared_ptr<SchedulerCore> core_;
  bool stopped_ = false;
};

}  // namespace vantorel
