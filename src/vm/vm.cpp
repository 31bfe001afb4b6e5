// The stack and locals, the calls and lists that run outside the loop (loop.cpp),
// explore handlers and the collector's roots.
//
// Stack and locals are raw arrays of Values: the entries below the length are live, the
// rest is storage without objects in it. Moving a Value between them relocates its 16
// bytes; only strings own anything (a counted buffer).
//
// Error routing: only the errors of Divide and SystemInvoke, and the two jettisons, go to
// an explore handler; every other error ends the run. A handler is active only while its
// explore body runs: a Return drops the handlers its frame registered.
#include "vm/vm.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "vm/service_catalogue.hpp"

namespace vantorel {

namespace {

// Returns raw storage for `n` Values with no Value constructed in it. Callers placement-new or
// relocate into it and free it with ::operator delete, never delete[].
Value* allocate_values(std::size_t n) {
  return static_cast<Value*>(::operator new(n * sizeof(Value)));
}

// Moves `n` values to raw storage by their bytes; the source becomes raw storage.
void relocate(Value* to, Value* from, std::size_t n) {
  // The guard keeps memcpy away from the null arrays of a VM that has not pushed yet. A byte copy
  // is enough because a Value is two plain words. The source then counts as raw storage: no
  // destructor runs on it, so a string's count does not change.
  if (n != 0)
    std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), n * sizeof(Value));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

namespace {
// A process-wide counter behind owner_id(). It starts at 1 and each constructing VM takes the next
// value atomically, so ids stay distinct across threads.
std::atomic<std::uint64_t> g_next_owner_id{1};
}

// Nothing is allocated here: stack, locals and frames take their first room when used.
VM::VM(std::shared_ptr<const Chunk> chunk)
    : chunk_arc_(std::move(chunk)), owner_id_(g_next_owner_id.fetch_add(1)) {}

// Wraps the chunk in a shared_ptr to const so that it can be shared read-only, then delegates to
// the constructor above, which takes the owner id.
VM::VM(Chunk chunk) : VM(std::make_shared<const Chunk>(std::move(chunk))) {}

// Every owning pointer (stack, locals, frames, service state, text positions) is exchanged for
// nullptr with zero lengths, so the moved-from VM's destructor frees nothing of what moved.
// owner_id_, services_, output_ and the counters are plain copies, so both VMs report the same
// owner id.
VM::VM(VM&& o) noexcept
    : chunk_arc_(std::move(o.chunk_arc_)),
      ip_(o.ip_),
      stack_(std::exchange(o.stack_, nullptr)),
      stack_len_(std::exchange(o.stack_len_, 0)),
      stack_cap_(std::exchange(o.stack_cap_, 0)),
      locals_(std::exchange(o.locals_, nullptr)),
      locals_len_(std::exchange(o.locals_len_, 0)),
      locals_cap_(std::exchange(o.locals_cap_, 0)),
      frames_(std::exchange(o.frames_, nullptr)),
      frames_len_(std::exchange(o.frames_len_, 0)),
      frames_cap_(std::exchange(o.frames_cap_, 0)),
      heap_(std::move(o.heap_)),
      class_registry_(std::move(o.class_registry_)),
      capsule_field_names_(std::move(o.capsule_field_names_)),
      unregistered_layouts_(std::move(o.unregistered_layouts_)),
      explore_handlers_(std::move(o.explore_handlers_)),
      bytes_allocated_(o.bytes_allocated_),
      next_gc_(o.next_gc_),
      weightless_since_gc_(o.weightless_since_gc_),
      weightless_limit_(o.weightless_limit_),
      gc_byte_budget_(o.gc_byte_budget_),
      collections_(o.collections_),
      scheduler_(std::move(o.scheduler_)),
      owner_id_(o.owner_id_),
      class_epoch_(o.class_epoch_),
      caches_(std::move(o.caches_)),
      prepared_(std::move(o.prepared_)),
      upvalues_(o.upvalues_),
      upvalue_count_(o.upvalue_count_),
      output_(o.output_),
      debug_(o.debug_),
      services_(o.services_),
      service_state_(std::exchange(o.service_state_, nullptr)),
      steps_left_(o.steps_left_),
      interrupt_(o.interrupt_),
      iterations_(std::move(o.iterations_)),
      route_error_(o.route_error_),
      library_error_(std::move(o.library_error_)),
      text_positions_(std::exchange(o.text_positions_, nullptr)),
      wait_(o.wait_),
      wait_here_cell_(std::move(o.wait_here_cell_)) {}

// Destroys this VM in place and move-constructs a new one at the same address. The self check
// matters: destroying `this` first would free what `o` is about to hand over.
VM& VM::operator=(VM&& o) noexcept {
  if (this != &o) {
    this->~VM();
    new (this) VM(std::move(o));
  }
  return *this;
}

// The service state goes back through the table that made it. Live stack and locals entries are
// destroyed before their raw arrays are freed, so string counts drop. Frames came from new[] in
// push_frame, hence delete[].
VM::~VM() {
  if (service_state_ != nullptr) services_->release_state(service_state_);
  if (text_positions_ != nullptr) release_text_positions(text_positions_);
  truncate_stack(0);
  truncate_locals(0);
  ::operator delete(stack_);
  ::operator delete(locals_);
  delete[] frames_;
}

// Usable only on a temporary or a std::move'd VM. It sets the scheduler and hands the same VM back
// as an rvalue, for a chained move construction.
VM&& VM::with_scheduler(SchedulerHandle handle) && {
  scheduler_ = std::move(handle);
  return std::move(*this);
}

void VM::set_scheduler(SchedulerHandle handle) { scheduler_ = std::move(handle); }

// ---------------------------------------------------------------------------------------
// Stack and locals

void VM::grow_stack(std::size_t extra) {
  // Doubling is capped at kMaxStackDepth, but the result always covers stack_len_ + extra and at
  // least kFirstStackRoom. For example, a fresh VM's first push gives max(0, 1, 8) = 8, and a full
  // stack of 8 grows to max(16, 9, 8) = 16.
  std::size_t want =
      std::max({std::min(stack_cap_ * 2, kMaxStackDepth), stack_len_ + extra, kFirstStackRoom});
  Value* fresh = allocate_values(want);
  // The live entries now belong to `fresh`, so the old block is released without running
  // destructors.
  relocate(fresh, stack_, stack_len_);
  ::operator delete(stack_);
  stack_ = fresh;
  stack_cap_ = want;
}

bool VM::grow_locals(std::uint64_t len) {
  // Slot numbers come from the code. A request beyond kMaxLocalSlots changes nothing and reports
  // false.
  if (len > kMaxLocalSlots) return false;
  if (len > locals_cap_) {
    // Doubling, then raised to `len` if that is larger. For example, with a capacity of 8 and len
    // 20, want is max(min(16, 2^24), 20) = 20.
    std::size_t want = std::max<std::size_t>(locals_cap_ * 2, kFirstLocalsRoom);
    want = std::max<std::size_t>(std::min<std::size_t>(want, kMaxLocalSlots),
                                 static_cast<std::size_t>(len));
    Value* fresh = allocate_values(want);
    relocate(fresh, locals_, locals_len_);
    ::operator delete(locals_);
    locals_ = fresh;
    locals_cap_ = want;
  }
  // Slots between the old length and `len` become Vacuum, so a slot below a stored one always
  // reads as Vacuum. `len` at or below the current length neither grows nor shrinks the area.
  for (std::size_t i = locals_len_; i < len; ++i) new (locals_ + i) Value();
  if (len > locals_len_) locals_len_ = static_cast<std::size_t>(len);
  return true;
}

// Destroys from the top down, releasing string counts. A `len` at or above the current length does
// nothing.
void VM::truncate_locals(std::uint64_t len) {
  while (locals_len_ > len) locals_[--locals_len_].~Value();
}

// Same as truncate_locals, for the operand stack.
void VM::truncate_stack(std::size_t len) {
  while (stack_len_ > len) stack_[--stack_len_].~Value();
}

// CallFrame is four plain words, so the frames are copied with std::copy into a doubled new[]
// array: 2, 4, 8 and so on from kFirstFramesRoom.
void VM::push_frame(const CallFrame& frame) {
  if (frames_len_ == frames_cap_) {
    std::size_t want = std::max<std::size_t>(frames_cap_ * 2, kFirstFramesRoom);
    auto* fresh = new CallFrame[want];
    std::copy(frames_, frames_ + frames_len_, fresh);
    delete[] frames_;
    frames_ = fresh;
    frames_cap_ = want;
  }
  frames_[frames_len_++] = frame;
}

VM::Caches& VM::caches() {
  // Made on first use, so a VM that never reaches a cached call site carries none. replace_chunk
  // drops them again.
  if (!caches_) caches_ = std::make_unique<Caches>();
  return *caches_;
}

// The value's taint byte is overwritten with 0, not merged. push_external_string sets it to 1
// instead.
void VM::push(Value v) { push_tainted(std::move(v), false); }

void VM::push_tainted(Value v, bool taint) {
  if (stack_len_ == stack_cap_) grow_stack(1);
  v.set_taint(taint ? 1 : 0);
  new (stack_ + stack_len_) Value(std::move(v));
  ++stack_len_;
}

void VM::push_external_string(Value v) { push_tainted(std::move(v), true); }

// On an empty stack, nothing changes and kStackUnderflow comes back. The moved-from top entry is
// left Vacuum above the length, where it counts as raw storage.
Result<Value> VM::pop() {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value v(std::move(stack_[--stack_len_]));
  v.set_taint(0);
  return v;
}

// Like pop, but the value keeps the taint byte it had on the stack.
Result<Value> VM::pop_tainted() {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  return Value(std::move(stack_[--stack_len_]));
}

// The value is consumed even when it is not a String, and its debug form goes into the error. The
// text is copied out, so the result does not depend on the popped Value.
Result<VM::PoppedString> VM::pop_string() {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value v(std::move(stack_[--stack_len_]));
  if (!v.is_string()) return make_error("Expected string, got " + debug_form(v));
  return PoppedString{std::string(v.as_string()), v.taint() != 0};
}

// As with pop_string, a value of the wrong kind is still removed from the stack before the error
// returns.
Result<double> VM::pop_float(std::string_view expected) {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value v(std::move(stack_[--stack_len_]));
  if (!v.is_float()) return make_error(std::string(expected) + ", got " + debug_form(v));
  return v.as_float();
}

// The error distinguishes a non-string constant, such as "...at 3, got Some(Float(1.0))", from an
// index past the pool: "...got None".
Result<std::string> VM::const_string(std::size_t index) const {
  const auto& pool = chunk_arc_->constants;
  if (index < pool.size() && pool[index].is_string()) return std::string(pool[index].as_string());
  std::string m = "Expected string constant at " + std::to_string(index) + ", got ";
  if (index < pool.size()) {
    m += "Some(";
    append_debug_form(m, pool[index]);
    m += ')';
  } else {
    m += "None";
  }
  return make_error(std::move(m));
}

// A slot beyond the area reads as an untainted Vacuum, not an error. The copy retains a string,
// and its taint comes back separately, cleared inside the copy.
std::pair<Value, bool> VM::load_local_tainted(std::uint64_t slot) const {
  if (slot >= locals_len_) return {Value(), false};
  Value v = locals_[slot];
  bool taint = v.taint() != 0;
  v.set_taint(0);
  return {std::move(v), taint};
}

Result<void> VM::store_local_tainted(std::uint64_t slot, Value v, bool taint) {
  // Grows the area to slot + 1, filling any gap with Vacuum. The only failure is the slot limit.
  if (slot >= locals_len_ && !grow_locals(slot + 1)) {
    return make_error("Local slot " + std::to_string(slot) + " is beyond the limit of " +
                      std::to_string(kMaxLocalSlots) + " local slots");
  }
  v.set_taint(taint ? 1 : 0);
  locals_[slot] = std::move(v);
  return {};
}

Result<std::uint64_t> VM::resolve_fn_ip(std::string_view name) const {
  if (!scheduler_) {
    return make_error("proc: cannot resolve '" + std::string(name) +
                      "' \xE2\x80\x94 no scheduler attached. proc.thread/parallel_map/parallel_for "
                      "require running via the scheduler.");
  }
  // Function names resolve through the scheduler's shared address table. Without a scheduler,
  // resolution fails before any lookup.
  const auto& table = *scheduler_->function_addresses;
  auto it = table.find(std::string(name));
  if (it == table.end()) return make_error("proc: unknown function '" + std::string(name) + "'");
  return static_cast<std::uint64_t>(it->second);
}

void VM::prepare_for_spawn(std::uint64_t ip, std::vector<Value> args) {
  ip_ = ip;
  truncate_locals(0);
  // The return address is the code's length, so a Return from the spawned function leaves ip past
  // the last instruction, which ends the run. Locals start at base 0.
  push_frame(CallFrame{chunk_arc_->code.size(), 0, kNoIndex, kNoIndex});
  // The arguments are bounded by what the caller holds in memory already.
  (void)grow_locals(args.size());
  // The arguments become locals 0 to n-1, each untainted.
  for (std::size_t i = 0; i < args.size(); ++i) {
    args[i].set_taint(0);
    locals_[i] = std::move(args[i]);
  }
}

// Moves the `n` values at `args` (on the stack) into a new local area, untainted. The
// caller has checked the depth and the limit.
void VM::push_frame_locals(Value* args, std::size_t n) {
  // The new frame's slots are appended above the current locals, so the callee's slot 0 is
  // locals_[base]. Growth has the same shape as grow_stack.
  std::size_t base = locals_len_;
  if (base + n > locals_cap_) {
    std::size_t want = std::max(
        {std::min<std::size_t>(locals_cap_ * 2, kMaxLocalSlots), base + n, kFirstLocalsRoom});
    Value* fresh = allocate_values(want);
    relocate(fresh, locals_, locals_len_);
    ::operator delete(locals_);
    locals_ = fresh;
    locals_cap_ = want;
  }
  // The `n` stack entries at `args` become raw storage. The caller must lower stack_len_ by `n`
  // (op_call does) or they would be destroyed twice.
  relocate(locals_ + base, args, n);
  for (std::size_t i = 0; i < n; ++i) locals_[base + i].set_taint(0);
  locals_len_ = base + n;
}

// ---------------------------------------------------------------------------------------
// Heap

std::uint64_t VM::alloc(VantorelObject data, std::uint64_t size) {
  // The weight is capped before it is counted. A collection starts when the weight passes
  // next_gc_, when too many weight-0 objects have accumulated, when new bytes pass the budget
  // (unless weights_only), or on every allocation under gc_stress.
  size = std::min(size, kMaxObjectWeight);
  std::uint64_t index = heap_.append(std::move(data), size);
  bytes_allocated_ += size;
  if (size == 0) ++weightless_since_gc_;
  if (bytes_allocated_ > next_gc_ || weightless_since_gc_ > weightless_limit_ ||
      (heap_.new_bytes() > gc_byte_budget_ && !debug_.weights_only) || debug_.gc_stress) {
    // The new object's index is passed as an extra root, because nothing refers to it yet.
    collect(index);
  }
  return index;
}

std::uint64_t VM::adopt_object(VantorelObject data, std::uint64_t size) {
  // The weight is counted, but no trigger is tested, so handles copied in from another heap cannot
  // be swept before they are rooted.
  bytes_allocated_ += size;
  return heap_.append(std::move(data), size);
}

void VM::gc_collect() { collect(kNoIndex); }

void VM::collect(std::uint64_t newest) {
  // Explore handlers hold only depths and addresses, so they are not roots.
  for (std::size_t i = 0; i < stack_len_; ++i) heap_.mark_value(stack_[i]);
  for (std::size_t i = 0; i < locals_len_; ++i) heap_.mark_value(locals_[i]);
  for (std::size_t i = 0; i < frames_len_; ++i) {
    if (frames_[i].has_closure()) heap_.mark_object(frames_[i].closure_heap_idx);
  }
  // What the library's running iterations hold (the list, the function, the results).
  for (const Iteration& it : iterations_) {
    for (const Value* v : {&it.list, &it.fn, &it.current, &it.acc}) heap_.mark_value(*v);
    for (const Value& v : it.out) heap_.mark_value(v);
  }
  // The object whose allocation started this collection: nothing may refer to it yet.
  if (newest != kNoIndex) heap_.mark_object(newest);
  Heap::SweepResult freed = heap_.sweep();
  // Clamped at 0 rather than wrapping when more weight was freed than this VM counted.
  bytes_allocated_ = bytes_allocated_ > freed.weight ? bytes_allocated_ - freed.weight : 0;
  // Example: 3 MiB counted with 1 MiB freed leaves 2 MiB, so the next weight trigger is at 4 MiB.
  // Below 512 KiB of survivors, the floor of 1 MiB applies.
  next_gc_ = std::max(2 * bytes_allocated_, kMinNextGc);
  weightless_since_gc_ = 0;
  weightless_limit_ = std::max(heap_.live_objects(), kMinWeightlessBetweenCollections);
  gc_byte_budget_ = std::max(freed.live_bytes, kMinGcBytes);
  ++collections_;
}

void VM::install_heap(Heap heap) {
  // Only the weight is replaced; the other pacing fields keep their values.
  bytes_allocated_ = heap.total_weight();
  heap_ = std::move(heap);
}

// ---------------------------------------------------------------------------------------
// Errors

void VM::set_interrupt_flag(const std::atomic<bool>* flag) {
  interrupt_ = flag;
  DebugOptions options = debug_;
  // The flag is read only by the budgeted code form. Without other limits, an all-ones step budget
  // selects that form without a practical cap. set_debug_options also drops prepared_ so the loop
  // re-prepares.
  if (!options.limited()) options.step_budget = ~std::uint64_t{0};
  set_debug_options(options);
}

void VM::replace_chunk(std::shared_ptr<const Chunk> chunk) {
  chunk_arc_ = std::move(chunk);
  // The prepared code and the caches keyed by instruction address were derived from the old chunk,
  // so they are rebuilt for the new one.
  prepared_.reset();
  caches_.reset();
}

void VM::recover_top_level() {
  truncate_stack(0);
  // frames_[0].locals_base is where the outermost call's slots begin, so everything below it
  // (top-level locals) survives. With no frames, every local is kept.
  truncate_locals(frames_len_ == 0 ? locals_len_ : frames_[0].locals_base);
  truncate_frames(0);
  explore_handlers_.clear();
  iterations_.clear();
  route_error_ = false;
  upvalue_count_ = 0;
  wait_ = PendingWait{};
}

bool VM::unwind_to_handler(Value error) {
  // An interrupted run ends, whatever explore blocks are open.
  if (explore_handlers_.empty() || interrupted()) return false;
  ExploreHandler h = explore_handlers_.back();
  explore_handlers_.pop_back();
  // Each depth is restored only if the state is deeper now, so nothing is ever grown here.
  if (h.stack_depth < stack_len_) truncate_stack(static_cast<std::size_t>(h.stack_depth));
  if (h.locals_depth < locals_len_) truncate_locals(h.locals_depth);
  if (h.frame_depth < frames_len_) truncate_frames(static_cast<std::size_t>(h.frame_depth));
  // Library iterations called inside the abandoned code are abandoned with it.
  while (!iterations_.empty() && iterations_.back().depth >= h.frame_depth) iterations_.pop_back();
  // push clears any taint on the error value before the handler's code sees it.
  push(std::move(error));
  ip_ = h.divert_ip;
  return true;
}

// ---------------------------------------------------------------------------------------
// Calls of values other than code addresses

Result<void> VM::op_call(std::size_t argc) {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  // The callee sits above its arguments, so it is popped first.
  Value callee(std::move(stack_[--stack_len_]));
  std::uint64_t target = 0;
  std::uint64_t closure = kNoIndex;
  if (callee.is_float()) {
    // A Float is a code address: NaN and negatives give 0, and 12.9 gives 12.
    target = index_from_float(callee.as_float());
  } else if (callee.is_object()) {
    std::uint64_t index = callee.as_object();
    const GcObject* obj = heap_.get(index);
    if (obj == nullptr) return make_error("Call: bad heap index " + std::to_string(index));
    const auto* c = std::get_if<Closure>(&obj->data);
    if (c == nullptr) return make_error("Call: heap object is not a callable");
    if (c->param_count != argc) {
      return make_error("Closure expects " + std::to_string(c->param_count) + " args, got " +
                        std::to_string(argc));
    }
    target = c->ip;
    closure = index;
  } else {
    return make_error("Call: expected address, got " + debug_form(callee));
  }
  if (stack_len_ < argc) {
    // Too few arguments for the call clears the whole stack.
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  if (frames_len_ >= kMaxCallDepth) {
    return make_error("Call depth limit exceeded: more than " + std::to_string(kMaxCallDepth) +
                      " nested calls");
  }
  std::uint64_t base = locals_len_;
  // Checked before anything moves, so a failed call leaves the locals as they were.
  if (base + argc > kMaxLocalSlots) return make_error("Local slot limit exceeded");
  push_frame_locals(stack_ + stack_len_ - argc, argc);
  stack_len_ -= argc;
  // The frame records ip_ as the return address and the closure index, if any, so the collector
  // keeps the closure alive; a plain call has no receiver.
  push_frame(CallFrame{ip_, base, kNoIndex, closure});
  ip_ = target;
  return {};
}

// ---------------------------------------------------------------------------------------
// Lists

Result<void> VM::op_make_list() {
  if (stack_len_ == 0) return make_error(kStackUnderflow);
  Value count(std::move(stack_[--stack_len_]));
  if (!count.is_float()) {
    return make_error("MakeList: count must be Float, got " + debug_form(count));
  }
  // The count comes from the code: it is checked against what the stack holds before
  // anything is reserved.
  std::uint64_t n = index_from_float(count.as_float());
  if (n > stack_len_) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  std::size_t first = stack_len_ - static_cast<std::size_t>(n);
  ValueArray elements = ValueArray::take(stack_ + first, static_cast<std::size_t>(n));
  stack_len_ = first;  // the moved-from entries own nothing
  // The weight is the element count, so an empty list has weight 0 and feeds the weightless
  // trigger. A collection here keeps the elements alive, since they are inside the newest object,
  // which is rooted.
  std::uint64_t index = alloc(List{std::move(elements)}, n);
  push(Value::object(index));
  return {};
}

Result<void> VM::op_list_get() {
  if (stack_len_ < 2) {
    truncate_stack(0);
    return make_error(kStackUnderflow);
  }
  // The index is above the list on the stack. Both are popped before any check, so a failed
  // ListGet leaves neither behind.
  Value index(std::move(stack_[--stack_len_]));
  Value list(std::move(stack_[--stack_len_]));
  if (!index.is_float()) {
    return make_error("ListGet: index must be Float, got " + debug_form(index));
  }
  // Truncated like every Float index, so 2.9 reads element 2.
  std::uint64_t i = index_from_float(index.as_float());
  if (!list.is_object()) return make_error("ListGet: expected list, got " + debug_form(list));
  const GcObject* obj = heap_.get(list.as_object());
  if (obj == nullptr)
    return make_error("ListGet: bad heap idx " + std::to_string(list.as_object()));
  const auto* l = std::get_if<List>(&obj->data);
  if (l == nullptr) return make_error("ListGet: not a list");
  if (i >= l->elements.size()) {
    return make_error("ListGet: index " + std::to_string(i) + " out of bounds");
  }
  // An element keeps the taint bit it was stored with (text that a library method took
  // from outside text); the list literal stores none.
  const Value& element = l->elements[static_cast<std::size_t>(i)];
  // The element is copied (a string gains a count), and the list keeps its own.
  push_tainted(element, element.taint() != 0);
  return {};
}

Result<Value> VM::run_sync() {
  for (;;) {
    // Yielded and Waiting both just give the thread up and run again. An error comes back as the
    // bare message.
    Result<VMOutcome> r = execute();
    if (!r.ok()) return std::move(r).take_error();
    if (*r == VMOutcome::Halted) {
      if (stack_len_ == 0) return Value();
      // Detached so that an immortal constant cannot outlive the chunk that owns it. The stack
      // itself is left as it is.
      Value top = stack_[stack_len_ - 1].detached();
      top.set_taint(0);
      return top;
    }
    std::this_thread::yield();
  }
}

}  // namespace vantorel
