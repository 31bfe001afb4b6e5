// How `CallMethod` reaches the standard library, and how the methods that call a
// function per element (map, filter, each, reduce, sort_by) run.
//
// Those methods never call back into the interpreter from native code: the method
// records an Iteration and calls the function the way `Call` would, with a frame whose
// return address is the end of the code. When that frame returns, the loop reaches its
// end entry with exactly as many frames as there were at the method call, which is how
// it tells a callback's return from the end of the program: it hands the result to the
// iteration, which calls the function again for the next element or finishes and
// continues after the `CallMethod`. So a callback may wait in `receive`, an error in it
// unwinds to whichever `explore` is innermost (discarding the iterations it leaves), and
// the call-depth limit bounds their nesting like any other call.
//
// A list that its own callback changes: the elements visited are those at positions
// below the length the list had when the method was called, read as they are when their
// turn comes; if the list has become shorter, the iteration ends at its new end.
#include <algorithm>
#include <new>
#include <utility>

#include "support/text.hpp"
#include "vm/library.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

std::string count_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

std::string expected_counts(const MethodRow& row) {
  if (row.max_args == kAnyCount) return "at least " + count_text(row.min_args);
  if (row.min_args == row.max_args) return count_text(row.min_args);
  return std::to_string(row.min_args) + " or " + count_text(row.max_args);
}

}  // namespace

TextPositions& VM::text_positions() {
  if (text_positions_ == nullptr) text_positions_ = new_text_positions();
  return *text_positions_;
}

std::optional<Result<void>> VM::call_library(const Instr& in, std::uint64_t site,
                                             std::size_t first) {
  const auto& pool = chunk_arc_->constants;
  if (in.a >= pool.size() || !pool[in.a].is_string()) return std::nullopt;  // a damaged call
  Value& self = stack_[first];
  GcObject* obj = nullptr;
  if (self.is_object()) {
    obj = heap_.get(self.as_object());
    if (obj == nullptr || std::holds_alternative<Capsule>(obj->data)) return std::nullopt;
  }
  const ReceiverKind kind = receiver_kind(self, obj);
  Caches::Library& cached = caches().library[site % Caches::kEntries];
  if (cached.site != site || cached.kind != kind) {
    cached = {site, kind, find_method(kind, pool[in.a].as_string())};
  }
  if (cached.row == nullptr) return std::nullopt;
  if (run_library_method(*cached.row, kind, obj, first)) return Result<void>();
  return Result<void>(make_error(std::move(library_error_)));
}

bool VM::run_library_method(const MethodRow& row, ReceiverKind kind, GcObject* obj,
                            std::size_t first) {
  const std::size_t argc = stack_len_ - first - 1;
  bool tainted = false;
  for (std::size_t i = first; i < stack_len_; ++i) tainted |= stack_[i].taint() != 0;
  MethodCall call{*this, kind, row.name, stack_[first], obj, {stack_ + first + 1, argc}, tainted};
  auto routed = [&](std::string error) {
    truncate_stack(first);
    route_error_ = true;
    library_error_ = std::move(error);
    return false;
  };
  if (argc < row.min_args || (row.max_args != kAnyCount && argc > row.max_args)) {
    return routed(method_prefix(call) + "expected " + expected_counts(row) + ", got " +
                  std::to_string(argc));
  }
  if (row.callback != Callback::None) {
    Result<void> r = start_iteration(call, row.callback, first);
    if (!r.ok()) library_error_ = r.error();
    return r.ok();
  }
  Result<Value> out = [&]() -> Result<Value> {
    try {
      return row.fn(call);
    } catch (const std::bad_alloc&) {
      return make_error(method_prefix(call) + "out of memory");
    }
  }();
  if (!out.ok()) return routed(std::move(out).take_error().message);
  Value result = std::move(*out);
  bool taint = result.taint() != 0 || (tainted && (result.is_string() || result.is_float()));
  // The receiver and the arguments give way to the result (the stack only shrinks).
  for (std::size_t i = first; i < stack_len_; ++i) stack_[i].~Value();
  result.set_taint(taint ? 1 : 0);
  new (stack_ + first) Value(std::move(result));
  stack_len_ = first + 1;
  return true;
}

Value* VM::map_in_loop(InLoop op, GcObject* obj, Value* receiver, std::size_t argc) {
  const bool takes_default = op == InLoop::MapGetOr || op == InLoop::MapSet;
  if (argc != (takes_default ? 2u : 1u)) return nullptr;
  const Value& key = receiver[1];
  if (!MapTable::valid_key(key)) return nullptr;
  MapTable& table = *std::get_if<Map>(&obj->data)->table;
  // The same marks as the general path: a String or Float result is outside text when
  // the receiver or an argument is.
  bool tainted = false;
  for (std::size_t i = 0; i <= argc; ++i) tainted |= receiver[i].taint() != 0;
  Value result;
  switch (op) {
    case InLoop::MapGet:
    case InLoop::MapGetOr: {
      const Value* found = table.find(key);
      if (found != nullptr) {
        result = *found;
      } else if (op == InLoop::MapGetOr) {
        result = receiver[2];
      }
      break;
    }
    case InLoop::MapSet:
      if (table.size() >= kMaxElements) return nullptr;
      heap_.note_growth(table.set(key, std::move(receiver[2])));
      tainted = false;
      break;
    case InLoop::MapHas:
      result = Value::boolean(table.find(key) != nullptr);
      tainted = false;
      break;
    case InLoop::ListPush:
    case InLoop::None: return nullptr;
  }
  if (tainted && (result.is_string() || result.is_float())) result.set_taint(1);
  for (std::size_t i = 1; i <= argc; ++i) receiver[i].~Value();
  *receiver = std::move(result);  // over the receiver, a handle
  return receiver + 1;
}

Result<void> VM::start_iteration(MethodCall& call, Callback kind, std::size_t first) {
  const std::size_t arity = kind == Callback::Reduce ? 2 : 1;
  const Value& fn = call.args[0];
  auto refuse = [&](Error e) {
    truncate_stack(first);
    route_error_ = true;
    return Result<void>(std::move(e));
  };
  if (fn.is_object()) {
    const GcObject* obj = heap_.get(fn.as_object());
    const Closure* c = obj ? std::get_if<Closure>(&obj->data) : nullptr;
    if (c == nullptr) return refuse(kind_error(call, "a function", fn));
    if (c->param_count != arity) {
      return refuse(make_error(method_prefix(call) + "the function takes " +
                               count_text(c->param_count) + " but is called with " +
                               std::to_string(arity)));
    }
  } else if (fn.is_float()) {
    // A named function used as a value is its code address. Only the address of a
    // function of the program, taking as many parameters as the method passes, is one:
    // any other number would send the interpreter into the middle of some code.
    std::optional<std::size_t> params = function_arity_at(fn.as_float());
    if (!params) return refuse(kind_error(call, "a function", fn));
    if (*params != arity) {
      return refuse(make_error(method_prefix(call) + "the function takes " + count_text(*params) +
                               " but is called with " + std::to_string(arity)));
    }
  } else {
    return refuse(kind_error(call, "a function", fn));
  }
  Iteration it;
  it.kind = kind;
  it.depth = frames_len_;
  it.return_ip = ip_;
  it.list = call.self;
  it.list.set_taint(0);
  it.fn = fn;
  it.fn.set_taint(0);
  it.end = std::get<List>(heap_.get(call.self.as_object())->data).elements.size();
  if (kind == Callback::Reduce) it.acc = call.args[1];
  truncate_stack(first);
  iterations_.push_back(std::move(it));
  return next_callback();
}

Result<void> VM::next_callback() {
  Iteration& it = iterations_.back();
  const ValueArray& elements = std::get<List>(heap_.get(it.list.as_object())->data).elements;
  if (it.next >= std::min(it.end, elements.size())) return finish_iteration();
  ip_ = it.return_ip;  // an error below is the method's, at its call
  if (debug_.limited()) {
    if (steps_left_ == 0) return make_error(kStepBudgetSpent);
    --steps_left_;
  }
  if (frames_len_ >= kMaxCallDepth) {
    return make_error("Call depth limit exceeded: more than " + std::to_string(kMaxCallDepth) +
                      " nested calls");
  }
  const std::size_t nargs = it.kind == Callback::Reduce ? 2 : 1;
  const std::uint64_t base = locals_len_;
  if (base + nargs > kMaxLocalSlots) return make_error("Local slot limit exceeded");
  it.current = elements[it.next++];
  if (it.kind == Callback::Reduce) push(it.acc);
  push(it.current);
  push_frame_locals(stack_ + stack_len_ - nargs, nargs);
  stack_len_ -= nargs;  // moved into the locals
  // Unlike a call's arguments, the element keeps its mark: `lines.each(fn(l) { ... })`
  // must not turn text read from outside into text the program wrote.
  locals_[base + nargs - 1].set_taint(it.current.taint());
  std::uint64_t target = 0;
  std::uint64_t closure = kNoIndex;
  if (it.fn.is_float()) {
    target = index_from_float(it.fn.as_float());
  } else {
    closure = it.fn.as_object();
    target = std::get<Closure>(heap_.get(closure)->data).ip;
  }
  push_frame(CallFrame{chunk_arc_->code.size(), base, kNoIndex, closure});
  ip_ = target;
  return {};
}

Result<void> VM::resume_iteration() {
  Value result;
  if (stack_len_ != 0) {
    result = std::move(stack_[stack_len_ - 1]);
    truncate_stack(stack_len_ - 1);
  }
  Iteration& it = iterations_.back();
  switch (it.kind) {
    case Callback::Map:
    case Callback::SortBy:
      result.set_taint(0);
      heap_.note_growth(it.out.push_back(std::move(result)));
      break;
    case Callback::Filter:
      if (!is_falsy(result)) heap_.note_growth(it.out.push_back(it.current));
      break;
    case Callback::Reduce: it.acc = std::move(result); break;
    case Callback::Each:
    case Callback::None: break;
  }
  return next_callback();
}

Result<void> VM::finish_iteration() {
  Iteration it = std::move(iterations_.back());
  iterations_.pop_back();
  ip_ = it.return_ip;
  Value result;
  switch (it.kind) {
    case Callback::Map:
    case Callback::Filter: {
      std::size_t n = it.out.size();
      result = Value::object(alloc(List{std::move(it.out)}, n));
      break;
    }
    case Callback::Reduce: result = std::move(it.acc); break;
    case Callback::SortBy: {
      MethodCall call{*this, ReceiverKind::List, "sort_by", it.list, nullptr, {}, false};
      ValueArray& elements = std::get<List>(heap_.get(it.list.as_object())->data).elements;
      if (elements.size() != it.out.size()) {
        route_error_ = true;
        return make_error(method_prefix(call) + "the list changed length while its keys were made");
      }
      if (Result<void> r = sort_by_keys(call, {it.out.begin(), it.out.size()}, elements); !r.ok()) {
        route_error_ = true;
        return r;
      }
      break;
    }
    case Callback::Each:
    case Callback::None: break;
  }
  push(std::move(result));
  return {};
}

std::optional<std::size_t> VM::function_arity_at(double address) const {
  if (!scheduler_ || !scheduler_->function_addresses || !scheduler_->function_arities) {
    return std::nullopt;
  }
  for (const auto& [name, at] : *scheduler_->function_addresses) {
    if (static_cast<double>(at) != address) continue;
    auto arity = scheduler_->function_arities->find(name);
    if (arity != scheduler_->function_arities->end()) return arity->second;
  }
  return std::nullopt;
}

bool VM::route_library_error(const std::string& error) {
  return std::exchange(route_error_, false) && unwind_to_handler(Value::string(error));
}

std::uint64_t VM::caller_of_callback(std::size_t frame) const {
  for (const Iteration& it : iterations_) {
    if (it.depth == frame) return it.return_ip;
  }
  return 0;
}

}  // namespace vantorel
