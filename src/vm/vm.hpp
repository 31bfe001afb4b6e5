// The bytecode interpreter. Every actor owns one VM: an operand stack, one flat area of
// local slots shared by all active calls, call frames, a private heap with its collector,
// class tables, explore handlers, and an optional link to the actor runtime.
//
// Files: loop.cpp holds the dispatch loop; vm.cpp the stack and locals, calls that
// leave the loop, lists, error routing and the collector's roots; objects.cpp classes,
// capsules, methods, closures and class snapshots; syscalls.cpp the service dispatch
// and the actor instructions. Covered by tests/unit/vm_test.cpp, tests/unit/gc_test.cpp
// and the programs under tests/programs/vm/; bench/ holds the speed and memory checks.
//
// Speed: the program (chunk) is shared read-only by every VM of a run and never copied;
// so is the form of it the loop runs (loop.cpp). The loop keeps ip, the stack top and
// the frame's locals in registers and writes them back only where code outside the loop
// (allocation, a service, an error) can look at them. Stack and locals are raw arrays of
// Values whose taint bit rides inside the value.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/result.hpp"
#include "vm/bytecode.hpp"
#include "vm/chunk.hpp"
#include "vm/gc.hpp"
#include "vm/library.hpp"
#include "vm/scheduler_handle.hpp"
#include "vm/value.hpp"
#include "vm/waiting.hpp"

namespace vantorel {

// Deepest nesting of calls. Frames live on the VM's own arrays, not the native stack, so
// the limit is about memory: a runaway recursion (or a `super` call that finds its own
// method again, forever) must end the actor with an error long before it eats the
// machine. 200000 frames cost a few tens of megabytes; honest recursive programs stay far
// below.
inline constexpr std::size_t kMaxCallDepth = 200000;

// An instruction or service that needs more operands than the stack holds (only a
// damaged program gets here).
inline constexpr char kStackUnderflow[] = "Stack underflow";
// Ends a run with a step budget (fuzzing) that has used it up.
inline constexpr char kStepBudgetSpent[] = "Step budget spent";
// Ends a run whose interrupt flag was raised (Ctrl-C in an interactive session).
inline constexpr char kInterrupted[] = "Interrupted";
// Most local slots (all frames together) and most operand stack entries: 16 Mi values,
// 256 MB each. Slot numbers come from the code, which the VM does not trust to be sane.
inline constexpr std::uint64_t kMaxLocalSlots = std::uint64_t{1} << 24;
inline constexpr std::size_t kMaxStackDepth = std::size_t{1} << 24;
// Most explore handlers registered at once. Well-formed code pops each handler it
// pushes, so only code that pushes in a loop gets near it.
inline constexpr std::size_t kMaxExploreHandlers = std::size_t{1} << 20;
// Initial and least collection threshold, in allocation weight.
inline constexpr std::uint64_t kMinNextGc = 1048576;
// Objects of weight 0 (empty lists, capsules without fields) never raise the allocation
// weight, so alone they would never start a collection and a loop making them would grow
// without bound. They get a trigger of their own: a collection after this many of them
// (or as many as there were live objects after the last collection, if more).
inline constexpr std::uint64_t kMinWeightlessBetweenCollections = 1048576;
// The weights count a closure or a reference as 1 and a list or capsule by its values,
// whatever memory the object really takes (a slot, an array, the strings it holds), so
// garbage paced by weights alone piles up to tens of megabytes before the first
// collection. A second trigger counts bytes, the way Lua paces its collector: a
// collection also runs once the objects made since the last one take as much memory as
// the survivors of that one did, and at least kMinGcBytes. When a collection runs is
// invisible to a program (there are no finalisers or weak references), and the weights
// keep their arithmetic (`bytes_allocated`, `next_gc`) whichever trigger fired.
inline constexpr std::uint64_t kMinGcBytes = std::uint64_t{1} << 20;
// First room of the operand stack, the locals and the call frames, taken when the VM first
// pushes (a new VM holds no storage). Small because an actor that waits (in `receive`, a
// sleep, a socket) uses a handful of each and a run may hold a million such actors, where
// every 16 bytes an actor is 16 MB; the arrays double as a program needs more, so a deep
// computation pays a few copies, once.
inline constexpr std::size_t kFirstStackRoom = 8;
inline constexpr std::size_t kFirstLocalsRoom = 8;
inline constexpr std::size_t kFirstFramesRoom = 2;

// The library's name for the kind of a receiver that is not a capsule; `obj` is its heap
// object when it is an Object.
inline ReceiverKind receiver_kind(const Value& v, const GcObject* obj) {
  switch (v.kind()) {
    case ValueKind::String: return ReceiverKind::String;
    case ValueKind::Float: return ReceiverKind::Float;
    case ValueKind::Boolean: return ReceiverKind::Boolean;
    case ValueKind::Vacuum: return ReceiverKind::Vacuum;
    case ValueKind::Object: break;
  }
  if (std::holds_alternative<List>(obj->data)) return ReceiverKind::List;
  if (std::holds_alternative<Map>(obj->data)) return ReceiverKind::Map;
  if (std::holds_alternative<Closure>(obj->data)) return ReceiverKind::Closure;
  if (std::holds_alternative<Reference>(obj->data)) return ReceiverKind::Reference;
  return ReceiverKind::CapsuleClass;
}

// "No index": a frame without receiver or closure.
inline constexpr std::uint64_t kNoIndex = ~std::uint64_t{0};

struct CallFrame {
  std::uint64_t return_ip = 0;
  std::uint64_t locals_base = 0;
  std::uint64_t receiver = kNoIndex;          // heap index of a method call's receiver
  std::uint64_t closure_heap_idx = kNoIndex;  // heap index of the closure being run

  bool has_receiver() const { return receiver != kNoIndex; }
  bool has_closure() const { return closure_heap_idx != kNoIndex; }
};

struct ExploreHandler {
  std::uint64_t divert_ip = 0;
  std::uint64_t stack_depth = 0;
  std::uint64_t locals_depth = 0;
  std::uint64_t frame_depth = 0;
};

// Yielded: waiting in `Receive` for a message. Waiting: waiting in a service (the
// runtime reads what on with wait_request() and ends the wait with finish_wait()).
enum class VMOutcome { Halted = 0, Yielded = 1, Waiting = 2 };

// Hash maps keyed by name that can be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

struct ServiceTable;  // vm/service_catalogue.hpp
struct ServiceState;  // whatever the installed services keep per VM

struct ClassDesc {
  NameMap<std::uint64_t> methods;
  NameMap<std::uint64_t> method_params;
  std::optional<std::string> parent;
};

using ClassMap = NameMap<ClassDesc>;
using FieldNameMap = NameMap<std::vector<std::string>>;

// A VM's classes and heap, to seed another VM (spawned actors, service threads).
struct ClassDataSnapshot {
  ClassMap classes;
  FieldNameMap field_names;
  Heap heap;

  ClassDataSnapshot clone() const { return {classes, field_names, heap.clone()}; }
};

class VM {
 public:
  explicit VM(std::shared_ptr<const Chunk> chunk);
  explicit VM(Chunk chunk);
  VM(VM&&) noexcept;
  VM& operator=(VM&&) noexcept;
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;
  ~VM();

  VM&& with_scheduler(SchedulerHandle handle) &&;
  void set_scheduler(SchedulerHandle handle);

  // Runs until the VM halts, fails (the error text), or waits in `Receive` (Yielded).
  // With VANTOREL_BACKTRACE=1, an error that ends the run is followed, on lines of its
  // own, by where it happened and the call stack (see backtrace()).
  Result<VMOutcome> run_to_yield();
  // Runs to the end; the result is the top of the stack (Vacuum when empty). Its error
  // text is always the bare message: callers hand it on as a value.
  Result<Value> run_sync();

  // "\n  at file:line:column" for the instruction that failed, then one
  // "\n  in function at file:line" per active call, innermost first; empty when the
  // code has no line table. For the state in which run_to_yield returned an error.
  std::string backtrace() const;

  // Stack operations for the services.
  void push(Value v);
  void push_tainted(Value v, bool taint);
  void push_external_string(Value v);
  Result<Value> pop();
  // The same with the value's taint bits kept (a service that passes a value on and
  // checks it when it leaves the process).
  Result<Value> pop_tainted();
  struct PoppedString {
    std::string text;
    bool tainted = false;
  };
  Result<PoppedString> pop_string();
  // Pops a Float, or fails with `expected` followed by ", got " and the value's debug form
  // ("proc.atomic_get: expected handle Float, got String(\"a\")").
  Result<double> pop_float(std::string_view expected);
  Result<std::string> const_string(std::size_t index) const;

  std::uint64_t locals_base() const {
    return frames_len_ == 0 ? 0 : frames_[frames_len_ - 1].locals_base;
  }
  std::pair<Value, bool> load_local_tainted(std::uint64_t slot) const;
  // Fails only when the slot lies beyond kMaxLocalSlots.
  Result<void> store_local_tainted(std::uint64_t slot, Value v, bool taint);

  Result<std::uint64_t> resolve_fn_ip(std::string_view name) const;

  // Heap.
  std::uint64_t alloc(VantorelObject data, std::uint64_t size);
  // Appends an object without starting a collection, for objects copied in from another
  // heap whose handles are not rooted yet (runtime/heap_copy.cpp).
  std::uint64_t adopt_object(VantorelObject data, std::uint64_t size);
  void install_heap(Heap heap);
  void gc_collect();

  // Classes.
  Result<void> run_class_prelude();
  ClassDataSnapshot snapshot_class_data() const;
  void install_class_data(const ClassMap& classes, const FieldNameMap& field_names);
  Result<std::uint64_t> resolve_method(std::string_view class_name,
                                       std::string_view method_name) const;

  // Points a fresh VM at a function: one frame that returns to the end of the code.
  void prepare_for_spawn(std::uint64_t ip, std::vector<Value> args);

  Result<void> execute_syscall(SysCall sc);

  // For a service that must wait (vm/waiting.hpp): after the service returns, the VM
  // waits as `request` says and then runs `resume`. Inside the actor runtime the actor is
  // parked meanwhile; elsewhere this thread waits. The Waker ends a Woken wait.
  Waker request_wait(const WaitRequest& request, ServiceResume resume);
  // Whether this VM's waits park its actor (else they block the thread).
  bool parks_in_runtime() const { return scheduler_ && scheduler_->ops->begin_wait != nullptr; }
  // Takes the actor's next message if one is there: pushes it and gives true.
  Result<bool> receive_now();
  // For a VM that parks in the runtime: receive_now, or, when no message is there, a
  // wait as request_wait starts it that the next message also ends (false then).
  Result<bool> receive_or_wait(const WaitRequest& request, ServiceResume resume);
  // The runtime's side of a wait: what the parked VM waits on, and its end.
  bool waiting() const { return wait_.active; }
  const WaitRequest& wait_request() const { return wait_.request; }
  void finish_wait(WaitOutcome outcome) {
    wait_.outcome = outcome;
    wait_.finished = true;
  }

  // The services this VM runs (nullptr: none, and every service call fails). VMs made
  // for a run from this one (actors, service threads) are given the same table.
  void install_services(const ServiceTable* services) { services_ = services; }
  const ServiceTable* services() const { return services_; }
  // The state the installed services keep for this VM; the VM owns it from here on and
  // hands it to the table's release_state when it dies.
  ServiceState* service_state() const { return service_state_; }
  void set_service_state(ServiceState* state) { service_state_ = state; }

  // The library's table of character positions of long texts (made on first use).
  TextPositions& text_positions();

  // An interactive session's VM: once `flag` is set, the run ends with kInterrupted at
  // its next call or backward jump (or during a sleep). The flag is read only by the
  // code form that charges a step budget, which this switches on, so the VMs of `launch`
  // and `compile` never look at it.
  void set_interrupt_flag(const std::atomic<bool>* flag);
  bool interrupted() const {
    return interrupt_ != nullptr && interrupt_->load(std::memory_order_relaxed);
  }
  // Goes on with a chunk that holds this VM's code unchanged at the same addresses, and
  // more after it (an interactive session appends each entry's code).
  void replace_chunk(std::shared_ptr<const Chunk> chunk);
  // After a run that ended in an error: drops the calls, the operand stack, the explore
  // handlers and any pending wait, and keeps the top-level locals, the heap and the
  // classes, so that more top-level code can run on the same state.
  void recover_top_level();

  // Inspection, for the services and for tests.
  const Chunk& chunk() const { return *chunk_arc_; }
  const std::shared_ptr<const Chunk>& chunk_arc() const { return chunk_arc_; }
  std::uint64_t ip() const { return ip_; }
  void set_ip(std::uint64_t ip) { ip_ = ip; }
  std::span<const Value> stack() const { return {stack_, stack_len_}; }
  std::span<const Value> locals() const { return {locals_, locals_len_}; }
  std::span<const CallFrame> frames() const { return {frames_, frames_len_}; }
  const std::vector<ExploreHandler>& explore_handlers() const { return explore_handlers_; }
  Heap& heap() { return heap_; }
  const Heap& heap() const { return heap_; }
  std::uint64_t bytes_allocated() const { return bytes_allocated_; }
  std::uint64_t next_gc() const { return next_gc_; }
  std::uint64_t collections() const { return collections_; }
  const ClassMap& class_registry() const { return class_registry_; }
  FieldNameMap capsule_field_names() const;
  // Unique in the process for the life of the process: who holds a program mutex. An
  // actor moves between worker threads, so its locks are its own, not its thread's.
  std::uint64_t owner_id() const { return owner_id_; }
  const std::optional<SchedulerHandle>& scheduler() const { return scheduler_; }

  // Where `transmit` writes: standard output, or this string when set (tests).
  void capture_output(std::string* sink) { output_ = sink; }
  // Writes program output (`transmit`) there.
  void write_output(std::string_view text);

  // Debug switches, for tests: run every instruction by its plain form (no fused forms),
  // collect at every allocation (shakes out values that are not reachable from a root
  // while an instruction still needs them), and pace collections by the weights alone
  // (no byte trigger), to check the weights' arithmetic with objects of any size.
  struct DebugOptions {
    bool plain_dispatch = false;
    bool gc_stress = false;
    bool weights_only = false;
    // Limits for runs of untrusted programs in the fuzzers; 0 is none. `step_budget`
    // counts loop back edges and calls (what can repeat without end), `heap_limit` the
    // allocation weight that survives a collection, `output_limit` the bytes captured by
    // capture_output. Only a VM with a limit runs the code form that checks them.
    std::uint64_t step_budget = 0;
    std::uint64_t heap_limit = 0;
    std::uint64_t output_limit = 0;
    bool limited() const { return step_budget != 0 || heap_limit != 0 || output_limit != 0; }
  };
  void set_debug_options(DebugOptions options) {
    const std::uint64_t none = ~std::uint64_t{0};
    if (options.limited()) {
      if (options.step_budget == 0) options.step_budget = none;
      if (options.heap_limit == 0) options.heap_limit = none;
      if (options.output_limit == 0) options.output_limit = none;
    }
    steps_left_ = options.step_budget;
    debug_ = options;
    prepared_.reset();
  }

 private:
  // The interpreter loop behind run_to_yield.
  Result<VMOutcome> execute();

  // A class's full field list as `MakeCapsule` takes it (parent's fields first), and the
  // layout its capsules get: the list may name a field twice, the layout holds it once.
  struct ClassFields {
    std::vector<std::string> names;
    LayoutRef layout;
    std::vector<std::uint32_t> slot_of;  // layout slot of each entry of `names`
  };
  struct Caches;
  struct PreparedCode;
  struct HandlerTable;
  static std::shared_ptr<const PreparedCode> prepare(const std::shared_ptr<const Chunk>& chunk,
                                                     const HandlerTable& handlers, bool plain,
                                                     bool budgeted);

  // A collection; `newest` (the object being allocated, or kNoIndex) is one more root.
  void collect(std::uint64_t newest);
  void grow_stack(std::size_t extra);
  void push_frame(const CallFrame& frame);
  void truncate_frames(std::size_t len) { frames_len_ = std::min(frames_len_, len); }
  Caches& caches();
  bool grow_locals(std::uint64_t len);  // false beyond kMaxLocalSlots
  void truncate_locals(std::uint64_t len);
  void truncate_stack(std::size_t len);
  void push_frame_locals(Value* args, std::size_t n);

  // Routes a catchable error: to the innermost explore handler when there is one (true),
  // else the run ends with `text` (false).
  bool unwind_to_handler(Value error);

  Result<void> register_class(const Instr& in);
  ClassFields make_class_fields(std::string_view class_name, std::vector<std::string> names);
  const LayoutRef& layout_for_unregistered(std::string_view class_name);
  Result<std::uint64_t> method_target(const Instr& in, std::uint64_t site, bool is_super,
                                      std::uint64_t receiver_index);

  // Instruction bodies that live outside the loop. Each runs with the VM's state written
  // back and returns an error text or nothing.
  Result<void> op_make_list();
  Result<void> op_list_get();
  Result<void> op_get_property(const Instr& in, std::uint64_t site);
  Result<void> op_set_property(const Instr& in, std::uint64_t site);
  Result<void> op_make_closure(const Instr& in);
  Result<void> op_make_capsule(const Instr& in, std::uint64_t site);
  Result<void> op_call_method(const Instr& in, std::uint64_t site, bool is_super);
  Result<void> op_make_ref();
  Result<void> op_match_const(const Instr& in);
  Result<void> op_match_type(const Instr& in);
  Result<void> op_spawn(const Instr& in);
  Result<void> op_send();
  // Runs a Receive. With a message there, pushes it, and the loop goes on. With none, sets
  // `must_wait`: the run leaves the loop with the result (Yielded), and this Receive runs
  // again when the actor is next scheduled. An error leaves the loop too. (The loop's code
  // returns the result as it is: measured, that keeps the dispatch loop's registers as
  // they are best allocated.)
  Result<VMOutcome> op_receive(bool& must_wait);
  Result<void> op_call(std::size_t argc);
  Result<void> run_outside(const Instr& in, std::uint64_t site);
  bool enter_call(Value* args, std::size_t n, const CallFrame& frame, Closure* closure);
  bool callable_in_loop(const Value& callee, std::size_t argc, std::uint64_t& target,
                        std::uint64_t& closure, Closure*& c);
  void find_upvalues();
  // Waits on this thread for the pending wait, then runs its resume.
  Result<void> wait_here();
  // Runs the resume of a wait the runtime ended.
  Result<void> resume_wait();

  // The standard library (library_calls.cpp). A method that calls a function per element
  // keeps its state here while the function runs.
  struct Iteration {
    Callback kind = Callback::None;
    std::uint64_t depth = 0;      // frames at the method call; its callbacks return there
    std::uint64_t return_ip = 0;  // where the caller goes on
    Value list;                   // the receiver
    Value fn;                     // called per element
    std::size_t next = 0;         // the element the next callback gets
    std::size_t end = 0;          // the list's length at the call
    Value current;                // the element the running callback got
    Value acc;                    // reduce's accumulator
    ValueArray out;               // map's results, filter's elements, sort_by's keys
  };
  // Runs the method the `CallMethod` `in` names on the receiver at stack_[first] with the
  // arguments above it (`site` is the instruction's address, for the lookup's cache), or
  // gives nothing when the receiver has no such method (a capsule, or a name not in its
  // table), leaving the instruction's own error to the caller. A method's error sets
  // route_error_: the loop routes it to `explore` as a service error.
  std::optional<Result<void>> call_library(const Instr& in, std::uint64_t site, std::size_t first);
  // Runs a method found for the receiver at stack_[first] (its heap object `obj`, if
  // any) with the values above it as arguments; they give way to the result. False on
  // an error, whose text is left in library_error_.
  [[gnu::noinline]] bool run_library_method(const MethodRow& row, ReceiverKind kind, GcObject* obj,
                                            std::size_t first);
  // A map's get, get_or, set or has on the stack from `receiver` up, run from the loop
  // when its key is a String, a Boolean or a number other than NaN and the map has room:
  // the result takes the receiver's place and the new stack top is returned. nullptr:
  // nothing was done, the general path runs it (and reports any error).
  [[gnu::noinline]] Value* map_in_loop(InLoop op, GcObject* obj, Value* receiver, std::size_t argc);
  Result<void> start_iteration(MethodCall& call, Callback kind, std::size_t first);
  Result<void> next_callback();
  // The running callback returned (its result on the stack): on to the next element.
  Result<void> resume_iteration();
  Result<void> finish_iteration();
  // After a failed instruction: a library method's error goes to the innermost explore
  // (true); any other error, or none to go to, ends the run (false).
  [[gnu::noinline]] bool route_library_error(const std::string& error);
  // Whether the loop, arriving at the end entry, is returning from a callback.
  bool returning_from_callback() const {
    return !iterations_.empty() && iterations_.back().depth == frames_len_;
  }
  // The parameter count of the program's function whose code starts at `address`, if
  // there is one (known only with the scheduler's function tables).
  std::optional<std::size_t> function_arity_at(double address) const;
  // Where the library method whose callback runs in frame `frame` was called, or 0.
  std::uint64_t caller_of_callback(std::size_t frame) const;

  std::shared_ptr<const Chunk> chunk_arc_;
  std::uint64_t ip_ = 0;
  Value* stack_ = nullptr;  // [0, stack_len_) live, the rest raw storage
  std::size_t stack_len_ = 0;
  std::size_t stack_cap_ = 0;
  Value* locals_ = nullptr;  // [0, locals_len_) live, the rest raw storage
  std::size_t locals_len_ = 0;
  std::size_t locals_cap_ = 0;
  CallFrame* frames_ = nullptr;  // [0, frames_len_) active calls
  std::size_t frames_len_ = 0;
  std::size_t frames_cap_ = 0;
  Heap heap_;
  ClassMap class_registry_;
  NameMap<ClassFields> capsule_field_names_;
  NameMap<LayoutRef> unregistered_layouts_;
  std::vector<ExploreHandler> explore_handlers_;
  std::uint64_t bytes_allocated_ = 0;
  std::uint64_t next_gc_ = kMinNextGc;
  std::uint64_t weightless_since_gc_ = 0;
  std::uint64_t weightless_limit_ = kMinWeightlessBetweenCollections;
  std::uint64_t gc_byte_budget_ = kMinGcBytes;  // new bytes that start the next collection
  std::uint64_t collections_ = 0;
  std::optional<SchedulerHandle> scheduler_;
  std::uint64_t owner_id_;
  // Bumped whenever a class table changes, which invalidates every cached lookup.
  std::uint64_t class_epoch_ = 1;
  std::unique_ptr<Caches> caches_;
  std::shared_ptr<const PreparedCode> prepared_;
  // The captured values of the running closure, found again whenever the top frame
  // changes or a collection ran (valid only inside run_to_yield).
  Value* upvalues_ = nullptr;
  std::size_t upvalue_count_ = 0;
  std::string* output_ = nullptr;
  DebugOptions debug_;
  const ServiceTable* services_ = nullptr;
  ServiceState* service_state_ = nullptr;         // owned; released through services_
  std::uint64_t steps_left_ = 0;                  // of debug_.step_budget
  const std::atomic<bool>* interrupt_ = nullptr;  // see set_interrupt_flag
  std::vector<Iteration> iterations_;             // innermost last
  bool route_error_ = false;
  std::string library_error_;
  TextPositions* text_positions_ = nullptr;  // owned
  // Pushes a received message (a handover is adopted by the services first).
  Result<bool> take_message(MessagePayload message);
  struct PendingWait {
    bool active = false;
    bool finished = false;
    WaitOutcome outcome = WaitOutcome::Ready;
    WaitRequest request;
    ServiceResume resume = nullptr;
  };
  PendingWait wait_;
  // What a Woken wait outside the runtime sleeps on (made on first use; vm/waiting.cpp).
  std::shared_ptr<void> wait_here_cell_;
};

// Per-instruction memory of the last lookup, so that a method call or a capsule
// construction in a loop does not hash names every time. Direct-mapped by instruction
// address; an entry is good while the class tables have not changed (`class_epoch_`).
// Entries hold their layout, so a layout cannot die and its address be reused meanwhile.
struct VM::Caches {
  static constexpr std::size_t kEntries = 256;
  struct Method {
    std::uint64_t site = kNoIndex;
    std::uint64_t epoch = 0;
    LayoutRef layout;
    std::uint64_t target = 0;
  };
  struct Capsule {
    std::uint64_t site = kNoIndex;
    std::uint64_t epoch = 0;
    const ClassFields* fields = nullptr;
  };
  // A property's slot in a layout (layouts only ever gain names, so a slot stays right).
  struct Property {
    std::uint64_t site = kNoIndex;
    LayoutRef layout;
    std::uint32_t slot = 0;
  };
  // The library method a call site found for a receiver kind (nullptr: none there).
  struct Library {
    std::uint64_t site = kNoIndex;
    ReceiverKind kind = ReceiverKind::Vacuum;
    const MethodRow* row = nullptr;
  };
  Method methods[kEntries];
  Capsule capsules[kEntries];
  Property properties[kEntries];
  Library library[kEntries];
};

}  // namespace vantorel
