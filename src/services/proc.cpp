// Program functions on further threads: proc.thread / thread_join, the thread pools with
// their futures, and the parallel loops; plus the registry that numbers every proc handle.
//
// A call is prepared on the caller's thread: the name is resolved, the caller's classes are
// copied once (shared read-only by every VM of the call) and the objects the arguments
// reach are copied out of the caller's heap. The function then runs in a fresh VM, and the
// objects its result reaches are copied out before that VM goes away; the waiting caller
// adopts them into its own heap. Errors inside the function give Vacuum.
//
// The parallel loops run their elements on at most cpu_count() threads, each element in a
// VM of its own. While they run the caller waits, so its heap does not change and the
// loop threads copy each element's objects straight out of it.
#include <sched.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <system_error>

#include "runtime/blocking.hpp"
#include "runtime/threads.hpp"
#include "services/handlers.hpp"
#include "services/proc_registry.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

std::string number_text(std::uint64_t n) { return std::to_string(n); }

// The caller's classes, copied once per service call and read by every VM of the call.
struct ClassData {
  ClassMap classes;
  FieldNameMap field_names;
};

}  // namespace

// One function call to run in a fresh VM.
struct ProcCall {
  std::shared_ptr<const Chunk> program;
  std::shared_ptr<const ClassData> classes;
  std::uint64_t fn_ip = 0;
  PortableGraph args;
};

namespace {

PortableGraph vacuum_result(const std::shared_ptr<const Chunk>& program) {
  PortableGraph g;
  g.program = program;
  g.roots.push_back(Value());
  return g;
}

// make_vm + run_sync: runs the function to its end in a VM of its own and returns its
// result with the objects it reaches. The VM's locks are released when it ends (poisoned
// when the run failed).
PortableGraph run_call(const std::shared_ptr<const Chunk>& program, const ClassData& classes,
                       std::uint64_t fn_ip, PortableGraph args) {
  VM vm(program);
  vm.install_services(&service_table());
  vm.install_class_data(classes.classes, classes.field_names);
  std::vector<Value> locals = adopt(vm, std::move(args));
  vm.prepare_for_spawn(fn_ip, std::move(locals));
  Result<Value> result = vm.run_sync();
  release_locks_of(vm.owner_id(), !result.ok());
  if (!result.ok()) return vacuum_result(program);
  return copy_out(vm.heap(), std::span<const Value>(&*result, 1), program);
}

PortableGraph run_call(ProcCall call) {
  return run_call(call.program, *call.classes, call.fn_ip, std::move(call.args));
}

// Pops a String operand or fails with "{service}: fn name must be String, got {}".
Result<std::string> pop_fn_name(VM& vm, std::string_view service) {
  Result<Value> v = vm.pop();
  if (!v) return std::move(v).take_error();
  if (!v->is_string()) {
    return make_error(std::string(service) + ": fn name must be String, got " + debug_form(*v));
  }
  return std::string(v->as_string());
}

// Pops the n call arguments (an on top), in source order. A count beyond what the stack
// holds fails before anything is popped: those values belong to the caller.
Result<std::vector<Value>> pop_call_args(VM& vm, std::uint64_t n) {
  if (n > vm.stack().size()) return make_error(kStackUnderflow);
  std::vector<Value> args(static_cast<std::size_t>(n));
  for (std::size_t i = args.size(); i-- > 0;) {
    Result<Value> v = vm.pop();
    if (!v) return std::move(v).take_error();
    args[i] = std::move(*v);
  }
  return args;
}

std::shared_ptr<const ClassData> snapshot_classes(const VM& vm) {
  return std::make_shared<const ClassData>(
      ClassData{vm.class_registry(), vm.capsule_field_names()});
}

// Name resolution and snapshot, shared by proc.thread and proc.pool_submit.
Result<std::shared_ptr<ProcCall>> prepare_call(VM& vm, const std::string& name,
                                               const std::vector<Value>& args) {
  Result<std::uint64_t> ip = vm.resolve_fn_ip(name);
  if (!ip) return std::move(ip).take_error();
  auto call = std::make_shared<ProcCall>();
  call->program = vm.chunk_arc();
  call->classes = snapshot_classes(vm);
  call->fn_ip = *ip;
  call->args = copy_out(vm.heap(), args, vm.chunk_arc());
  return call;
}

// Pushes a result that came from another VM: its objects join this VM's heap.
void push_result(VM& vm, PortableGraph result) {
  std::vector<Value> roots = adopt(vm, std::move(result));
  vm.push(roots.empty() ? Value() : std::move(roots.front()));
}

// Starts a thread, turning the failure to create one into an error value.
template <typename F>
Result<std::thread> start_thread(F&& body, std::string_view failure) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error&) {
    return make_error(std::string(failure));
  }
}

// One parallel loop, shared by its worker threads. Workers take the next index until none
// is left. An element that waits (a barrier, a mutex, a join) says so through a blocking
// section: the loop then starts one more worker while indexes are left and fewer than
// cpu_count() workers are not waiting, so elements that wait for each other (a barrier for
// as many participants as there are elements) do not wait for ever on a few threads; a
// worker beyond that number retires before its next index once the waits are over.
struct Loop {
  std::size_t n = 0;
  std::size_t target = 1;  // workers that may run at once
  std::string prefix;
  std::function<void(std::size_t)> body;
  std::atomic<std::size_t> next{0};
  BlockingHooks hooks;

  std::mutex mutex;  // guards the fields below
  std::vector<std::thread> threads;
  std::size_t alive = 0;    // started and not yet ended
  std::size_t waiting = 0;  // of those, inside a blocking section
};

// Most worker threads one loop has at once, waiting ones included: elements that all wait
// on each other need one thread each, and a program can ask for any number of elements.
constexpr std::size_t kMaxLoopThreads = 1024;

void loop_worker(Loop& loop, std::size_t index);

// Starts a worker; `loop.mutex` is held. False when the platform refuses the thread.
bool start_loop_worker(Loop& loop) {
  const std::size_t index = loop.threads.size();
  try {
    loop.threads.emplace_back([&loop, index] { loop_worker(loop, index); });
  } catch (const std::system_error&) {
    return false;
  }
  ++loop.alive;
  return true;
}

void loop_worker(Loop& loop, std::size_t index) {
  name_this_thread(loop.prefix + number_text(index));
  set_thread_blocking_hooks(&loop.hooks);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      if (loop.alive - loop.waiting > loop.target || loop.next.load() >= loop.n) {
        --loop.alive;
        break;
      }
    }
    const std::size_t i = loop.next.fetch_add(1);
    if (i >= loop.n) {
      std::lock_guard<std::mutex> lock(loop.mutex);
      --loop.alive;
      break;
    }
    loop.body(i);
  }
  set_thread_blocking_hooks(nullptr);
}

Result<void> loop_enter_wait(void* context, std::string_view) {
  Loop& loop = *static_cast<Loop*>(context);
  std::lock_guard<std::mutex> lock(loop.mutex);
  ++loop.waiting;
  if (loop.alive - loop.waiting < loop.target && loop.next.load() < loop.n &&
      loop.alive < kMaxLoopThreads) {
    (void)start_loop_worker(loop);  // without it the waiting element still ends, later
  }
  return {};
}

void loop_leave_wait(void* context) {
  Loop& loop = *static_cast<Loop*>(context);
  std::lock_guard<std::mutex> lock(loop.mutex);
  --loop.waiting;
}

// Runs body(i) for every i in [0, n) on threads named prefix + worker index and returns
// once every index has run. Fails only when not a single thread could be started.
Result<void> run_loop(std::string_view service, std::size_t n, std::string_view prefix,
                      std::string_view spawn_failure, std::function<void(std::size_t)> body) {
  if (n == 0) return {};
  Result<BlockingScope> blocked = BlockingScope::enter(service);
  if (!blocked) return std::move(blocked).take_error();
  Loop loop;
  loop.n = n;
  loop.target = std::min(n, cpu_count());
  loop.prefix = prefix;
  loop.body = std::move(body);
  loop.hooks = BlockingHooks{&loop_enter_wait, &loop_leave_wait, &loop};
  {
    std::lock_guard<std::mutex> lock(loop.mutex);
    for (std::size_t w = 0; w < loop.target; ++w) {
      if (!start_loop_worker(loop)) break;
    }
    if (loop.threads.empty()) return make_error(std::string(spawn_failure));
  }
  // Workers may start workers until they end, and every one of them is in `threads`
  // before the worker that started it ends: joining them in order joins them all.
  for (std::size_t joined = 0;; ++joined) {
    std::thread t;
    {
      std::lock_guard<std::mutex> lock(loop.mutex);
      if (joined == loop.threads.size()) break;
      t = std::move(loop.threads[joined]);
    }
    t.join();
  }
  return {};
}

}  // namespace

ProcRegistry& ProcRegistry::global() {
  // Never destroyed: threads that were never joined may still use it while the process
  // exits.
  static ProcRegistry* registry = new ProcRegistry;
  return *registry;
}

std::uint32_t handle_from_float(double d) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(index_from_float(d), std::numeric_limits<std::uint32_t>::max()));
}

std::size_t cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

Result<void> service_proc_cpu_count(VM& vm) {
  vm.push(Value::number(static_cast<double>(cpu_count())));
  return {};
}

namespace {

// The argument count, then that many arguments (below the fn name and whatever else the
// service popped first), ready to run as a call of `name`.
Result<std::shared_ptr<ProcCall>> pop_counted_call(VM& vm, std::string_view service,
                                                   const std::string& name) {
  Result<double> n = vm.pop_float(std::string(service) + ": expected arg count Float");
  if (!n) return std::move(n).take_error();
  Result<std::vector<Value>> args = pop_call_args(vm, index_from_float(*n));
  if (!args) return std::move(args).take_error();
  return prepare_call(vm, name, *args);
}

}  // namespace

// ---- proc.thread / proc.thread_join ----

Result<void> service_proc_thread(VM& vm) {
  Result<std::string> name = pop_fn_name(vm, "proc.thread");
  if (!name) return std::move(name).take_error();
  Result<std::shared_ptr<ProcCall>> call = pop_counted_call(vm, "proc.thread", *name);
  if (!call) return std::move(call).take_error();

  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t handle = registry.next_handle();
  auto result = std::make_shared<PortableGraph>();
  auto done = std::make_shared<Completion>();
  Result<std::thread> thread = start_thread(
      [handle, result, done, call = std::move(*call)] {
        name_this_thread("Vantorel-proc-" + number_text(handle));
        *result = run_call(std::move(*call));
        done->complete();
      },
      "proc: failed to spawn OS thread");
  if (!thread) return std::move(thread).take_error();
  registry.threads.insert(
      handle, ProcThreadEntry{std::make_shared<std::thread>(std::move(*thread)), result, done});
  vm.push(Value::number(handle));
  return {};
}

Result<void> service_proc_thread_join(VM& vm) {
  Result<double> h = vm.pop_float("proc.thread_join: expected handle Float");
  if (!h) return std::move(h).take_error();
  const std::uint32_t handle = handle_from_float(*h);
  ProcRegistry& registry = ProcRegistry::global();
  std::optional<ProcThreadEntry> entry = registry.threads.take(handle);
  if (!entry) {
    vm.push(Value());
    return {};
  }
  if (vm.parks_in_runtime()) {
    // The actor parks until the thread has its result; the join then only waits for the
    // thread's last instructions.
    std::shared_ptr<Completion> done = entry->done;
    return park_until(vm, *done, [entry = std::move(*entry)](VM& joiner) -> Result<void> {
      entry.thread->join();
      push_result(joiner, std::move(*entry.result));
      return {};
    });
  }
  Result<void> joined = while_blocked("proc.thread_join", [&] { entry->thread->join(); });
  if (!joined) {
    registry.threads.insert(handle, std::move(*entry));  // still running; join it later
    return joined;
  }
  push_result(vm, std::move(*entry->result));
  return {};
}

// ---- Pools ----

namespace {

void pool_worker(Receiver<PoolJob> jobs, std::size_t index) {
  name_this_thread("Vantorel-pool-worker-" + number_text(index));
  while (std::optional<PoolJob> job = jobs.recv()) {
    job->reply.send(run_call(std::move(*job->call)));  // nobody may await it: fine
    job->done->complete();
  }
}

}  // namespace

Result<void> service_proc_thread_pool(VM& vm) {
  Result<double> size = vm.pop_float("proc.thread_pool: expected size Float");
  if (!size) return std::move(size).take_error();
  const std::uint64_t count = std::max<std::uint64_t>(index_from_float(*size), 1);
  if (count > kMaxPoolWorkers) {
    return make_error("proc.thread_pool: size " + number_text(count) + " exceeds the limit of " +
                      number_text(kMaxPoolWorkers) + " workers");
  }
  auto [tx, rx] = make_channel<PoolJob>();
  for (std::size_t i = 0; i < count; ++i) {
    Result<std::thread> t =
        start_thread([rx = rx, i] { pool_worker(rx, i); }, "proc: failed to spawn pool worker");
    // The workers already started end when `tx` goes away with this error.
    if (!t) return std::move(t).take_error();
    t->detach();
  }
  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t handle = registry.next_handle();
  registry.pools.insert(handle, std::make_shared<ThreadPool>(ThreadPool{std::move(tx)}));
  vm.push(Value::number(handle));
  return {};
}

Result<void> service_proc_pool_submit(VM& vm) {
  Result<std::string> name = pop_fn_name(vm, "proc.pool_submit");
  if (!name) return std::move(name).take_error();
  Result<double> pool_handle = vm.pop_float("proc.pool_submit: expected pool handle Float");
  if (!pool_handle) return std::move(pool_handle).take_error();
  Result<std::shared_ptr<ProcCall>> call = pop_counted_call(vm, "proc.pool_submit", *name);
  if (!call) return std::move(call).take_error();

  ProcRegistry& registry = ProcRegistry::global();
  const std::uint32_t pool_id = handle_from_float(*pool_handle);
  std::optional<std::shared_ptr<ThreadPool>> pool = registry.pools.find(pool_id);
  if (!pool) return make_error("proc.pool_submit: unknown pool handle " + number_text(pool_id));
  auto [reply_tx, reply_rx] = make_channel<PortableGraph>(1);
  auto done = std::make_shared<Completion>();
  const std::uint32_t future = registry.next_handle();
  registry.futures.insert(future,
                          std::make_shared<FutureSlot>(FutureSlot{std::move(reply_rx), done}));
  if (!(*pool)->tx.send(PoolJob{std::move(*call), std::move(reply_tx), done})) {
    done->complete();  // its reply will never come: an await sees the channel closed
    return make_error("proc.pool_submit: pool channel closed");
  }
  vm.push(Value::number(future));
  return {};
}

Result<void> service_proc_pool_await(VM& vm) {
  Result<double> f = vm.pop_float("proc.pool_await: expected future Float");
  if (!f) return std::move(f).take_error();
  const std::uint32_t handle = handle_from_float(*f);
  ProcRegistry& registry = ProcRegistry::global();
  std::optional<std::shared_ptr<FutureSlot>> slot = registry.futures.take(handle);
  if (!slot) return make_error("proc.pool_await: unknown future handle " + number_text(handle));
  if (vm.parks_in_runtime()) {
    std::shared_ptr<Completion> done = (*slot)->done;
    return park_until(vm, *done, [slot = std::move(*slot)](VM& awaiter) -> Result<void> {
      std::optional<PortableGraph> result = slot->rx.recv();  // there already
      if (!result) return make_error("proc.pool_await: channel closed before result arrived");
      push_result(awaiter, std::move(*result));
      return {};
    });
  }
  std::optional<PortableGraph> result;
  Result<void> waited = while_blocked("proc.pool_await", [&] { result = (*slot)->rx.recv(); });
  if (!waited) {
    registry.futures.insert(handle, std::move(*slot));  // may be awaited again
    return waited;
  }
  if (!result) return make_error("proc.pool_await: channel closed before result arrived");
  push_result(vm, std::move(*result));
  return {};
}

Result<void> service_proc_pool_shutdown(VM& vm) {
  Result<double> h = vm.pop_float("proc.pool_shutdown: expected pool handle Float");
  if (!h) return std::move(h).take_error();
  // Dropping the last reference closes the job channel; the workers finish what is
  // queued and end. Nothing waits for them.
  (void)ProcRegistry::global().pools.take(handle_from_float(*h));
  vm.push(Value());
  return {};
}

// ---- Parallel loops ----

// While a loop runs its caller waits (parked, for an actor: the loop is coordinated from
// the blocking pool), so the caller's heap does not change and the loop threads copy each
// element's objects straight out of it.

Result<void> service_proc_parallel_map(VM& vm) {
  Result<std::string> name = pop_fn_name(vm, "proc.parallel_map");
  if (!name) return std::move(name).take_error();
  Result<Value> list_value = vm.pop();
  if (!list_value) return std::move(list_value).take_error();
  if (!list_value->is_object()) {
    return make_error("proc.parallel_map: expected List, got " + debug_form(*list_value));
  }
  const GcObject* obj = vm.heap().get(list_value->as_object());
  if (obj == nullptr) return make_error("proc.parallel_map: bad heap reference");
  const auto* list = std::get_if<List>(&obj->data);
  if (list == nullptr) return make_error("proc.parallel_map: second arg must be a List");
  Result<std::uint64_t> ip = vm.resolve_fn_ip(*name);
  if (!ip) return std::move(ip).take_error();

  struct MapRun {
    std::vector<Value> items;
    std::vector<PortableGraph> results;
    std::shared_ptr<const Chunk> program;
    std::shared_ptr<const ClassData> classes;
    std::uint64_t ip = 0;
    const Heap* heap = nullptr;
  };
  auto run = std::make_shared<MapRun>();
  run->items.assign(list->elements.begin(), list->elements.end());
  run->results.resize(run->items.size());
  run->program = vm.chunk_arc();
  run->classes = snapshot_classes(vm);
  run->ip = *ip;
  run->heap = &vm.heap();
  return offload(
      vm, "proc.parallel_map",
      [run] {
        return run_loop("proc.parallel_map", run->items.size(), "Vantorel-pmap-",
                        "proc: parallel_map thread spawn failed", [&run = *run](std::size_t i) {
                          PortableGraph arg = copy_out(
                              *run.heap, std::span<const Value>(&run.items[i], 1), run.program);
                          run.results[i] =
                              run_call(run.program, *run.classes, run.ip, std::move(arg));
                        });
      },
      [run](VM& caller, Result<void> ran) -> Result<void> {
        if (!ran) return ran;
        ValueArray elements(run->results.size());
        for (std::size_t i = 0; i < run->results.size(); ++i) {
          std::vector<Value> roots = adopt(caller, std::move(run->results[i]));
          if (!roots.empty()) elements[i] = std::move(roots.front());
        }
        // The list itself weighs 1, whatever its length.
        caller.push(Value::object(caller.alloc(List{std::move(elements)}, 1)));
        return {};
      });
}

Result<void> service_proc_parallel_for(VM& vm) {
  Result<std::string> name = pop_fn_name(vm, "proc.parallel_for");
  if (!name) return std::move(name).take_error();
  Result<double> n = vm.pop_float("proc.parallel_for: expected n Float");
  if (!n) return std::move(n).take_error();
  Result<std::uint64_t> ip = vm.resolve_fn_ip(*name);
  if (!ip) return std::move(ip).take_error();
  const std::uint64_t count = index_from_float(*n);
  std::shared_ptr<const Chunk> program = vm.chunk_arc();
  std::shared_ptr<const ClassData> classes = snapshot_classes(vm);
  const std::uint64_t fn_ip = *ip;
  return offload(
      vm, "proc.parallel_for",
      [program, classes, fn_ip, count] {
        return run_loop("proc.parallel_for", static_cast<std::size_t>(count), "Vantorel-pfor-",
                        "proc: parallel_for thread spawn failed", [&](std::size_t i) {
                          PortableGraph arg;
                          arg.roots.push_back(Value::number(static_cast<double>(i)));
                          (void)run_call(program, *classes, fn_ip, std::move(arg));
                        });
      },
      [](VM& caller, Result<void> ran) -> Result<void> {
        if (!ran) return ran;
        caller.push(Value());
        return {};
      });
}

}  // namespace vantorel
