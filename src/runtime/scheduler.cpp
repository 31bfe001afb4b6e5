// Scheduler. Up to `worker_slots` threads run actors at once; each takes actors from one
// shared FIFO run queue and runs each until it halts, fails or waits in `receive` on an
// empty mailbox. There is no time slice. A waiting actor is parked in its mailbox, and
// the send that brings its next message wakes it: into the sender's run-next slot, so
// that a reply is handled on the same thread as soon as the sender itself waits, with no
// thread switch (an idle thread steals an entry that sat there for more than a tick, so a
// sender that goes on computing does not hold it back). When every live actor is parked
// nothing can wake any of them: the parked actors are then ended in pid order with the
// deadlock message, so a program whose actors wait for each other still terminates.
//
// A service that waits (a sleep, a socket, a lock, a join, a file read on the blocking
// pool) parks its actor too, in the same place, until a timer, the poller or the thread
// that finished the work ends the wait (park_in_service). Such an actor waits on the
// outside world, not on its mailbox, so it never counts toward a deadlock; nor does an
// actor registered under a name on a cluster server, which another process may send to
// at any time. A thread with
// nothing to run waits in the poller (one at a time) until the next deadline; the others
// sleep on a condition variable, and the running ones look at the timers and sockets now
// and then.
//
// Spawns are served by the spawning thread itself: the new actor's VM is built there and
// queued, with no round trip through another thread.
//
// Locks: `run_mutex` (queue and thread counts), one per registry shard, one per mailbox,
// one per run-next slot, `deadlock_mutex` (taken alone, then the others one at a time),
// `done_mutex`. A mailbox lock is never held while another lock is taken, except that a
// park or unpark updates the census (an atomic) under it.
#include "runtime/scheduler.hpp"

#include <immintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/poller.hpp"
#include "runtime/threads.hpp"
#include "support/output.hpp"

namespace vantorel {

namespace {

// How often an idle thread looks at the others' run-next slots. A woken actor waits in
// a slot at most about two of these when its waker keeps computing.
constexpr auto kStealInterval = std::chrono::milliseconds(1);
// How long a thread that just ran out of work watches the queue before it sleeps (in
// rounds of a processor pause, about 30 microseconds in all). Work that arrives in a
// burst, such as actors spawned in a loop, is then picked up without waking a sleeping
// thread for each one, which costs more than the work itself.
constexpr int kSpinRounds = 1000;
// Run-next hand-offs in a row before a thread serves the run queue again, so that two
// actors talking to each other cannot keep the queued ones waiting for ever.
constexpr std::uint32_t kRunNextBatch = 64;
// Timers ended per look at the timer heap: a million sleepers due at one instant are woken
// a batch at a time, with actors run in between, so nothing else stalls meanwhile.
constexpr std::size_t kTimerBatch = 1024;
// A running thread looks at the timers (and, with no thread in the poller, at the
// sockets) once per this many actor runs.
constexpr std::uint32_t kBusyPollEvery = 32;
// Longest wait in the poller for a deadline. The kernel ends a timed wait up to 0.1 % of
// its length late (10 ms on a 10 s sleep); waits of at most this long keep that under
// 0.1 ms, at the cost of ten wake-ups a second while a long sleep is pending.
constexpr std::int64_t kLongestPollForDeadlineMs = 100;

void report(const std::string& line) { write_diagnostic(line); }

std::string deadlock_text(std::uint64_t pid) {
  return "[Vantorel] actor " + std::to_string(pid) +
         " deadlocked: receive blocked with no system progress for " +
         std::to_string(kDeadlockReportedCycles) + " cycles. Terminating.\n";
}

}  // namespace

// The state of one runtime thread.
struct WorkerThread {
  SchedulerCore* core = nullptr;
  std::size_t index = 0;
  // The actor to run as soon as the current one stops: the last one it woke.
  std::mutex next_mutex;
  std::optional<ScheduledActor> next;
  std::uint64_t next_tick = 0;  // `tick` when `next` was filled
  std::uint32_t runs = 0;       // actor runs so far (paces the busy polls)
};

namespace {

thread_local WorkerThread* t_worker = nullptr;

std::optional<ScheduledActor> take_next(WorkerThread& self) {
  std::lock_guard<std::mutex> lock(self.next_mutex);
  std::optional<ScheduledActor> out = std::move(self.next);
  self.next.reset();
  return out;
}

// Ends the service wait `wait_id` of the actor behind `box`. Returns its VM when it was
// parked (the caller schedules it); when it was not parked yet, the outcome waits for it.
std::unique_ptr<VM> end_wait_locked(Mailbox& box, std::uint64_t wait_id, WaitOutcome outcome) {
  if (box.ended || !box.in_wait || box.wait_id != wait_id) return nullptr;
  box.in_wait = false;
  box.deadline_us = kNoDeadline;
  if (box.parked && box.parked_in_service) {
    box.parked_in_service = false;
    std::unique_ptr<VM> vm = std::move(box.parked);
    vm->finish_wait(outcome);
    return vm;
  }
  box.early = outcome;
  return nullptr;
}

// Whether the parked wait of `box` needs a timer entry of its own (and notes it when
// so): not when an entry already filed comes due no later than the wait's deadline.
bool note_timer_needed(Mailbox& box) {
  if (box.timer_latest <= box.deadline_us) return false;
  box.timer_latest = box.deadline_us;
  return true;
}

// A timer entry of `box` for `entry_us` has come due at `now_us`: ends the wait parked
// there when its deadline has come, or files the entry again for the wait's later
// deadline (the returned deadline; kNoDeadline when nothing is to be filed).
std::unique_ptr<VM> timer_due(Mailbox& box, std::int64_t entry_us, std::int64_t now_us,
                              std::int64_t& refile_us) {
  std::lock_guard<std::mutex> lock(box.mutex);
  refile_us = kNoDeadline;
  // Due entries come earliest first, so one due no earlier than the noted entry may be
  // that one: it is no longer known to be filed.
  if (entry_us >= box.timer_latest) box.timer_latest = kNoDeadline;
  if (box.ended || !box.in_wait || box.deadline_us == kNoDeadline) return nullptr;
  if (box.deadline_us <= now_us) return end_wait_locked(box, box.wait_id, box.deadline_outcome);
  if (note_timer_needed(box)) refile_us = box.deadline_us;
  return nullptr;
}

std::unique_ptr<VM> end_wait(Mailbox& box, std::uint64_t wait_id, WaitOutcome outcome) {
  std::lock_guard<std::mutex> lock(box.mutex);
  return end_wait_locked(box, wait_id, outcome);
}

ScheduledActor scheduled(std::unique_ptr<VM> vm) {
  const std::uint64_t pid = vm->scheduler()->pid;
  return ScheduledActor{pid, std::move(vm)};
}

// Drops the actor with its VM and takes it out of the run. `ran_to_end` is false when it
// failed or was terminated, which for actor 1 decides the exit status.
void end_actor(SchedulerCore& core, ScheduledActor& actor, bool ran_to_end) {
  if (!ran_to_end && actor.pid == 1) core.main_failed = true;
  std::shared_ptr<Mailbox> mailbox = actor.vm->scheduler()->mailbox;
  {
    std::lock_guard<std::mutex> lock(mailbox->mutex);
    mailbox->ended = true;
    mailbox->queue.clear();
  }
  // The services let go of what it holds outside the VM (program mutexes, poisoned when
  // it did not end well).
  if (const ServiceTable* services = actor.vm->services(); services && services->vm_ended) {
    services->vm_ended(*actor.vm, !ran_to_end);
  }
  // Everything the VM holds (heap, handles) is released before the actor stops counting
  // as alive, so the program's end finds it released.
  actor.vm.reset();
  core.unregister_actor(actor.pid, false);
}

enum class SliceEnd { Ended, Parked };

// Parks an actor whose VM waits in a service, and files what ends the wait: a timer, the
// poller, or (a Woken wait) whoever holds its Waker. False when the wait ended before
// the actor could be parked: its VM is back in `actor`, ready to go on.
bool park_in_service(SchedulerCore& core, ScheduledActor& actor) {
  std::shared_ptr<Mailbox> box = actor.vm->scheduler()->mailbox;
  const WaitRequest request = actor.vm->wait_request();
  std::uint64_t wait_id = 0;
  bool file_timer = false;
  {
    std::lock_guard<std::mutex> lock(box->mutex);
    if (!box->in_wait) {
      actor.vm->finish_wait(box->early);
      return false;
    }
    wait_id = box->wait_id;
    box->parked = std::move(actor.vm);
    box->parked_in_service = true;
    // A sleep without end files nothing: nothing will ever wake it, and it is not waiting
    // on its mailbox either, so it stays parked for good (the program runs until stopped).
    if (request.deadline_us != kNoDeadline) {
      box->deadline_us = request.deadline_us;
      box->deadline_outcome =
          request.kind == WaitKind::Timer ? WaitOutcome::Ready : WaitOutcome::TimedOut;
      file_timer = note_timer_needed(*box);
    }
  }
  // From here the actor may be woken, and even run again, on another thread.
  const bool earlier = file_timer && core.timers.add(TimerEntry{request.deadline_us, box});
  if (request.kind == WaitKind::Readable || request.kind == WaitKind::Writable) {
    const Direction d = request.kind == WaitKind::Readable ? Direction::Read : Direction::Write;
    if (!Poller::instance().await(request.fd, d, WaitTarget{box, wait_id})) {
      // Ready already (or not a polled socket: the service tries and sees).
      if (std::unique_ptr<VM> vm = end_wait(*box, wait_id, WaitOutcome::Ready)) {
        actor.vm = std::move(vm);
        return false;
      }
      return true;
    }
  }
  if (request.kind != WaitKind::Woken || earlier) core.kick_poller(earlier);
  return true;
}

// Runs the actor until it ends or parks.
SliceEnd run_slice(SchedulerCore& core, ScheduledActor& actor) {
  for (;;) {
    Result<VMOutcome> outcome = actor.vm->run_to_yield();
    if (!outcome) {
      if (outcome.error() != kProgramJettisoned) {
        report("[Vantorel] actor " + std::to_string(actor.pid) +
               " runtime error: " + outcome.error() + "\n");
      }
      end_actor(core, actor, false);
      return SliceEnd::Ended;
    }
    if (*outcome == VMOutcome::Halted) {
      end_actor(core, actor, true);
      return SliceEnd::Ended;
    }
    if (*outcome == VMOutcome::Waiting) {
      if (park_in_service(core, actor)) return SliceEnd::Parked;
      continue;  // the wait is over already
    }
    // Waiting in receive: park, unless a message came in meanwhile.
    Mailbox& mailbox = *actor.vm->scheduler()->mailbox;
    ActorCensus::Counts counts;
    {
      std::lock_guard<std::mutex> lock(mailbox.mutex);
      if (!mailbox.queue.empty()) continue;
      mailbox.parked = std::move(actor.vm);
      mailbox.parked_uncounted = mailbox.outside_reachable;
      if (mailbox.parked_uncounted) return SliceEnd::Parked;
      counts = core.census.parked();
    }
    if (counts.deadlocked()) core.resolve_deadlock();
    return SliceEnd::Parked;
  }
}

// Runs the actor, then whatever it woke, for as long as this thread keeps its slot.
void run_chain(SchedulerCore& core, WorkerThread& self, ScheduledActor actor) {
  std::uint32_t handed_on = 0;
  for (;;) {
    run_slice(core, actor);
    // With no thread in the poller, the running ones look at the deadlines and sockets.
    if (++self.runs % kBusyPollEvery == 0 && !core.polling_now.load(std::memory_order_relaxed)) {
      core.poll_once(false);
    }
    std::optional<ScheduledActor> next = take_next(self);
    if (!next) return;
    if (++handed_on >= kRunNextBatch && core.queued.load(std::memory_order_relaxed) != 0) {
      // Queued actors have waited long enough: the woken actor queues like the others.
      core.enqueue(std::move(*next));
      return;
    }
    actor = std::move(*next);
  }
}

// Takes a run-next entry that has sat in another thread's slot for a whole tick.
std::optional<ScheduledActor> steal_locked(SchedulerCore& core, WorkerThread& self) {
  const std::uint64_t now = core.tick.load();
  for (auto& other : core.thread_states) {
    if (other.get() == &self) continue;
    std::lock_guard<std::mutex> lock(other->next_mutex);
    if (other->next && other->next_tick + 2 <= now) {
      std::optional<ScheduledActor> out = std::move(other->next);
      other->next.reset();
      return out;
    }
  }
  return std::nullopt;
}

void worker_loop(std::shared_ptr<SchedulerCore> core_ref, WorkerThread* self) {
  SchedulerCore& core = *core_ref;
  name_this_thread("Vantorel-worker-" + std::to_string(self->index));
  t_worker = self;
  std::unique_lock<std::mutex> lock(core.run_mutex);
  bool just_ran = false;
  for (;;) {
    if (core.stopping) break;
    std::optional<ScheduledActor> actor;
    if (!core.run_queue.empty()) {
      actor = std::move(core.run_queue.front());
      core.run_queue.pop_front();
      core.queued.store(core.run_queue.size(), std::memory_order_relaxed);
      // Woken in a batch (a poll, many timers): one more thread joins in, and it wakes
      // the next, so a burst is shared without waking every thread for each actor.
      if (!core.run_queue.empty() && core.idle != 0 && core.spinning == 0) {
        core.work_cv.notify_one();
      }
    } else {
      actor = steal_locked(core, *self);
    }
    if (actor) {
      if (core.running++ == 0) {
        // Run-next slots may fill from now on: the idle threads go back to stealing.
        if (core.sleeping != 0) core.work_cv.notify_all();
        if (core.polling && core.poller_unbounded) {
          core.poller_unbounded = false;
          Poller::instance().interrupt();
        }
      }
      lock.unlock();
      run_chain(core, *self, std::move(*actor));
      lock.lock();
      --core.running;
      just_ran = true;
      continue;
    }
    if (just_ran && core.idle + core.spinning < core.worker_slots) {
      just_ran = false;
      ++core.spinning;
      lock.unlock();
      for (int k = 0; k < kSpinRounds; ++k) {
        if (core.queued.load(std::memory_order_relaxed) != 0) break;
        _mm_pause();
      }
      lock.lock();
      --core.spinning;
      continue;
    }
    just_ran = false;
    if (!core.polling && core.wants_poller()) {
      // This thread waits in the poller until the next deadline, a ready socket, or an
      // interrupt (work queued, an earlier deadline, the end of the run).
      core.polling = true;
      core.polling_now.store(true, std::memory_order_relaxed);
      const bool steal_tick = core.running != 0;
      core.poller_unbounded = !steal_tick;
      lock.unlock();
      core.poll_once(true, steal_tick);
      lock.lock();
      core.polling = false;
      core.polling_now.store(false, std::memory_order_relaxed);
      continue;
    }
    ++core.idle;
    if (core.running != 0) {
      core.work_cv.wait_for(lock, kStealInterval);
    } else {
      ++core.sleeping;
      core.work_cv.wait(lock);
      --core.sleeping;
    }
    --core.idle;
    core.tick.fetch_add(1);
  }
  t_worker = nullptr;
}

}  // namespace

// The runtime side of the actor instructions, reached through each actor's handle.

namespace {

Result<std::uint64_t> spawn_from(const SchedulerHandle& self, std::string name,
                                 std::vector<MessagePayload> args) {
  return self.core->spawn_actor(name, std::move(args));
}

bool send_from(const SchedulerHandle& self, std::uint64_t target, MessagePayload& message) {
  std::shared_ptr<Mailbox> box =
      target == self.pid ? self.mailbox : self.core->find_mailbox(target);
  if (!box) return false;
  std::unique_ptr<VM> woken;
  {
    std::lock_guard<std::mutex> lock(box->mutex);
    if (box->ended) return false;
    box->queue.push(std::move(message));
    if (box->message_ends_wait != 0) {
      // Waiting in actor.receive_for: the message ends that wait.
      woken = end_wait_locked(*box, std::exchange(box->message_ends_wait, 0), WaitOutcome::Ready);
    }
    if (!woken && box->parked && !box->parked_in_service) {
      woken = std::move(box->parked);
      if (!box->parked_uncounted) self.core->census.unparked();
      box->parked_uncounted = false;
    }
  }
  if (woken) self.core->make_runnable(ScheduledActor{target, std::move(woken)}, true);
  return true;
}

ReceiveStatus try_receive_at(const SchedulerHandle& self, MessagePayload& out) {
  Mailbox& mailbox = *self.mailbox;
  std::lock_guard<std::mutex> lock(mailbox.mutex);
  if (mailbox.ended) return ReceiveStatus::Closed;
  if (mailbox.queue.empty()) return ReceiveStatus::Empty;
  out = mailbox.queue.pop();
  return ReceiveStatus::Message;
}

void wake_waiter(const std::shared_ptr<void>& target, std::uint64_t wait_id, WaitOutcome outcome) {
  if (std::unique_ptr<VM> vm = end_wait(*static_cast<Mailbox*>(target.get()), wait_id, outcome)) {
    std::shared_ptr<SchedulerCore> core = vm->scheduler()->core;
    core->make_runnable(scheduled(std::move(vm)), true);
  }
}

Waker begin_wait_at(const SchedulerHandle& self) {
  Mailbox& box = *self.mailbox;
  std::uint64_t wait_id = 0;
  {
    std::lock_guard<std::mutex> lock(box.mutex);
    wait_id = ++box.wait_id;
    box.in_wait = true;
  }
  return Waker(self.mailbox, wait_id, &wake_waiter);
}

ReceiveStatus receive_or_begin_wait_at(const SchedulerHandle& self, MessagePayload& out) {
  Mailbox& box = *self.mailbox;
  std::lock_guard<std::mutex> lock(box.mutex);
  if (box.ended) return ReceiveStatus::Closed;
  if (!box.queue.empty()) {
    out = box.queue.pop();
    return ReceiveStatus::Message;
  }
  box.in_wait = true;
  box.message_ends_wait = ++box.wait_id;
  return ReceiveStatus::Empty;
}

constexpr ActorOps kActorOps = {&spawn_from, &send_from, &try_receive_at, &begin_wait_at,
                                &receive_or_begin_wait_at};

}  // namespace

const ActorOps& scheduler_actor_ops() { return kActorOps; }

SchedulerCore::SchedulerCore() = default;

SchedulerCore::~SchedulerCore() = default;

bool SchedulerCore::start_thread_locked() {
  if (stopping) return false;
  auto state = std::make_unique<WorkerThread>();
  state->core = this;
  state->index = thread_states.size();
  try {
    threads.emplace_back(worker_loop, shared_from_this(), state.get());
  } catch (const std::system_error&) {
    return false;
  }
  thread_states.push_back(std::move(state));
  return true;
}

SchedulerHandle SchedulerCore::make_handle(std::uint64_t pid, std::shared_ptr<Mailbox> mailbox) {
  SchedulerHandle h;
  h.pid = pid;
  h.mailbox = std::move(mailbox);
  {
    std::lock_guard<std::mutex> lock(program_mutex);
    h.function_addresses = function_addresses;
    h.function_arities = function_arities;
  }
  h.core = shared_from_this();
  h.ops = &kActorOps;
  return h;
}

SchedulerHandle SchedulerCore::register_actor() {
  auto mailbox = std::make_shared<Mailbox>();
  const std::uint64_t pid = next_pid.fetch_add(1);
  {
    RegistryShard& shard = registry[pid % kRegistryShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.mailboxes.emplace(pid, mailbox);
  }
  census.born();
  return make_handle(pid, std::move(mailbox));
}

std::shared_ptr<Mailbox> SchedulerCore::find_mailbox(std::uint64_t pid) {
  RegistryShard& shard = registry[pid % kRegistryShards];
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.mailboxes.find(pid);
  return it == shard.mailboxes.end() ? nullptr : it->second;
}

void SchedulerCore::unregister_actor(std::uint64_t pid, bool was_parked) {
  {
    RegistryShard& shard = registry[pid % kRegistryShards];
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.mailboxes.erase(pid);
  }
  ActorCensus::Counts counts = was_parked ? census.ended_parked() : census.ended();
  if (counts.alive == 0) {
    std::lock_guard<std::mutex> lock(done_mutex);
    done_cv.notify_all();
  } else if (!was_parked && counts.deadlocked()) {
    resolve_deadlock();
  }
}

void SchedulerCore::install_snapshot(VM& vm) const {
  vm.install_services(services);
  std::shared_ptr<const ClassDataSnapshot> classes;
  {
    std::lock_guard<std::mutex> lock(program_mutex);
    classes = class_snapshot;
  }
  if (!classes) return;
  vm.install_class_data(classes->classes, classes->field_names);
  vm.install_heap(classes->heap.clone());
}

Result<std::uint64_t> SchedulerCore::spawn_actor(const std::string& name,
                                                 std::vector<MessagePayload> args) {
  std::shared_ptr<const Chunk> code;
  std::shared_ptr<const FunctionTable> addresses;
  {
    std::lock_guard<std::mutex> lock(program_mutex);
    code = chunk;
    addresses = function_addresses;
  }
  auto found = addresses->find(name);
  if (found == addresses->end()) {
    report("[Vantorel] spawn: unknown function '" + name + "'\n");
    return std::uint64_t{0};
  }
  SchedulerHandle handle = register_actor();
  const std::uint64_t pid = handle.pid;
  auto vm = std::make_unique<VM>(std::move(code));
  vm->set_scheduler(std::move(handle));
  install_snapshot(*vm);
  std::vector<Value> values;
  values.reserve(args.size());
  for (MessagePayload& p : args) values.push_back(std::move(p).into_value());
  vm->prepare_for_spawn(found->second, std::move(values));
  enqueue(ScheduledActor{pid, std::move(vm)});
  return pid;
}

void SchedulerCore::make_runnable(ScheduledActor actor, bool soon) {
  WorkerThread* self = t_worker;
  if (soon && self != nullptr && self->core == this) {
    std::optional<ScheduledActor> displaced;
    {
      std::lock_guard<std::mutex> lock(self->next_mutex);
      if (self->next) displaced = std::move(self->next);
      self->next = std::move(actor);
      self->next_tick = tick.load(std::memory_order_relaxed);
    }
    if (displaced) enqueue(std::move(*displaced));
    return;
  }
  enqueue(std::move(actor));
}

void SchedulerCore::enqueue(ScheduledActor actor, bool at_front) {
  std::lock_guard<std::mutex> lock(run_mutex);
  if (at_front) {
    run_queue.push_front(std::move(actor));
  } else {
    run_queue.push_back(std::move(actor));
  }
  queued.store(run_queue.size(), std::memory_order_relaxed);
  if (spinning != 0) {
    // A thread is watching the queue and takes it under the lock before it sleeps.
  } else if (idle != 0) {
    work_cv.notify_one();
  } else if (polling) {
    Poller::instance().interrupt();
  }
}

void SchedulerCore::enqueue_all(std::vector<ScheduledActor>& actors) {
  if (actors.empty()) return;
  std::lock_guard<std::mutex> lock(run_mutex);
  for (ScheduledActor& a : actors) run_queue.push_back(std::move(a));
  actors.clear();
  queued.store(run_queue.size(), std::memory_order_relaxed);
  // A spinning thread takes them without being told; else one thread is woken, and each
  // thread that takes one from a longer queue wakes the next.
  // (The caller is the thread that polled: no other one waits in the poller.)
  if (spinning == 0 && idle != 0) work_cv.notify_one();
}

bool SchedulerCore::wants_poller() const {
  return !timers.empty() || Poller::instance().has_watches();
}

void SchedulerCore::poll_once(bool block, bool steal_tick) {
  // Kept per thread: a poll allocates nothing once these have grown.
  thread_local std::vector<WaitTarget> ready;
  thread_local std::vector<TimerEntry> due;
  thread_local std::vector<ScheduledActor> woken;
  Poller& poller = Poller::instance();
  std::int64_t now = steady_now_us();
  if (block) {
    const std::int64_t next = timers.next_deadline();
    int timeout = -1;
    if (next != kNoDeadline) {
      // Rounded up: woken before the deadline, the poller would only look again.
      timeout = static_cast<int>(
          std::clamp<std::int64_t>((next - now + 999) / 1000, 0, kLongestPollForDeadlineMs));
    }
    if (steal_tick) {
      const int steal = static_cast<int>(kStealInterval.count());
      timeout = timeout < 0 ? steal : std::min(timeout, steal);
    }
    poller.poll(timeout, ready);
    now = steady_now_us();
  } else if (poller.has_watches()) {
    poller.poll(0, ready);
  }
  for (WaitTarget& t : ready) {
    if (std::unique_ptr<VM> vm = end_wait(*t.box, t.wait_id, WaitOutcome::Ready)) {
      woken.push_back(scheduled(std::move(vm)));
    }
  }
  ready.clear();
  timers.take_due(now, kTimerBatch, due);
  for (TimerEntry& e : due) {
    std::int64_t refile_us = kNoDeadline;
    if (std::unique_ptr<VM> vm = timer_due(*e.box, e.deadline_us, now, refile_us)) {
      woken.push_back(scheduled(std::move(vm)));
    } else if (refile_us != kNoDeadline) {
      timers.add(TimerEntry{refile_us, std::move(e.box)});
    }
  }
  due.clear();
  enqueue_all(woken);
}

void SchedulerCore::kick_poller(bool earlier_deadline) {
  std::lock_guard<std::mutex> lock(run_mutex);
  if (polling) {
    if (earlier_deadline) Poller::instance().interrupt();
  } else if (idle != 0) {
    work_cv.notify_one();
  }
}

void SchedulerCore::resolve_deadlock() {
  std::lock_guard<std::mutex> resolving(deadlock_mutex);
  if (!census.now().deadlocked()) return;
  // Nothing runs any more, so the registry holds exactly the parked actors.
  std::vector<std::pair<std::uint64_t, std::shared_ptr<Mailbox>>> all;
  for (RegistryShard& shard : registry) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    for (const auto& [pid, mailbox] : shard.mailboxes) all.emplace_back(pid, mailbox);
  }
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [pid, mailbox] : all) {
    std::unique_ptr<VM> vm;
    {
      std::lock_guard<std::mutex> lock(mailbox->mutex);
      if (mailbox->parked_in_service || mailbox->parked_uncounted) continue;
      vm = std::move(mailbox->parked);
      if (!vm) continue;
      mailbox->ended = true;
      mailbox->queue.clear();
    }
    report(deadlock_text(pid));
    if (pid == 1) main_failed = true;
    vm.reset();
    unregister_actor(pid, true);
  }
}

std::size_t Scheduler::worker_count() {
  if (const char* text = std::getenv("VANTOREL_WORKERS")) {
    std::size_t n = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, n);
    if (ec == std::errc() && ptr == end && n >= 1 && n <= kMaxWorkerCount) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? kDefaultWorkerCount : n;
}

namespace {

// A server holds a descriptor per connection, and the usual soft limit (1024) is far
// below what the machine allows: take all the hard limit grants, once per process.
void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
  });
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
                     FunctionTable function_arities, const ServiceTable* services,
                     bool exit_on_signals)
    : core_(std::make_shared<SchedulerCore>()) {
  raise_open_file_limit();
  if (exit_on_signals) flush_and_exit_on_signals();
  core_->chunk = std::move(chunk);
  core_->services = services;
  core_->function_addresses = std::make_shared<const FunctionTable>(std::move(function_addresses));
  core_->function_arities = std::make_shared<const FunctionTable>(std::move(function_arities));
  const std::size_t n = worker_count();
  std::lock_guard<std::mutex> lock(core_->run_mutex);
  core_->worker_slots = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (!core_->start_thread_locked()) {
      std::fputs("failed to spawn worker thread\n", stderr);
      std::abort();
    }
  }
}

Scheduler::~Scheduler() { stop_threads(); }

void Scheduler::stop_threads() {
  if (stopped_) return;
  stopped_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(core_->run_mutex);
    core_->stopping = true;
    core_->work_cv.notify_all();
    if (core_->polling) Poller::instance().interrupt();
    threads.swap(core_->threads);
  }
  for (auto& t : threads) t.join();
  core_->timers.clear();
}

Result<void> Scheduler::run_to_completion() {
  SchedulerHandle handle = core_->register_actor();
  const std::uint64_t pid = handle.pid;

  {
    VM bootstrap(core_->chunk);
    bootstrap.install_services(core_->services);
    Result<void> booted = bootstrap.run_class_prelude();
    if (!booted) {
      // The main actor never runs; take it out again so the threads can be stopped.
      core_->main_failed = true;
      core_->unregister_actor(pid, false);
      stop_threads();
      return booted;
    }
    core_->class_snapshot =
        std::make_shared<const ClassDataSnapshot>(bootstrap.snapshot_class_data());
  }

  auto vm = std::make_unique<VM>(core_->chunk);
  vm->set_scheduler(std::move(handle));
  core_->install_snapshot(*vm);
  core_->enqueue(ScheduledActor{pid, std::move(vm)});

  {
    std::unique_lock<std::mutex> lock(core_->done_mutex);
    core_->done_cv.wait(lock, [&] { return core_->census.now().alive == 0; });
  }
  stop_threads();
  return {};
}

// ---- an interactive session ----

namespace {
// How often actor 1, waiting in receive on the session's thread, looks at its mailbox,
// the interrupt flag and the other actors.
constexpr auto kSessionPollStep = std::chrono::milliseconds(1);
// Actor 1's services wait on its own thread (VM::wait_here), as outside the runtime.
constexpr ActorOps kSessionActorOps = {&spawn_from, &send_from, &try_receive_at, nullptr, nullptr};
}  // namespace

SchedulerHandle Scheduler::start_session() {
  SchedulerHandle handle = core_->register_actor();
  handle.ops = &kSessionActorOps;
  return handle;
}

void Scheduler::set_program(std::shared_ptr<const Chunk> chunk, FunctionTable function_addresses,
                            FunctionTable function_arities, ClassDataSnapshot classes) {
  auto addresses = std::make_shared<const FunctionTable>(std::move(function_addresses));
  auto arities = std::make_shared<const FunctionTable>(std::move(function_arities));
  auto snapshot = std::make_shared<const ClassDataSnapshot>(std::move(classes));
  std::lock_guard<std::mutex> lock(core_->program_mutex);
  core_->chunk = std::move(chunk);
  core_->function_addresses = std::move(addresses);
  core_->function_arities = std::move(arities);
  core_->class_snapshot = std::move(snapshot);
}

SchedulerHandle Scheduler::session_handle(const SchedulerHandle& from) const {
  SchedulerHandle handle = from;
  std::lock_guard<std::mutex> lock(core_->program_mutex);
  handle.function_addresses = core_->function_addresses;
  handle.function_arities = core_->function_arities;
  return handle;
}

Result<void> Scheduler::run_session_entry(VM& vm, const std::atomic<bool>& interrupt) {
  Mailbox& box = *vm.scheduler()->mailbox;
  auto has_message = [&] {
    std::lock_guard<std::mutex> lock(box.mutex);
    return !box.queue.empty();
  };
  for (;;) {
    Result<VMOutcome> outcome = vm.run_to_yield();
    if (!outcome) return std::move(outcome).take_error();
    if (*outcome != VMOutcome::Yielded) return {};
    // In receive with an empty mailbox. Once every other actor waits in receive too,
    // nothing can send any more (actors in a service wait are not counted as parked).
    while (!has_message()) {
      if (interrupt.load()) return make_error(kInterrupted);
      const ActorCensus::Counts counts = core_->census.now();
      if (counts.alive == counts.parked + 1 && !has_message()) {
        return make_error(
            "actor 1 deadlocked: receive blocked with every other actor waiting in receive");
      }
      std::this_thread::sleep_for(kSessionPollStep);
    }
  }
}

void Scheduler::end_session(std::unique_ptr<VM> vm) {
  ScheduledActor actor{vm->scheduler()->pid, std::move(vm)};
  end_actor(*core_, actor, true);
}

}  // namespace vantorel
