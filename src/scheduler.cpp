// Scheduler: N workers take actors from one FIFO run queue and run each until it halts,
// fails or waits in `receive` on an empty mailbox; a waiting actor goes to the back of
// the queue after one processor yield. There is no time slice. A waiting actor that sees
// no system progress (spawns served, sends, actor ends) over 200 of its own yields is
// ended, so a program whose actors wait for each other still terminates.
//
// Locks: the registry mutex, each mailbox's mutex and the class-snapshot mutex; no code
// path holds two of them at once. Counters are sequentially consistent atomics.
#include "scheduler.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantorel {

namespace {

constexpr auto kDriverPollInterval = std::chrono::milliseconds(5);
constexpr std::size_t kDefaultWorkerCount = 4;
// Linux accepts thread names of at most 15 bytes.
constexpr std::size_t kOsThreadNameMax = 15;

// The full thread name, for our own diagnostics; the OS only gets the longest prefix it
// accepts ("Vantorel-worker-12" becomes "Vantorel-worker").
thread_local std::string t_thread_name;

void name_this_thread(const std::string& name) {
  t_thread_name = name;
  pthread_setname_np(pthread_self(), name.substr(0, kOsThreadNameMax).c_str());
}

// How long a waiting actor pauses before it goes back to the run queue. An actor that
// finds its mailbox empty is re-run at once a few times (a partner a few microseconds
// from sending costs nothing), then pauses for longer and longer, up to kMaxIdlePause.
// Without the pause, 200 idle yields pass in about 100 microseconds: less than it takes
// the operating system to wake a thread blocked in `spawn` or to give a descheduled
// worker its core back, so correct programs (ping-pong, a reply awaited right after a
// spawn) were ended as deadlocked. With it, 200 idle yields take about 35 ms. The count
// itself, and so the deadlock rule, is unchanged. The pause applies even when other
// actors are queued: waiting actors queued behind each other would otherwise cycle at
// full speed while the one they wait for is descheduled (seen on a loaded machine).
constexpr std::uint32_t kIdleYieldsWithoutPause = 8;
constexpr auto kMinIdlePause = std::chrono::microseconds(20);
constexpr auto kMaxIdlePause = std::chrono::microseconds(200);

void pause_while_idle(std::uint32_t idle_yields) {
  if (idle_yields < kIdleYieldsWithoutPause) {
    std::this_thread::yield();
    return;
  }
  const std::uint32_t doublings =
      std::min<std::uint32_t>((idle_yields - kIdleYieldsWithoutPause) / 8, 4);
  std::this_thread::sleep_for(
      std::min<std::chrono::microseconds>(kMinIdlePause * (1u << doublings), kMaxIdlePause));
}

void report(const std::string& line) {
  // One write per line so lines of different actors never mix.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Drops the actor with its VM and takes it out of the run. `ran_to_end` is false when it
// failed or was terminated, which for actor 1 decides the exit status.
void end_actor(SchedulerCore& core, ScheduledActor& actor, bool ran_to_end) {
  if (!ran_to_end && actor.pid == 1) core.main_failed = true;
  actor.vm.reset();
  core.actor_ended(actor.pid);
}

void run_actor(SchedulerCore& core, ScheduledActor actor) {
  Result<VMOutcome> outcome = actor.vm->run_to_yield();
  if (!outcome) {
    if (outcome.error() != "Program jettisoned.") {
      report("[Vantorel] actor " + std::to_string(actor.pid) +
             " runtime error: " + outcome.error() + "\n");
    }
    end_actor(core, actor, false);
    return;
  }
  if (*outcome == VMOutcome::Halted) {
    end_actor(core, actor, true);
    return;
  }
  // Yielded: the idle rule.
  std::uint64_t now = core.progress->load();
  if (now == actor.last_progress) {
    if (actor.idle_yields != UINT32_MAX) ++actor.idle_yields;
  } else {
    actor.last_progress = now;
    actor.idle_yields = 0;
  }
  if (actor.idle_yields >= kIdleYieldLimit) {
    report("[Vantorel] actor " + std::to_string(actor.pid) +
           " deadlocked: receive blocked with no system progress for " +
           std::to_string(actor.idle_yields) + " cycles. Terminating.\n");
    end_actor(core, actor, false);
    return;
  }
  pause_while_idle(actor.idle_yields);
  core.run_queue_tx.send(std::move(actor));
}

void worker_loop(std::shared_ptr<SchedulerCore> core, std::size_t index) {
  name_this_thread("Vantorel-worker-" + std::to_string(index));
  for (;;) {
    std::optional<ScheduledActor> actor = core->run_queue_rx.recv();
    if (!actor || actor->pid == kStopMarkerPid) return;
    run_actor(*core, std::move(*actor));
  }
}

void supervisor_loop(std::shared_ptr<SchedulerCore> core) {
  name_this_thread("Vantorel-supervisor");
  for (;;) {
    std::optional<SpawnRequest> request = core->spawn_rx.recv();
    if (!request || request->function_name == kShutdownRequestName) return;
    auto found = core->function_addresses->find(request->function_name);
    if (found == core->function_addresses->end()) {
      report("[Vantorel] spawn: unknown function '" + request->function_name + "'\n");
      request->pid_reply.send(0);
      continue;
    }
    const std::size_t ip = found->second;
    SchedulerHandle handle = core->register_actor();
    const std::uint64_t pid = handle.pid;
    auto vm = std::make_unique<VM>(core->chunk);
    vm->set_scheduler(std::move(handle));
    core->install_snapshot(*vm);
    std::vector<Value> args;
    args.reserve(request->args.size());
    for (MessagePayload& p : request->args) args.push_back(std::move(p).into_value());
    vm->prepare_for_spawn(ip, std::move(args));
    request->pid_reply.send(pid);  // the spawner may be gone; nothing to do then
    const std::uint64_t old = core->progress->fetch_add(1);
    core->run_queue_tx.send(ScheduledActor{pid, std::move(vm), old, 0});
  }
}

}  // namespace

SchedulerHandle SchedulerCore::make_handle(std::uint64_t pid,
                                           std::shared_ptr<Mailbox> mailbox) const {
  SchedulerHandle h;
  h.pid = pid;
  h.mailbox = std::move(mailbox);
  h.registry = registry;
  h.spawn_tx = spawn_tx;
  h.function_addresses = function_addresses;
  h.function_arities = function_arities;
  h.progress = progress;
  return h;
}

SchedulerHandle SchedulerCore::register_actor() {
  auto [mail_tx, mail_rx] = make_channel<MessagePayload>();
  auto mailbox = std::make_shared<Mailbox>();
  mailbox->rx = std::move(mail_rx);
  const std::uint64_t pid = next_pid.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(registry->mutex);
    registry->mailboxes.emplace(pid, std::move(mail_tx));
  }
  alive.fetch_add(1);
  return make_handle(pid, std::move(mailbox));
}

void SchedulerCore::install_snapshot(VM& vm) {
  std::optional<ClassDataSnapshot> copy;
  {
    std::lock_guard<std::mutex> lock(class_snapshot_mutex);
    if (class_snapshot) copy = class_snapshot->clone();
  }
  if (!copy) return;
  vm.install_class_data(copy->classes, copy->field_names);
  vm.install_heap(std::move(copy->heap));
}

void SchedulerCore::actor_ended(std::uint64_t pid) {
  {
    // The sender leaves the registry outside the lock's critical work: its destructor
    // may wake a blocked receiver.
    Sender<MessagePayload> gone;
    {
      std::lock_guard<std::mutex> lock(registry->mutex);
      auto it = registry->mailboxes.find(pid);
      if (it != registry->mailboxes.end()) {
        gone = std::move(it->second);
        registry->mailboxes.erase(it);
      }
    }
  }
  const std::size_t before = alive.fetch_sub(1);
  progress->fetch_add(1);
  if (before == 1) {
    std::lock_guard<std::mutex> lock(done_mutex);
    done_cv.notify_all();
  }
}

std::size_t Scheduler::worker_count() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? kDefaultWorkerCount : n;
}

Scheduler::Scheduler(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
                     FunctionTable function_arities)
    : core_(std::make_shared<SchedulerCore>()) {
  auto [rq_tx, rq_rx] = make_channel<ScheduledActor>();
  core_->run_queue_tx = std::move(rq_tx);
  core_->run_queue_rx = std::move(rq_rx);
  auto [sp_tx, sp_rx] = make_channel<SpawnRequest>();
  core_->spawn_tx = std::move(sp_tx);
  core_->spawn_rx = std::move(sp_rx);
  core_->chunk = std::move(chunk);
  core_->function_addresses = std::make_shared<const FunctionTable>(std::move(function_addresses));
  core_->function_arities = std::make_shared<const FunctionTable>(std::move(function_arities));

  const std::size_t n = worker_count();
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    try {
      workers_.emplace_back(worker_loop, core_, i);
    } catch (const std::system_error&) {
      std::fputs("failed to spawn worker thread\n", stderr);
      std::abort();
    }
  }
  try {
    supervisor_.emplace(supervisor_loop, core_);
  } catch (const std::system_error&) {
    // Without a supervisor, spawns are answered by nobody; the spawn channel is closed
    // below so a spawning actor fails with the closed-queue error instead of hanging.
    core_->spawn_rx = Receiver<SpawnRequest>();
  }
}

Scheduler::~Scheduler() { stop_threads(); }

void Scheduler::stop_threads() {
  if (stopped_) return;
  stopped_ = true;
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    core_->run_queue_tx.send(ScheduledActor{kStopMarkerPid, nullptr, 0, 0});
  }
  core_->spawn_tx.send(SpawnRequest{kShutdownRequestName, {}, Sender<std::uint64_t>()});
  for (auto& t : workers_) t.join();
  if (supervisor_) supervisor_->join();
}

Result<void> Scheduler::run_to_completion() {
  SchedulerHandle handle = core_->register_actor();
  const std::uint64_t pid = handle.pid;

  {
    VM bootstrap(core_->chunk);
    Result<void> booted = bootstrap.run_class_prelude();
    if (!booted) {
      // The main actor never runs; take it out again so the threads can be stopped.
      core_->actor_ended(pid);
      core_->main_failed = true;
      stop_threads();
      return booted;
    }
    std::lock_guard<std::mutex> lock(core_->class_snapshot_mutex);
    core_->class_snapshot = bootstrap.snapshot_class_data();
  }

  auto vm = std::make_unique<VM>(core_->chunk);
  vm->set_scheduler(std::move(handle));
  core_->install_snapshot(*vm);
  core_->run_queue_tx.send(ScheduledActor{pid, std::move(vm), core_->progress->load(), 0});

  {
    std::unique_lock<std::mutex> lock(core_->done_mutex);
    while (core_->alive.load() != 0) core_->done_cv.wait_for(lock, kDriverPollInterval);
  }
  stop_threads();
  return {};
}

}  // namespace vantorel
