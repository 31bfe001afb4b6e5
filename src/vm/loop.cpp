// The dispatch loop.
//
// The loop does not run the chunk's instructions as they are. Before the first run it
// prepares, once per chunk and shared by every VM that runs it, a parallel array with one
// entry per instruction: the address of the code that runs it (direct threading, GCC's
// labels as values) and its operands in the form that code wants. Where the compiler's
// usual sequences start (a local compared with a constant and a conditional jump, a
// local plus a constant stored back, a constant address called, ...) the entry runs the
// whole sequence at once. Such a fused entry has a fast path for the common case (the
// local exists and holds a Float, the stack has room, ...) and otherwise runs only the
// first instruction of its sequence the plain way, after which the following entries run
// as usual. Since every address still has its own entry, a jump into the middle of a
// sequence finds the plain instructions there. Fused or not, every instruction does
// exactly what it does alone: same results, taint bits, errors and state.
//
// One extra entry past the end halts, so the loop needs no bounds test per instruction;
// every jump to a computed address is clamped to it.
//
// Instructions that allocate, look names up or reach the actor runtime run outside the
// loop (run_outside), with ip and the stack length written back first; the loop reads
// its state again afterwards. Tests: vm_test.cpp (each fused form against the plain
// instructions, including every fallback).
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "vm/vm.hpp"

namespace vantorel {

namespace {

const char kHeapLimitExceeded[] = "Heap limit exceeded";
const char kOutputLimitExceeded[] = "Output limit exceeded";

std::string binary_type_error(const char* op, const Value& l, const Value& r) {
  std::string m = op;
  m += ": expected two numbers, got ";
  append_debug_form(m, l);
  m += " and ";
  append_debug_form(m, r);
  return m;
}

const char* comparison_name(Opcode op) {
  switch (op) {
    case Opcode::Greater: return "Greater";
    case Opcode::Less: return "Less";
    case Opcode::LessEqual: return "LessEqual";
    default: return "GreaterEqual";
  }
}

bool float_equal(double x, double y) { return std::fabs(x - y) < kFloatEqualityTolerance; }

// One prepared entry: 32 bytes, so that converting between an entry and its address is a
// shift. `a` and `b` are the instruction's operands, except where a fused form says
// otherwise; every fused form that starts with LoadLocal, StoreLocal or LoadUpvalue keeps
// `a`, because its fallback runs that first instruction from the entry.
struct PreparedOp {
  const void* handler = nullptr;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  union {
    double imm;
    std::uint64_t target;
  };
  const PreparedOp* jump = nullptr;  // where a fused conditional or a jump goes
  PreparedOp() : target(0) {}
};
static_assert(sizeof(PreparedOp) == 32);

// The code address of an entry.
inline std::uint64_t index_of(const PreparedOp* pc, const PreparedOp* ops) {
  return static_cast<std::uint64_t>(pc - ops);
}

}  // namespace

struct VM::PreparedCode {
  std::vector<PreparedOp> ops;  // one per instruction, then the end entry
};

// The code addresses of the handlers, taken inside VM::execute (the only place where
// its labels can be named) and handed to `prepare`.
struct VM::HandlerTable {
  const void* plain[kOpcodeCount];
  const void* end;
  const void* bad_opcode;
  const void* push_float;
  const void* push_const;
  const void* skip;
  const void* store_local_skip;
  const void* jump;
  const void* inc_local;
  const void* call_const;
  const void* return_local;
  const void* self_get;
  // Indexed by comparison: Equal, NotEqual, Greater, Less, LessEqual, GreaterEqual.
  const void* cmp_local_const[6];
  const void* cmp_local_local[6];
  const void* cmp_jump[6];
  // Indexed by operation: Add, Subtract, Multiply, Divide.
  const void* arith_local_const[4];
  const void* arith_local_local[4];
  const void* arith_stack_const[4];
  const void* arith_store[4];
  const void* arith_stack_upvalue[4];
  const void* arith_return[4];
  const void* call_local;
  const void* push_locals;
  const void* set_property_drop;
  const void* budget;
};

std::shared_ptr<const VM::PreparedCode> VM::prepare(const std::shared_ptr<const Chunk>& chunk,
                                                    const HandlerTable& h, bool plain,
                                                    bool budgeted) {
  // Every VM of a run shares the chunk, so the prepared form is made once per chunk.
  struct Entry {
    std::weak_ptr<const Chunk> chunk;
    bool plain;
    bool budgeted;
    std::shared_ptr<const PreparedCode> prepared;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;
  std::lock_guard<std::mutex> lock(mutex);
  for (const Entry& e : cache) {
    if (e.plain == plain && e.budgeted == budgeted && e.chunk.lock() == chunk) return e.prepared;
  }
  std::erase_if(cache, [](const Entry& e) { return e.chunk.expired(); });

  const std::vector<Instr>& code = chunk->code;
  const std::vector<Value>& pool = chunk->constants;
  const std::size_t len = code.size();
  // A run with limits charges every call and every transfer back to an earlier address
  // (a loop's back edge, taken or conditional; an error handler placed before its
  // `PushExplore`) at its own entry: nothing else can repeat without end.
  auto charged = [&](std::size_t i) {
    if (!budgeted) return false;
    const Instr& in = code[i];
    switch (in.op) {
      case Opcode::Call:
      case Opcode::CallMethod:
      case Opcode::CallSuper: return true;
      case Opcode::Jump:
      case Opcode::JumpIfFalse:
      case Opcode::PushExplore: return in.a <= i;
      default: return false;
    }
  };
  // A charged instruction is never folded into a fused form, which would step over it.
  auto op_at = [&](std::size_t i, Opcode op) { return i < len && code[i].op == op && !charged(i); };
  auto is_float_const = [&](std::size_t i) {
    return op_at(i, Opcode::LoadConst) && code[i].a < pool.size() && pool[code[i].a].is_float();
  };
  auto is_valid_const = [&](std::size_t i) {
    return op_at(i, Opcode::LoadConst) && code[i].a < pool.size();
  };
  auto is_comparison = [&](std::size_t i) {
    return i < len && code[i].op >= Opcode::Equal && code[i].op <= Opcode::GreaterEqual;
  };
  auto is_arith = [&](std::size_t i) {
    return i < len && code[i].op >= Opcode::Add && code[i].op <= Opcode::Divide;
  };
  auto clamp = [&](std::uint64_t address) { return address < len ? address : len; };
  auto cmp_index = [](Opcode op) {
    return static_cast<std::size_t>(op) - static_cast<std::size_t>(Opcode::Equal);
  };
  auto arith_index = [](Opcode op) {
    return static_cast<std::size_t>(op) - static_cast<std::size_t>(Opcode::Add);
  };

  auto prepared = std::make_shared<PreparedCode>();
  prepared->ops.resize(len + 1);
  for (std::size_t i = 0; i < len; ++i) {
    const Instr& in = code[i];
    PreparedOp& op = prepared->ops[i];
    if (static_cast<std::size_t>(in.op) >= kOpcodeCount) {  // only from a damaged program
      op.handler = h.bad_opcode;
      continue;
    }
    op.handler = h.plain[static_cast<std::size_t>(in.op)];
    op.a = in.a;
    op.b = in.b;
    if (charged(i)) {
      op.handler = h.budget;
      continue;
    }
    if (plain) continue;
    switch (in.op) {
      case Opcode::LoadLocal:
        if (op_at(i + 1, Opcode::Call)) {
          op.handler = h.call_local;
          op.b = code[i + 1].a;
        } else if (is_float_const(i + 1) && op_at(i + 2, Opcode::Add) &&
                   op_at(i + 3, Opcode::StoreLocal) && code[i + 3].a == in.a) {
          op.handler = h.inc_local;
          op.imm = pool[code[i + 1].a].as_float();
          op.b = is_valid_const(i + 4) && op_at(i + 5, Opcode::Drop) ? 6 : 4;
        } else if (is_float_const(i + 1) && is_comparison(i + 2) &&
                   op_at(i + 3, Opcode::JumpIfFalse)) {
          op.handler = h.cmp_local_const[cmp_index(code[i + 2].op)];
          op.imm = pool[code[i + 1].a].as_float();
          op.b = static_cast<std::uint32_t>(clamp(code[i + 3].a));
        } else if (op_at(i + 1, Opcode::LoadLocal) && is_comparison(i + 2) &&
                   op_at(i + 3, Opcode::JumpIfFalse)) {
          op.handler = h.cmp_local_local[cmp_index(code[i + 2].op)];
          op.b = code[i + 1].a;
          op.target = clamp(code[i + 3].a);
        } else if (is_float_const(i + 1) && is_arith(i + 2) &&
                   !(code[i + 2].op == Opcode::Divide && pool[code[i + 1].a].as_float() == 0.0)) {
          op.handler = h.arith_local_const[arith_index(code[i + 2].op)];
          op.imm = pool[code[i + 1].a].as_float();
        } else if (op_at(i + 1, Opcode::LoadLocal) && is_arith(i + 2)) {
          op.handler = h.arith_local_local[arith_index(code[i + 2].op)];
          op.b = code[i + 1].a;
        } else if (op_at(i + 1, Opcode::Return)) {
          op.handler = h.return_local;
        } else if (op_at(i + 1, Opcode::LoadLocal)) {
          op.handler = h.push_locals;
          op.b = code[i + 1].a;
        }
        break;
      case Opcode::LoadConst:
        if (is_float_const(i) && op_at(i + 1, Opcode::Call)) {
          op.handler = h.call_const;
          op.a = code[i + 1].a;
          op.target = clamp(index_from_float(pool[in.a].as_float()));
        } else if (is_valid_const(i) && op_at(i + 1, Opcode::Drop)) {
          op.handler = h.skip;
          op.a = 2;
        } else if (is_float_const(i) && is_arith(i + 1) &&
                   !(code[i + 1].op == Opcode::Divide && pool[in.a].as_float() == 0.0)) {
          op.handler = h.arith_stack_const[arith_index(code[i + 1].op)];
          op.imm = pool[in.a].as_float();
        } else if (is_float_const(i)) {
          op.handler = h.push_float;
          op.imm = pool[in.a].as_float();
        } else if (is_valid_const(i)) {
          op.handler = h.push_const;
        }
        break;
      case Opcode::StoreLocal:
        if (is_valid_const(i + 1) && op_at(i + 2, Opcode::Drop)) op.handler = h.store_local_skip;
        break;
      case Opcode::LoadSelf:
        if (op_at(i + 1, Opcode::GetProperty)) op.handler = h.self_get;
        break;
      case Opcode::SetProperty:
        if (op_at(i + 1, Opcode::Drop)) op.handler = h.set_property_drop;
        break;
      case Opcode::Add:
      case Opcode::Subtract:
      case Opcode::Multiply:
      case Opcode::Divide:
        if (op_at(i + 1, Opcode::StoreLocal)) {
          op.handler = h.arith_store[arith_index(in.op)];
          op.a = code[i + 1].a;
          op.b = is_valid_const(i + 2) && op_at(i + 3, Opcode::Drop) ? 4 : 2;
        } else if (op_at(i + 1, Opcode::Return)) {
          op.handler = h.arith_return[arith_index(in.op)];
        }
        break;
      case Opcode::LoadUpvalue:
        if (is_arith(i + 1)) op.handler = h.arith_stack_upvalue[arith_index(code[i + 1].op)];
        break;
      case Opcode::Jump:
        op.handler = h.jump;
        op.target = clamp(in.a);
        break;
      case Opcode::Equal:
      case Opcode::NotEqual:
      case Opcode::Greater:
      case Opcode::Less:
      case Opcode::LessEqual:
      case Opcode::GreaterEqual:
        if (op_at(i + 1, Opcode::JumpIfFalse)) {
          op.handler = h.cmp_jump[cmp_index(in.op)];
          op.target = clamp(code[i + 1].a);
        }
        break;
      default: break;
    }
  }
  prepared->ops[len].handler = h.end;
  // Jump targets as entry pointers (the array has its final size now).
  for (std::size_t i = 0; i < len; ++i) {
    PreparedOp& op = prepared->ops[i];
    const void* hd = op.handler;
    bool local_const_jump = false, target_jump = hd == h.jump || hd == h.call_const;
    for (std::size_t k = 0; k < 6; ++k) {
      local_const_jump |= hd == h.cmp_local_const[k];
      target_jump |= hd == h.cmp_local_local[k] || hd == h.cmp_jump[k];
    }
    if (local_const_jump) op.jump = &prepared->ops[op.b];
    if (target_jump) op.jump = &prepared->ops[op.target];
  }
  cache.push_back(Entry{chunk, plain, budgeted, prepared});
  return prepared;
}

// Inlined into the loop: a call is too frequent for a function call of its own.
// `closure` is the object named by the frame's closure_heap_idx, if any.
[[gnu::always_inline]] inline bool VM::enter_call(Value* args, std::size_t n,
                                                  const CallFrame& frame, Closure* closure) {
  if (frames_len_ == frames_cap_ || locals_len_ + n > locals_cap_) return false;
  if (frames_len_ >= kMaxCallDepth) return false;
  Value::relocate_untainted(locals_ + locals_len_, args, n);
  locals_len_ += n;
  frames_[frames_len_++] = frame;
  if (closure != nullptr) {
    upvalues_ = closure->upvalues.begin();
    upvalue_count_ = closure->upvalues.size();
  } else {
    upvalue_count_ = 0;
  }
  return true;
}

// Inlined into the loop: whether the loop calls `callee` itself, a code address or a
// closure given exactly its number of arguments. Anything else, errors included, is left
// to the plain path.
[[gnu::always_inline]] inline bool VM::callable_in_loop(const Value& callee, std::size_t argc,
                                                        std::uint64_t& target,
                                                        std::uint64_t& closure, Closure*& c) {
  if (callee.is_float()) {
    target = index_from_float(callee.as_float());
    return true;
  }
  if (!callee.is_object()) return false;
  GcObject* obj = heap_.get(callee.as_object());
  c = obj ? std::get_if<Closure>(&obj->data) : nullptr;
  if (c == nullptr || c->param_count != argc) return false;
  target = c->ip;
  closure = callee.as_object();
  return true;
}

[[gnu::always_inline]] inline void VM::find_upvalues() {
  upvalue_count_ = 0;
  if (frames_len_ == 0 || !frames_[frames_len_ - 1].has_closure()) return;
  if (GcObject* obj = heap_.get(frames_[frames_len_ - 1].closure_heap_idx)) {
    if (auto* c = std::get_if<Closure>(&obj->data)) {
      upvalues_ = c->upvalues.begin();
      upvalue_count_ = c->upvalues.size();
    }
  }
}

// Not formatted by clang-format, which does not know labels as values (it would write
// "goto * p" and "Label : {").
// clang-format off
Result<VMOutcome> VM::execute() {
  static const HandlerTable kHandlers = {
      {&&LoadConst,   &&LoadLocal,     &&StoreLocal,   &&Drop,        &&Add,          &&Subtract,
       &&Multiply,    &&Divide,        &&Equal,        &&NotEqual,    &&Greater,      &&Less,
       &&LessEqual,   &&GreaterEqual,  &&Jump,         &&JumpIfFalse, &&Call,         &&Return,
       &&MakeList,    &&ListGet,       &&SystemInvoke, &&GetProperty, &&SetProperty,  &&MakeClosure,
       &&LoadUpvalue, &&StoreUpvalue,  &&MakeCapsule,  &&LoadSelf,    &&CallMethod,   &&CallSuper,
       &&MakeRef,     &&RegisterClass, &&PushExplore,  &&PopExplore,  &&JettisonWith, &&Dup,
       &&MatchConst,  &&MatchType,     &&MatchBind,    &&SpawnFn,     &&Send,         &&Receive,
       &&Jettison,    &&Halt},
      &&End,
      &&BadOpcode,
      &&PushFloat,
      &&PushConst,
      &&Skip,
      &&StoreLocalSkip,
      &&JumpTo,
      &&IncLocal,
      &&CallConst,
      &&ReturnLocal,
      &&SelfGet,
      {&&EqualLC, &&NotEqualLC, &&GreaterLC, &&LessLC, &&LessEqualLC, &&GreaterEqualLC},
      {&&EqualLL, &&NotEqualLL, &&GreaterLL, &&LessLL, &&LessEqualLL, &&GreaterEqualLL},
      {&&EqualJump, &&NotEqualJump, &&GreaterJump, &&LessJump, &&LessEqualJump, &&GreaterEqualJump},
      {&&AddLC, &&SubtractLC, &&MultiplyLC, &&DivideLC},
      {&&AddLL, &&SubtractLL, &&MultiplyLL, &&DivideLL},
      {&&AddSC, &&SubtractSC, &&MultiplySC, &&DivideSC},
      {&&AddStore, &&SubtractStore, &&MultiplyStore, &&DivideStore},
      {&&AddSU, &&SubtractSU, &&MultiplySU, &&DivideSU},
      {&&AddReturn, &&SubtractReturn, &&MultiplyReturn, &&DivideReturn},
      &&CallLocal,
      &&PushLocals,
      &&SetPropertyDrop,
      &&Budget,
  };
  if (!prepared_) {
    prepared_ = prepare(chunk_arc_, kHandlers, debug_.plain_dispatch, debug_.limited());
  }

  const PreparedOp* const ops = prepared_->ops.data();
  const Instr* const code = chunk_arc_->code.data();
  const std::uint64_t code_len = chunk_arc_->code.size();
  const Value* const consts = chunk_arc_->constants.data();
  const std::size_t const_count = chunk_arc_->constants.size();

  // The loop's state. Nothing takes the address of these (no lambda captures them), so
  // they stay in registers; the VM's members are written back (ip_, stack_len_) before
  // anything outside the loop runs, and everything is read again at `reload`.
  const PreparedOp* pc = nullptr;  // the entry to run next
  Value* sp = nullptr;             // one past the stack top
  Value* slimit = nullptr;         // end of the stack's storage
  Value* lp = nullptr;             // slot 0 of the running call
  std::size_t lcount = 0;          // slots of the running call that exist
  std::string error;

reload:
  pc = ops + (ip_ < code_len ? ip_ : code_len);
  sp = stack_ + stack_len_;
  slimit = stack_ + stack_cap_;
  lp = locals_ + locals_base();
  lcount = static_cast<std::size_t>(locals_len_ - locals_base());
  find_upvalues();
  goto* pc->handler;

  // ----- plain instructions -------------------------------------------------------------

LoadConst: {
  if (sp == slimit) goto need_room;
  const Instr& in = code[index_of(pc++, ops)];
  if (in.a >= const_count) {
    error = "Bad constant index " + std::to_string(in.a);
    goto fail;
  }
  new (sp++) Value(consts[in.a]);
  goto* pc->handler;
}

LoadLocal: {
  if (sp == slimit) goto need_room;
  const PreparedOp& in = *pc++;
  if (in.a < lcount) {
    new (sp++) Value(lp[in.a]);
  } else {
    new (sp++) Value();
  }
  goto* pc->handler;
}

StoreLocal: {
  const PreparedOp& in = *pc++;
  if (sp == stack_) goto underflow;
  if (in.a >= lcount) goto outside;  // the local area grows
  --sp;
  lp[in.a] = std::move(*sp);
  goto* pc->handler;
}

Drop:
  ++pc;
  if (sp != stack_) (--sp)->~Value();
  goto* pc->handler;

Dup:
  if (sp == slimit) goto need_room;
  ++pc;
  if (sp == stack_) {
    new (sp++) Value();
  } else {
    new (sp) Value(sp[-1]);
    sp->set_taint(0);
    ++sp;
  }
  goto* pc->handler;

Add: {
  ++pc;
  if (sp - stack_ < 2) goto underflow;
  Value& l = sp[-2];
  Value& r = sp[-1];
  if (both_floats(l, r)) {
    l.assign_float(l.as_float() + r.as_float(), l.taint() | r.taint());
    --sp;
    goto* pc->handler;
  }
  error = binary_type_error("Add", l, r);
  goto binary_failed;
}

Subtract: {
  ++pc;
  if (sp - stack_ < 2) goto underflow;
  Value& l = sp[-2];
  Value& r = sp[-1];
  if (both_floats(l, r)) {
    l.assign_float(l.as_float() - r.as_float(), 0);
    --sp;
    goto* pc->handler;
  }
  error = binary_type_error("Subtract", l, r);
  goto binary_failed;
}

Multiply: {
  ++pc;
  if (sp - stack_ < 2) goto underflow;
  Value& l = sp[-2];
  Value& r = sp[-1];
  if (both_floats(l, r)) {
    l.assign_float(l.as_float() * r.as_float(), 0);
    --sp;
    goto* pc->handler;
  }
  error = binary_type_error("Multiply", l, r);
  goto binary_failed;
}

Divide: {
  ++pc;
  if (sp - stack_ < 2) {
    while (sp != stack_) (--sp)->~Value();
    error = kStackUnderflow;
    goto route;
  }
  Value& l = sp[-2];
  Value& r = sp[-1];
  if (both_floats(l, r)) {
    if (r.as_float() != 0.0) {
      l.assign_float(l.as_float() / r.as_float(), 0);
      --sp;
      goto* pc->handler;
    }
    error = "Division by zero";
  } else {
    error = binary_type_error("Divide", l, r);
  }
  sp -= 2;
  sp[1].~Value();
  sp[0].~Value();
  goto route;
}

Equal:
NotEqual: {
  const Instr& in = code[index_of(pc++, ops)];
  if (sp - stack_ < 2) goto underflow;
  bool eq = values_equal(sp[-2], sp[-1]);
  if (in.op == Opcode::NotEqual) eq = !eq;
  sp -= 2;
  sp[1].~Value();
  sp[0].~Value();
  new (sp++) Value(Value::boolean(eq));
  goto* pc->handler;
}

Greater:
Less:
LessEqual:
GreaterEqual: {
  const Instr& in = code[index_of(pc++, ops)];
  if (sp - stack_ < 2) goto underflow;
  Value& l = sp[-2];
  Value& r = sp[-1];
  if (both_floats(l, r)) {
    double x = l.as_float();
    double y = r.as_float();
    bool b = in.op == Opcode::Greater     ? x > y
             : in.op == Opcode::Less      ? x < y
             : in.op == Opcode::LessEqual ? x <= y
                                          : x >= y;
    l.assign_bool(b);
    --sp;
    goto* pc->handler;
  }
  error = binary_type_error(comparison_name(in.op), l, r);
  goto binary_failed;
}

Jump:
  pc = ops + (code[index_of(pc, ops)].a < code_len ? code[index_of(pc, ops)].a : code_len);
  goto* pc->handler;

JumpIfFalse: {
  const PreparedOp& in = *pc++;
  if (sp == stack_) goto underflow;
  --sp;
  bool falsy = sp->is_boolean() ? !sp->as_bool() : is_falsy(*sp);
  sp->~Value();
  if (falsy) pc = ops + (in.a < code_len ? in.a : code_len);
  goto* pc->handler;
}

Call: {
  // The common calls (an address, or a closure given its number of arguments) stay in
  // the loop; everything else, errors included, runs outside.
  const PreparedOp& in = *pc++;
  std::size_t argc = in.a;
  if (static_cast<std::size_t>(sp - stack_) <= argc) goto outside;
  std::uint64_t target = 0;
  std::uint64_t closure = kNoIndex;
  Closure* c = nullptr;
  if (!callable_in_loop(sp[-1], argc, target, closure, c)) goto outside;
  std::uint64_t base = locals_len_;
  if (!enter_call(sp - 1 - argc, argc, CallFrame{index_of(pc, ops), base, kNoIndex, closure}, c)) {
    goto outside;
  }
  sp -= argc + 1;  // the callee, a Float or a handle, owns nothing
  lp = locals_ + base;
  lcount = argc;
  pc = ops + (target < code_len ? target : code_len);
  goto* pc->handler;
}

Return: {
  ++pc;
  if (sp == stack_) goto underflow;
  sp[-1].set_taint(0);
  if (frames_len_ != 0) {
    const CallFrame& f = frames_[--frames_len_];
    for (std::size_t i = f.locals_base; i < locals_len_; ++i) locals_[i].~Value();
    locals_len_ = static_cast<std::size_t>(f.locals_base);
    pc = ops + (f.return_ip < code_len ? f.return_ip : code_len);
    // Handlers registered by the returning call stay behind with its body.
    while (!explore_handlers_.empty() && explore_handlers_.back().frame_depth > frames_len_) {
      explore_handlers_.pop_back();
    }
    std::uint64_t base = locals_base();
    lp = locals_ + base;
    lcount = static_cast<std::size_t>(locals_len_ - base);
    find_upvalues();
  }
  // The result stays where it is: popped and pushed back.
  goto* pc->handler;
}

SystemInvoke: {
  const Instr& in = code[index_of(pc++, ops)];
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  // A selector beyond the table (only a damaged program has one) is a service error too.
  Result<void> r = in.a < kSysCallCount
                       ? execute_syscall(static_cast<SysCall>(in.a))
                       : Result<void>(make_error("SystemInvoke: unknown service selector " +
                                                 std::to_string(in.a)));
  if (!r.ok()) {
    if (!unwind_to_handler(Value::string(r.error()))) return make_error(r.error());
  } else if (wait_.active) [[unlikely]] {
    return VMOutcome::Waiting;
  }
  goto reload;
}

GetProperty: {
  ++pc;
  if (caches_ && sp != stack_ && sp[-1].is_object()) {
    if (GcObject* obj = heap_.get(sp[-1].as_object())) {
      if (Capsule* cap = std::get_if<Capsule>(&obj->data)) {
        const Caches::Property& e = caches_->properties[(index_of(pc, ops) - 1) % Caches::kEntries];
        if (e.site == index_of(pc, ops) - 1 && e.layout.get() == cap->layout.get()) {
          new (sp - 1) Value(cap->fields[e.slot]);  // over a handle: nothing to release
          goto* pc->handler;
        }
      }
    }
  }
  goto outside;
}

SetProperty: {
  ++pc;
  if (caches_ && sp - stack_ >= 2 && sp[-2].is_object()) {
    if (GcObject* obj = heap_.get(sp[-2].as_object())) {
      if (Capsule* cap = std::get_if<Capsule>(&obj->data)) {
        const Caches::Property& e = caches_->properties[(index_of(pc, ops) - 1) % Caches::kEntries];
        if (e.site == index_of(pc, ops) - 1 && e.layout.get() == cap->layout.get()) {
          Value& field = cap->fields[e.slot];
          field = std::move(sp[-1]);
          field.set_taint(0);
          --sp;
          sp[-1].set_taint(0);
          goto* pc->handler;
        }
      }
    }
  }
  goto outside;
}

LoadUpvalue: {
  if (sp == slimit) goto need_room;
  const PreparedOp& in = *pc++;
  if (in.a < upvalue_count_) {
    new (sp++) Value(upvalues_[in.a]);
  } else {
    new (sp++) Value();
  }
  goto* pc->handler;
}

StoreUpvalue: {
  const PreparedOp& in = *pc++;
  if (sp == stack_) goto underflow;
  {  // ends before the dispatch: clang refuses an indirect goto out of a live object's scope
    Value v(std::move(*--sp));
    if (in.a < upvalue_count_) {
      v.set_taint(0);
      upvalues_[in.a] = std::move(v);
    }
  }
  goto* pc->handler;
}

LoadSelf:
  if (sp == slimit) goto need_room;
  ++pc;
  if (lcount > 0) {
    new (sp) Value(lp[0]);
    sp->set_taint(0);
    ++sp;
  } else {
    new (sp++) Value();
  }
  goto* pc->handler;

CallMethod: {
  // A repeated call on a receiver of the same class stays in the loop.
  const PreparedOp& in = *pc++;
  std::size_t argc = in.b;
  if (!caches_ || static_cast<std::size_t>(sp - stack_) <= argc) goto outside;
  Value* receiver = sp - argc - 1;
  if (!receiver->is_object()) goto library_method;
  const GcObject* obj = heap_.get(receiver->as_object());
  const Capsule* cap = obj ? std::get_if<Capsule>(&obj->data) : nullptr;
  if (cap == nullptr) goto library_method;
  const Caches::Method& e = caches_->methods[(index_of(pc, ops) - 1) % Caches::kEntries];
  if (e.site != index_of(pc, ops) - 1 || e.epoch != class_epoch_ ||
      e.layout.get() != cap->layout.get()) {
    goto outside;
  }
  std::uint64_t base = locals_len_;
  if (!enter_call(receiver, argc + 1,
                  CallFrame{index_of(pc, ops), base, receiver->as_object(), kNoIndex}, nullptr)) {
    goto outside;
  }
  sp = receiver;
  lp = locals_ + base;
  lcount = argc + 1;
  pc = ops + (e.target < code_len ? e.target : code_len);
  goto* pc->handler;
}

library_method: {
  // A library method this site has found before, for a receiver of the same kind, runs
  // from here; its first call and the methods that call back into the program go
  // outside.
  const std::size_t argc = pc[-1].b;
  Value* receiver = sp - argc - 1;
  GcObject* obj = receiver->is_object() ? heap_.get(receiver->as_object()) : nullptr;
  if (receiver->is_object() && obj == nullptr) goto outside;
  const Caches::Library& lib = caches_->library[(index_of(pc, ops) - 1) % Caches::kEntries];
  const ReceiverKind kind = receiver_kind(*receiver, obj);
  if (lib.site != index_of(pc, ops) - 1 || lib.kind != kind || lib.row == nullptr ||
      lib.row->fn == nullptr) {
    goto outside;
  }
  if (lib.row->in_loop == InLoop::ListPush && argc == 1) {  // the commonest: no call at all
    ValueArray& elements = std::get_if<List>(&obj->data)->elements;
    if (elements.size() < kMaxElements) {
      heap_.note_growth(elements.push_back(std::move(sp[-1])));  // keeps its taint bit
      --sp;                  // the moved-from argument owns nothing
      new (sp - 1) Value();  // over the receiver, a handle
      goto* pc->handler;
    }
  }
  if (lib.row->in_loop != InLoop::None) {
    if (Value* top = map_in_loop(lib.row->in_loop, obj, receiver, argc)) {
      sp = top;
      goto* pc->handler;
    }
  }
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (!run_library_method(*lib.row, kind, obj, stack_len_ - argc - 1)) {
    if (!route_library_error(library_error_)) return make_error(std::move(library_error_));
    goto reload;
  }
  sp = stack_ + stack_len_;  // nothing else moved: a plain method pushes no frame
  goto* pc->handler;
}

ListGet: {
  // An element of a list by a Float index inside it stays in the loop.
  if (sp - stack_ >= 2 && sp[-1].is_float() && sp[-2].is_object()) {
    if (const GcObject* obj = heap_.get(sp[-2].as_object())) {
      if (const List* list = std::get_if<List>(&obj->data)) {
        std::uint64_t i = index_from_float(sp[-1].as_float());
        if (i < list->elements.size()) {
          --sp;  // the index, a Float
          new (sp - 1) Value(list->elements[static_cast<std::size_t>(i)]);  // over the handle
          ++pc;
          goto* pc->handler;
        }
      }
    }
  }
  ++pc;
  goto outside;
}

MakeList:
MakeClosure:
MakeCapsule:
CallSuper:
MakeRef:
RegisterClass:
MatchConst:
MatchType:
MatchBind:
SpawnFn:
Send:
  ++pc;
  goto outside;

PushExplore: {
  const PreparedOp& in = *pc++;
  if (explore_handlers_.size() >= kMaxExploreHandlers) {
    error = "Explore limit exceeded: more than " + std::to_string(kMaxExploreHandlers) +
            " active explore blocks";
    goto fail;
  }
  explore_handlers_.push_back(
      ExploreHandler{in.a, static_cast<std::uint64_t>(sp - stack_), locals_len_, frames_len_});
  goto* pc->handler;
}

PopExplore:
  ++pc;
  if (!explore_handlers_.empty()) explore_handlers_.pop_back();
  goto* pc->handler;

JettisonWith: {
  ++pc;
  if (sp == stack_) goto underflow;
  Value v(std::move(*--sp));
  v.set_taint(0);
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (explore_handlers_.empty()) {
    return make_error(v.is_string() ? std::string(v.as_string()) : "Jettisoned: " + debug_form(v));
  }
  unwind_to_handler(std::move(v));
  goto reload;
}

Jettison:
  ++pc;
  error = kProgramJettisoned;
  goto route;

Receive: {
  ++pc;
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  bool must_wait = false;
  Result<VMOutcome> r = op_receive(must_wait);
  if (!r.ok() || must_wait) return r;
  goto reload;
}

Halt:
  ++pc;
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  return VMOutcome::Halted;

End:
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (returning_from_callback()) {  // a library method's callback returned
    if (Result<void> r = resume_iteration(); !r.ok()) {
      if (!route_library_error(r.error())) return make_error(r.error());
    }
    goto reload;
  }
  return VMOutcome::Halted;

BadOpcode:
  error = "Unknown instruction " +
          std::to_string(static_cast<unsigned>(code[index_of(pc, ops)].op));
  ++pc;
  goto fail;

  // ----- fused and specialised forms ----------------------------------------------------

PushFloat:
  if (sp == slimit) goto need_room;
  new (sp++) Value(Value::number(pc->imm));
  ++pc;
  goto* pc->handler;

PushConst:
  if (sp == slimit) goto need_room;
  new (sp++) Value(consts[pc->a]);
  ++pc;
  goto* pc->handler;

Skip:  // LoadConst k; Drop
  pc += pc->a;
  goto* pc->handler;

StoreLocalSkip: {  // StoreLocal n; LoadConst k; Drop
  std::uint32_t slot = pc->a;
  if (sp == stack_ || slot >= lcount) goto StoreLocal;
  --sp;
  lp[slot] = std::move(*sp);
  pc += 3;
  goto* pc->handler;
}

JumpTo:
  pc = pc->jump;
  goto* pc->handler;

IncLocal: {  // LoadLocal n; LoadConst c; Add; StoreLocal n [; LoadConst k; Drop]
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  Value& v = lp[op.a];
  v.assign_float(v.as_float() + op.imm, v.taint());
  pc += op.b;
  goto* pc->handler;
}

CallConst: {  // LoadConst address; Call n
  const PreparedOp& op = *pc;
  std::size_t argc = op.a;
  std::uint64_t base = locals_len_;
  if (static_cast<std::size_t>(sp - stack_) < argc ||
      !enter_call(sp - argc, argc, CallFrame{index_of(pc, ops) + 2, base, kNoIndex, kNoIndex},
                  nullptr)) {
    goto LoadConst;
  }
  sp -= argc;
  lp = locals_ + base;
  lcount = argc;
  pc = op.jump;
  goto* pc->handler;
}

  // LoadUpvalue u; <arithmetic>, the other operand on the stack top
AddSU: {
  const std::uint32_t u = pc->a;
  if (sp == stack_ || u >= upvalue_count_ || !both_floats(sp[-1], upvalues_[u])) {
    goto LoadUpvalue;
  }
  sp[-1].assign_float(sp[-1].as_float() + upvalues_[u].as_float(), sp[-1].taint());
  pc += 2;
  goto* pc->handler;
}
SubtractSU: {
  const std::uint32_t u = pc->a;
  if (sp == stack_ || u >= upvalue_count_ || !both_floats(sp[-1], upvalues_[u])) {
    goto LoadUpvalue;
  }
  sp[-1].assign_float(sp[-1].as_float() - upvalues_[u].as_float(), 0);
  pc += 2;
  goto* pc->handler;
}
MultiplySU: {
  const std::uint32_t u = pc->a;
  if (sp == stack_ || u >= upvalue_count_ || !both_floats(sp[-1], upvalues_[u])) {
    goto LoadUpvalue;
  }
  sp[-1].assign_float(sp[-1].as_float() * upvalues_[u].as_float(), 0);
  pc += 2;
  goto* pc->handler;
}
DivideSU: {
  const std::uint32_t u = pc->a;
  if (sp == stack_ || u >= upvalue_count_ || !both_floats(sp[-1], upvalues_[u]) ||
      upvalues_[u].as_float() == 0.0) {
    goto LoadUpvalue;
  }
  sp[-1].assign_float(sp[-1].as_float() / upvalues_[u].as_float(), 0);
  pc += 2;
  goto* pc->handler;
}

  // <arithmetic>; Return: the result goes straight to the return.
AddReturn:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Add;
  sp[-2].assign_float(sp[-2].as_float() + sp[-1].as_float(), 0);  // Return clears the bit
  --sp;
  ++pc;
  goto Return;
SubtractReturn:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Subtract;
  sp[-2].assign_float(sp[-2].as_float() - sp[-1].as_float(), 0);
  --sp;
  ++pc;
  goto Return;
MultiplyReturn:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Multiply;
  sp[-2].assign_float(sp[-2].as_float() * sp[-1].as_float(), 0);
  --sp;
  ++pc;
  goto Return;
DivideReturn:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1]) || sp[-1].as_float() == 0.0) {
    goto Divide;
  }
  sp[-2].assign_float(sp[-2].as_float() / sp[-1].as_float(), 0);
  --sp;
  ++pc;
  goto Return;

PushLocals: {  // LoadLocal m; LoadLocal n
  if (slimit - sp < 2) goto LoadLocal;
  const PreparedOp& op = *pc;
  if (op.a < lcount) {
    new (sp) Value(lp[op.a]);
  } else {
    new (sp) Value();
  }
  if (op.b < lcount) {
    new (sp + 1) Value(lp[op.b]);
  } else {
    new (sp + 1) Value();
  }
  sp += 2;
  pc += 2;
  goto* pc->handler;
}

SetPropertyDrop: {  // SetProperty k; Drop: an assignment statement to a property
  if (caches_ && sp - stack_ >= 2 && sp[-2].is_object()) {
    if (GcObject* obj = heap_.get(sp[-2].as_object())) {
      if (Capsule* cap = std::get_if<Capsule>(&obj->data)) {
        const std::uint64_t site = index_of(pc, ops);
        const Caches::Property& e = caches_->properties[site % Caches::kEntries];
        if (e.site == site && e.layout.get() == cap->layout.get()) {
          Value& field = cap->fields[e.slot];
          field = std::move(sp[-1]);
          field.set_taint(0);
          sp -= 2;  // the moved-from value and the handle own nothing
          pc += 2;
          goto* pc->handler;
        }
      }
    }
  }
  goto SetProperty;
}

CallLocal: {  // LoadLocal n; Call k, a callee that is an address or a closure of k parameters
  const PreparedOp& op = *pc;
  std::size_t argc = op.b;
  if (op.a >= lcount || static_cast<std::size_t>(sp - stack_) < argc) goto LoadLocal;
  std::uint64_t target = 0;
  std::uint64_t closure = kNoIndex;
  Closure* c = nullptr;
  if (!callable_in_loop(lp[op.a], argc, target, closure, c)) goto LoadLocal;
  std::uint64_t base = locals_len_;
  if (!enter_call(sp - argc, argc, CallFrame{index_of(pc, ops) + 2, base, kNoIndex, closure}, c)) {
    goto LoadLocal;
  }
  sp -= argc;
  lp = locals_ + base;
  lcount = argc;
  pc = ops + (target < code_len ? target : code_len);
  goto* pc->handler;
}

ReturnLocal: {  // LoadLocal n; Return
  if (sp == slimit) goto need_room;
  std::uint32_t slot = pc->a;
  if (slot < lcount) {
    new (sp) Value(lp[slot]);
  } else {
    new (sp) Value();
  }
  ++sp;
  ++pc;
  goto Return;
}

SelfGet: {  // LoadSelf; GetProperty k
  if (sp == slimit) goto need_room;
  if (caches_ && lcount > 0 && lp[0].is_object()) {
    if (GcObject* obj = heap_.get(lp[0].as_object())) {
      if (Capsule* cap = std::get_if<Capsule>(&obj->data)) {
        const Caches::Property& e = caches_->properties[(index_of(pc, ops) + 1) % Caches::kEntries];
        if (e.site == index_of(pc, ops) + 1 && e.layout.get() == cap->layout.get()) {
          new (sp++) Value(cap->fields[e.slot]);
          pc += 2;
          goto* pc->handler;
        }
      }
    }
  }
  goto LoadSelf;
}
  // LoadLocal n; LoadConst c; <comparison>; JumpIfFalse t
EqualLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = float_equal(lp[op.a].as_float(), op.imm) ? pc + 4 : op.jump;
  goto* pc->handler;
}
NotEqualLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = !float_equal(lp[op.a].as_float(), op.imm) ? pc + 4 : op.jump;
  goto* pc->handler;
}
GreaterLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = lp[op.a].as_float() > op.imm ? pc + 4 : op.jump;
  goto* pc->handler;
}
LessLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = lp[op.a].as_float() < op.imm ? pc + 4 : op.jump;
  goto* pc->handler;
}
LessEqualLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = lp[op.a].as_float() <= op.imm ? pc + 4 : op.jump;
  goto* pc->handler;
}
GreaterEqualLC: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  pc = lp[op.a].as_float() >= op.imm ? pc + 4 : op.jump;
  goto* pc->handler;
}

  // LoadLocal m; LoadLocal n; <comparison>; JumpIfFalse t
EqualLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = float_equal(lp[op.a].as_float(), lp[op.b].as_float()) ? pc + 4 : op.jump;
  goto* pc->handler;
}
NotEqualLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = !float_equal(lp[op.a].as_float(), lp[op.b].as_float()) ? pc + 4 : op.jump;
  goto* pc->handler;
}
GreaterLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = lp[op.a].as_float() > lp[op.b].as_float() ? pc + 4 : op.jump;
  goto* pc->handler;
}
LessLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = lp[op.a].as_float() < lp[op.b].as_float() ? pc + 4 : op.jump;
  goto* pc->handler;
}
LessEqualLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = lp[op.a].as_float() <= lp[op.b].as_float() ? pc + 4 : op.jump;
  goto* pc->handler;
}
GreaterEqualLL: {
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  pc = lp[op.a].as_float() >= lp[op.b].as_float() ? pc + 4 : op.jump;
  goto* pc->handler;
}

  // <comparison>; JumpIfFalse t, both operands on the stack
EqualJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Equal;
  sp -= 2;
  pc = float_equal(sp[0].as_float(), sp[1].as_float()) ? pc + 2 : pc->jump;
  goto* pc->handler;
NotEqualJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto NotEqual;
  sp -= 2;
  pc = !float_equal(sp[0].as_float(), sp[1].as_float()) ? pc + 2 : pc->jump;
  goto* pc->handler;
GreaterJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Greater;
  sp -= 2;
  pc = sp[0].as_float() > sp[1].as_float() ? pc + 2 : pc->jump;
  goto* pc->handler;
LessJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto Less;
  sp -= 2;
  pc = sp[0].as_float() < sp[1].as_float() ? pc + 2 : pc->jump;
  goto* pc->handler;
LessEqualJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto LessEqual;
  sp -= 2;
  pc = sp[0].as_float() <= sp[1].as_float() ? pc + 2 : pc->jump;
  goto* pc->handler;
GreaterEqualJump:
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1])) goto GreaterEqual;
  sp -= 2;
  pc = sp[0].as_float() >= sp[1].as_float() ? pc + 2 : pc->jump;
  goto* pc->handler;

  // LoadLocal n; LoadConst c; <arithmetic>. The sum keeps the local's taint bit.
AddLC: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() + op.imm, lp[op.a].taint()));
  pc += 3;
  goto* pc->handler;
}
SubtractLC: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() - op.imm));
  pc += 3;
  goto* pc->handler;
}
MultiplyLC: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() * op.imm));
  pc += 3;
  goto* pc->handler;
}
DivideLC: {  // prepared only for a non-zero constant
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || !lp[op.a].is_float()) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() / op.imm));
  pc += 3;
  goto* pc->handler;
}

  // LoadLocal m; LoadLocal n; <arithmetic>
AddLL: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() + lp[op.b].as_float(),
                                 lp[op.a].taint() | lp[op.b].taint()));
  pc += 3;
  goto* pc->handler;
}
SubtractLL: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() - lp[op.b].as_float()));
  pc += 3;
  goto* pc->handler;
}
MultiplyLL: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b])) goto LoadLocal;
  new (sp++) Value(Value::number(lp[op.a].as_float() * lp[op.b].as_float()));
  pc += 3;
  goto* pc->handler;
}
DivideLL: {
  if (sp == slimit) goto need_room;
  const PreparedOp& op = *pc;
  if (op.a >= lcount || op.b >= lcount || !both_floats(lp[op.a], lp[op.b]) ||
      lp[op.b].as_float() == 0.0) {
    goto LoadLocal;
  }
  new (sp++) Value(Value::number(lp[op.a].as_float() / lp[op.b].as_float()));
  pc += 3;
  goto* pc->handler;
}

  // LoadConst c; <arithmetic>, the other operand on the stack top
AddSC:
  if (sp == stack_ || !sp[-1].is_float()) goto LoadConst;
  sp[-1].assign_float(sp[-1].as_float() + pc->imm, sp[-1].taint());
  pc += 2;
  goto* pc->handler;
SubtractSC:
  if (sp == stack_ || !sp[-1].is_float()) goto LoadConst;
  sp[-1].assign_float(sp[-1].as_float() - pc->imm, 0);
  pc += 2;
  goto* pc->handler;
MultiplySC:
  if (sp == stack_ || !sp[-1].is_float()) goto LoadConst;
  sp[-1].assign_float(sp[-1].as_float() * pc->imm, 0);
  pc += 2;
  goto* pc->handler;
DivideSC:  // prepared only for a non-zero constant
  if (sp == stack_ || !sp[-1].is_float()) goto LoadConst;
  sp[-1].assign_float(sp[-1].as_float() / pc->imm, 0);
  pc += 2;
  goto* pc->handler;

  // <arithmetic>; StoreLocal n [; LoadConst k; Drop]. StoreLocal keeps the sum's taint.
AddStore: {
  const PreparedOp& op = *pc;
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1]) || op.a >= lcount) goto Add;
  lp[op.a] = Value::number(sp[-2].as_float() + sp[-1].as_float(), sp[-2].taint() | sp[-1].taint());
  sp -= 2;
  pc += op.b;
  goto* pc->handler;
}
SubtractStore: {
  const PreparedOp& op = *pc;
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1]) || op.a >= lcount) goto Subtract;
  lp[op.a] = Value::number(sp[-2].as_float() - sp[-1].as_float());
  sp -= 2;
  pc += op.b;
  goto* pc->handler;
}
MultiplyStore: {
  const PreparedOp& op = *pc;
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1]) || op.a >= lcount) goto Multiply;
  lp[op.a] = Value::number(sp[-2].as_float() * sp[-1].as_float());
  sp -= 2;
  pc += op.b;
  goto* pc->handler;
}
DivideStore: {
  const PreparedOp& op = *pc;
  if (sp - stack_ < 2 || !both_floats(sp[-2], sp[-1]) || op.a >= lcount ||
      sp[-1].as_float() == 0.0) {
    goto Divide;
  }
  lp[op.a] = Value::number(sp[-2].as_float() / sp[-1].as_float());
  sp -= 2;
  pc += op.b;
  goto* pc->handler;
}

  // ----- limits (only runs with VM::DebugOptions limits reach this) ---------------------

Budget: {  // a loop's back edge or a call: charged, then run by its plain entry
  if (interrupted()) {
    error = kInterrupted;
    goto fail;
  }
  if (steps_left_ == 0) {
    error = kStepBudgetSpent;
    goto fail;
  }
  --steps_left_;
  if (output_ != nullptr && output_->size() > debug_.output_limit) {
    error = kOutputLimitExceeded;
    goto fail;
  }
  if (bytes_allocated_ > debug_.heap_limit) {
    // Over the limit counting garbage: only what survives a collection counts.
    ip_ = index_of(pc, ops);
    stack_len_ = static_cast<std::size_t>(sp - stack_);
    gc_collect();
    if (bytes_allocated_ > debug_.heap_limit) {
      error = kHeapLimitExceeded;
      goto fail;
    }
    goto reload;  // the collection may have moved what the loop holds
  }
  goto* kHandlers.plain[static_cast<std::size_t>(code[index_of(pc, ops)].op)];
}

  // ----- leaving the loop ---------------------------------------------------------------

outside:  // the instruction before ip runs outside the loop, with the state written back
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (Result<void> r = run_outside(code[index_of(pc, ops) - 1], index_of(pc, ops) - 1); !r.ok()) {
    if (!route_library_error(r.error())) return make_error(r.error());
  }
  goto reload;

need_room:  // the entry at ip wants to push: grow the stack and run it again
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (stack_len_ >= kMaxStackDepth) {
    return make_error("Operand stack overflow: more than " + std::to_string(kMaxStackDepth) +
                      " values");
  }
  grow_stack(1);
  goto reload;

binary_failed:  // both operands are consumed, then the error ends the run
  sp -= 2;
  sp[1].~Value();
  sp[0].~Value();
  goto fail;

underflow:  // a pop of more values than there are takes all of them
  while (sp != stack_) (--sp)->~Value();
  error = kStackUnderflow;
  goto fail;

fail:
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  return make_error(std::move(error));

route:  // a catchable error: to the innermost explore handler, or the run ends
  ip_ = index_of(pc, ops);
  stack_len_ = static_cast<std::size_t>(sp - stack_);
  if (unwind_to_handler(Value::string(error))) goto reload;
  return make_error(std::move(error));
}

// ---------------------------------------------------------------------------------------
// Helpers of the loop
// clang-format on

Result<void> VM::run_outside(const Instr& in, std::uint64_t site) {
  switch (in.op) {
    case Opcode::StoreLocal: {
      Result<Value> v = pop_tainted();
      if (!v.ok()) return std::move(v).take_error();
      bool taint = v->taint() != 0;
      return store_local_tainted(locals_base() + in.a, std::move(*v), taint);
    }
    case Opcode::Call: return op_call(in.a);
    case Opcode::MakeList: return op_make_list();
    case Opcode::ListGet: return op_list_get();
    case Opcode::GetProperty: return op_get_property(in, site);
    case Opcode::SetProperty: return op_set_property(in, site);
    case Opcode::MakeClosure: return op_make_closure(in);
    case Opcode::MakeCapsule: return op_make_capsule(in, site);
    case Opcode::CallMethod: return op_call_method(in, site, false);
    case Opcode::CallSuper: return op_call_method(in, site, true);
    case Opcode::MakeRef: return op_make_ref();
    case Opcode::RegisterClass: return register_class(in);
    case Opcode::MatchConst: return op_match_const(in);
    case Opcode::MatchType: return op_match_type(in);
    case Opcode::MatchBind: {
      Value top = stack_len_ == 0 ? Value() : stack_[stack_len_ - 1];
      bool taint = top.taint() != 0;
      return store_local_tainted(locals_base() + in.a, std::move(top), taint);
    }
    case Opcode::SpawnFn: return op_spawn(in);
    case Opcode::Send: return op_send();
    default: break;
  }
  return make_error(std::string("internal: ") + std::string(opcode_info(in.op).name) +
                    " has no out-of-loop form");
}

}  // namespace vantorel
