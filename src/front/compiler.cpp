// Code generation: one pass over the syntax tree, emitting into a stack of function
// contexts. The top-level context is the program's code; every function, method and
// closure body is compiled into a context of its own and appended to the code around it
// with append_chunk, which shifts its operands.
//
// Program layout: [prelude] top-level statements in order, then Halt. A system is a Jump
// over its ordinary function bodies followed by its launch bodies, which run inline; a
// capsule is a Jump over its method bodies followed by RegisterClass.
//
// Function addresses travel as Float constants. A reference to a function of the system
// being compiled whose code is not placed yet holds kUnresolvedAddress and is recorded;
// placing the function patches every such constant. Every function-address constant is
// also listed in the result, so that a later move of the whole program (the chamber
// merge) shifts exactly those.
//
// Choices worth knowing before changing anything here:
// - Imported modules run first. Their code (the prelude) sits at address 0 and each
//   module's final Halt becomes a jump to the next instruction, so their top-level code,
//   class registrations included, runs in merge order and falls into the program's.
// - Launch bodies run inline in the local area of the code around them; their locals get
//   slots no top-level variable uses (and the prelude's top-level slots are kept clear).
// - `orbit` loops and open explore bodies belong to the body being compiled: a `clip` in
//   a closure sees only the closure's own loops, and a `clip` pops the handlers of the
//   explore bodies it jumps out of.
// - A closure captures, by copy, the enclosing locals its body names (NameCollector).
//
// Recursion follows the syntax tree, whose depth the parser bounds (ast::kMaxSyntaxDepth),
// except along left-associative chains (a + b + c, a.m().n[0]): compile_expression walks
// their spine in a loop, so a chain of any length costs no native stack.
// Tests: tests/unit/compiler_test.cpp, tests/programs/compiler/.
#include "front/compiler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include "support/text.hpp"
#include "vm/gc.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

using namespace ast;

namespace {

Opcode binary_opcode(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return Opcode::Add;
    case BinaryOp::Subtract: return Opcode::Subtract;
    case BinaryOp::Multiply: return Opcode::Multiply;
    case BinaryOp::Divide: return Opcode::Divide;
    case BinaryOp::Equal: return Opcode::Equal;
    case BinaryOp::NotEqual: return Opcode::NotEqual;
    case BinaryOp::Less: return Opcode::Less;
    case BinaryOp::Greater: return Opcode::Greater;
    case BinaryOp::LessEqual: return Opcode::LessEqual;
    case BinaryOp::GreaterEqual: return Opcode::GreaterEqual;
  }
  return Opcode::Add;
}

using Status = Result<void>;

Error fail(std::string message) { return make_error(std::move(message)); }

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

constexpr const char* kClipOutsideLoop = "'clip' used outside of an orbit loop.";
// Neither can happen with a tree from the strict parse; they keep a mistake from emitting
// wrong code silently.
constexpr const char* kNotALeaf = "internal error: a chain link compiled as a whole";
constexpr const char* kUnparsed = "cannot compile a part of the program that did not parse";

enum class CallKind : std::uint8_t { Transmit, Direct, Service, Method, Indirect };
constexpr const char* kTooLarge =
    "program too large: more than 4294967295 instructions, constants or local slots";

// The names a closure body mentions directly (read, or assigned): the only enclosing
// locals it can ever see. Bodies of closures nested in it are not entered: they capture
// from this body's own locals, never from what this body captured.
class NameCollector {
 public:
  explicit NameCollector(std::unordered_set<std::string_view>& names) : names_(names) {}

  void block(const Block& b) {
    for (const Statement& s : b) statement(s);
  }

  void statement(const Statement& s) {
    std::visit([this](const auto& n) { on(n); }, s.node);
    drain();
  }
  // Expressions hold statements only in closure bodies, which are not entered, so a work
  // list covers a whole expression, chains of any length included.
  void expr(const Expr& e) {
    work_.push_back(&e);
    drain();
  }

 private:
  void drain() {
    while (!work_.empty()) {
      const Expr* next = work_.back();
      work_.pop_back();
      std::visit([this](const auto& n) { on(n); }, next->node);
    }
  }
  void exprs(const std::vector<Expr>& list) {
    for (const Expr& e : list) work_.push_back(&e);
  }
  void later(const ExprPtr& e) { work_.push_back(e.get()); }

  // Statements.
  void on(const Dock&) {}
  void on(const SystemDef&) {}
  void on(const CapsuleDef&) {}
  void on(const Chamber&) {}
  void on(const Clip&) {}
  void on(const ErrorNode&) {}
  void on(const Expression& s) { expr(s.expr); }
  void on(const If& s) {
    expr(s.condition);
    block(s.then_branch);
    if (s.else_branch) block(*s.else_branch);
  }
  void on(const Orbit& s) {
    expr(s.condition);
    block(s.body);
  }
  void on(const Jettison& s) {
    if (s.value) expr(*s.value);
  }
  void on(const Return& s) {
    if (s.value) expr(*s.value);
  }
  void on(const ExploreDivert& s) {
    block(s.explore_body);
    block(s.divert_body);
  }
  void on(const Match& s) {
    expr(s.subject);
    for (const MatchArm& arm : s.arms) block(arm.body);
  }
  void on(const Spawn& s) { exprs(s.arguments); }
  void on(const Send& s) {
    expr(s.target);
    expr(s.message);
  }

  // Expressions.
  void on(const Literal&) {}
  void on(const Number&) {}
  void on(const StringLiteral&) {}
  void on(const SelfRef&) {}
  void on(const Receive&) {}
  void on(const ClosureExpr&) {}
  void on(const Identifier& e) { names_.insert(e.name); }
  void on(const Assignment& e) {
    names_.insert(e.target);
    later(e.value);
  }
  void on(const Binary& e) {
    later(e.left);
    later(e.right);
  }
  void on(const FunctionCall& e) {
    later(e.target);
    exprs(e.arguments);
  }
  void on(const GetProperty& e) { later(e.object); }
  void on(const SetProperty& e) {
    later(e.object);
    later(e.value);
  }
  void on(const MakeRef& e) { later(e.operand); }
  void on(const ListInit& e) { exprs(e.elements); }
  void on(const ListAccess& e) {
    later(e.list);
    later(e.index);
  }
  void on(const New& e) {
    for (const auto& field : e.fields) work_.push_back(&field.second);
  }
  void on(const SuperCall& e) { exprs(e.arguments); }

  std::unordered_set<std::string_view>& names_;
  std::vector<const Expr*> work_;  // expressions still to visit (a set is filled: order is free)
};

// A Float constant that holds (or will hold) a function's code address.
struct FnRef {
  std::uint32_t constant;
  std::string name;  // empty once resolved
};

// One `orbit` being compiled: its pending `clip` jumps, and how many explore bodies were
// open when it began (a `clip` closes the ones opened inside the loop).
struct Loop {
  std::vector<std::size_t> clip_jumps;
  std::size_t explore_depth = 0;
};

struct FuncContext {
  Chunk chunk;
  // A name keeps its slot for the whole body; blocks open no scope.
  std::unordered_map<std::string, std::uint32_t> slot_of;
  std::uint32_t next_slot = 0;
  std::vector<std::string> upvalues;
  std::unordered_map<std::string, std::uint32_t> upvalue_of;
  // Loops and explore bodies belong to the body that contains them: a `clip` in a closure
  // never reaches a loop of the code around the closure.
  std::vector<Loop> loops;
  std::size_t explore_depth = 0;
  std::vector<FnRef> fn_refs;

  std::size_t len() const { return chunk.code.size(); }
};

struct CapsuleClassMeta {
  std::vector<std::string> field_names;
  std::vector<std::string> method_order;  // distinct names, first declaration first
  std::unordered_map<std::string, std::size_t> methods;
  std::unordered_map<std::string, std::size_t> method_params;
  std::optional<std::string> parent;
};

// The stack of contexts, copied deeply: a session compiler keeps a copy of its state
// before each entry, to go back to when the entry does not compile.
struct ContextStack : std::vector<std::unique_ptr<FuncContext>> {
  ContextStack() = default;
  ContextStack(ContextStack&&) noexcept = default;
  ContextStack& operator=(ContextStack&&) noexcept = default;
  ContextStack(const ContextStack& o) : std::vector<std::unique_ptr<FuncContext>>() {
    reserve(o.size());
    for (const auto& c : o) push_back(std::make_unique<FuncContext>(*c));
  }
  ContextStack& operator=(const ContextStack& o) {
    if (this != &o) *this = ContextStack(o);
    return *this;
  }
};

}  // namespace

struct Compiler::State {
  ContextStack contexts;
  std::unordered_set<std::string> system_modules;
  FunctionTable function_meta;  // name -> param_count
  FunctionTable function_addresses;
  std::unordered_map<std::string, CapsuleClassMeta> capsule_registry;
  // Whether the program declares a capsule called Map, which `Map {}` then constructs;
  // otherwise `Map {}` makes one of the library's maps.
  bool declares_map = false;

  // Functions of the system being compiled whose code is not placed yet, and the
  // top-level constants waiting for their addresses.
  std::unordered_set<std::string> unplaced;
  std::unordered_map<std::string, std::vector<std::uint32_t>> pending;
  bool too_large = false;

  // Source positions: the file being compiled (none: no line table), the start of the
  // statement or expression being compiled, and where the first error arose.
  SourceFileRef file;
  // The scope of the top-level code in its line table: 0, except in a session, where
  // every entry is a file of its own.
  std::uint32_t top_scope = 0;
  std::uint32_t pos = 0;
  std::optional<std::uint32_t> error_pos;

  State() { contexts.push_back(std::make_unique<FuncContext>()); }

  FuncContext& ctx() { return *contexts.back(); }
  FuncContext& top() { return *contexts.front(); }

  // ---- emitting ----

  std::uint32_t checked(std::size_t n) {
    if (n > kMaxChunkEntries) {
      too_large = true;
      return 0;
    }
    return static_cast<std::uint32_t>(n);
  }
  std::size_t emit(Opcode op, std::size_t a = 0, std::size_t b = 0, std::size_t c = 0,
                   std::size_t d = 0) {
    checked(ctx().len() + 1);
    // Scope 0 of every context's line table is the context's own function.
    const std::uint32_t scope = contexts.size() == 1 ? top_scope : 0;
    return ctx().chunk.emit(Instr{op, checked(a), checked(b), checked(c), checked(d)},
                            file ? SourcePos{pos, scope} : SourcePos{});
  }
  // Rewrites the address operand of the jump at `at` to the current end of the code.
  void patch_to_here(std::size_t at) { ctx().chunk.code[at].a = checked(ctx().len()); }
  std::size_t add_const(Value v) {
    checked(ctx().chunk.constants.size() + 1);
    return ctx().chunk.add_constant(v);
  }
  void load_const(Value v) { emit(Opcode::LoadConst, add_const(std::move(v))); }
  std::size_t add_string(std::string_view s) { return add_const(Value::string(s)); }

  // A Float constant holding the function's address, or the sentinel while the function
  // of the system being compiled is not placed yet.
  void load_function_address(const std::string& name) {
    auto known = function_addresses.find(name);
    bool pending_address = unplaced.count(name) != 0 || known == function_addresses.end();
    double address = pending_address ? kUnresolvedAddress : static_cast<double>(known->second);
    auto index = checked(add_const(Value::number(address)));
    ctx().fn_refs.push_back(FnRef{index, pending_address ? name : std::string()});
    emit(Opcode::LoadConst, index);
  }

  // Appends a finished body to the current context (see append_chunk), carrying its
  // function references along.
  Status merge_chunk(FuncContext&& body) {
    FuncContext& dst = ctx();
    auto const_base = static_cast<std::uint32_t>(dst.chunk.constants.size());
    if (!append_chunk(dst.chunk, std::move(body.chunk))) return fail(kTooLarge);
    bool into_top = contexts.size() == 1;
    for (FnRef& ref : body.fn_refs) {
      ref.constant += const_base;
      if (into_top && !ref.name.empty()) {
        pending[ref.name].push_back(ref.constant);
        ref.name.clear();
      }
      dst.fn_refs.push_back(std::move(ref));
    }
    return {};
  }

  // The function's code now starts at `address`: resolve every reference waiting for it.
  void place_function(const std::string& name, std::size_t address) {
    function_addresses[name] = address;
    unplaced.erase(name);
    auto it = pending.find(name);
    if (it == pending.end()) return;
    for (std::uint32_t index : it->second) {
      top().chunk.constants[index] = Value::number(static_cast<double>(address));
    }
    pending.erase(it);
  }

  // ---- locals ----

  std::uint32_t slot_for(const std::string& name) {
    FuncContext& c = ctx();
    auto it = c.slot_of.find(name);
    if (it != c.slot_of.end()) return it->second;
    std::uint32_t slot = c.next_slot;
    if (slot == UINT32_MAX) too_large = true;
    c.next_slot = slot + 1;
    c.slot_of.emplace(name, slot);
    return slot;
  }

  void push_context(std::string name, const std::vector<std::string>& parameters,
                    std::uint32_t first_free_slot, std::vector<std::string> upvalues = {}) {
    auto c = std::make_unique<FuncContext>();
    if (file) c->chunk.lines.scopes.push_back(SourceScope{file, std::move(name)});
    for (const std::string& p : parameters) {
      std::uint32_t slot = c->next_slot++;
      // A repeated parameter name reads the first of its slots.
      c->slot_of.emplace(p, slot);
    }
    c->next_slot = std::max(c->next_slot, first_free_slot);
    for (std::size_t i = 0; i < upvalues.size(); ++i) {
      c->upvalue_of.emplace(upvalues[i], static_cast<std::uint32_t>(i));
    }
    c->upvalues = std::move(upvalues);
    contexts.push_back(std::move(c));
  }
  FuncContext pop_context() {
    FuncContext c = std::move(*contexts.back());
    contexts.pop_back();
    return c;
  }

  // ---- statements ----

  Status compile_block(const Block& block) {
    for (const Statement& s : block) {
      if (Status st = compile_statement(s); !st) return st;
    }
    return {};
  }

  Status compile_statement(const Statement& statement) {
    const std::uint32_t outer = pos;
    pos = statement.span.start;
    Status st =
        std::visit([this](const auto& node) { return statement_node(node); }, statement.node);
    if (st && too_large) st = fail(kTooLarge);
    if (!st && !error_pos) error_pos = pos;
    pos = outer;
    return st;
  }

  // An expression statement whose value stays on the stack (a session shows it).
  Status compile_kept_value(const Statement& statement, const Expr& e) {
    pos = statement.span.start;
    Status st = compile_expression(e);
    if (st && too_large) st = fail(kTooLarge);
    if (!st && !error_pos) error_pos = pos;
    return st;
  }

  Status statement_node(const Dock& dock) {
    std::size_t dot = dock.path.rfind('.');
    system_modules.insert(dot == std::string::npos ? dock.path : dock.path.substr(dot + 1));
    return {};
  }
  Status statement_node(const SystemDef& system) { return compile_system(system); }
  Status statement_node(const CapsuleDef& capsule) { return compile_capsule(capsule); }
  Status statement_node(const Expression& e) {
    if (Status st = compile_expression(e.expr); !st) return st;
    emit(Opcode::Drop);
    return {};
  }
  Status statement_node(const If& s) {
    if (Status st = compile_expression(s.condition); !st) return st;
    std::size_t skip_then = emit(Opcode::JumpIfFalse);
    if (Status st = compile_block(s.then_branch); !st) return st;
    if (!s.else_branch) {
      patch_to_here(skip_then);
      return {};
    }
    std::size_t skip_else = emit(Opcode::Jump);
    patch_to_here(skip_then);
    if (Status st = compile_block(*s.else_branch); !st) return st;
    patch_to_here(skip_else);
    return {};
  }
  Status statement_node(const Orbit& s) {
    std::size_t start = ctx().len();
    if (Status st = compile_expression(s.condition); !st) return st;
    std::size_t exit = emit(Opcode::JumpIfFalse);
    ctx().loops.push_back(Loop{{}, ctx().explore_depth});
    if (Status st = compile_block(s.body); !st) return st;
    emit(Opcode::Jump, start);
    patch_to_here(exit);
    Loop loop = std::move(ctx().loops.back());
    ctx().loops.pop_back();
    for (std::size_t at : loop.clip_jumps) patch_to_here(at);
    return {};
  }
  Status statement_node(const Clip&) {
    if (ctx().loops.empty()) return fail(kClipOutsideLoop);
    // Leave the explore blocks opened inside the loop, or their handlers would outlive
    // them and catch a later error.
    for (std::size_t i = ctx().loops.back().explore_depth; i < ctx().explore_depth; ++i) {
      emit(Opcode::PopExplore);
    }
    std::size_t at = emit(Opcode::Jump);
    ctx().loops.back().clip_jumps.push_back(at);
    return {};
  }
  Status statement_node(const Jettison& s) {
    if (s.value) {
      if (Status st = compile_expression(*s.value); !st) return st;
    } else {
      load_const(Value::string(kProgramJettisoned));
    }
    emit(Opcode::JettisonWith);
    return {};
  }
  Status statement_node(const Return& s) {
    if (s.value) {
      if (Status st = compile_expression(*s.value); !st) return st;
    } else {
      load_const(Value::vacuum());
    }
    emit(Opcode::Return);
    return {};
  }
  Status statement_node(const ExploreDivert& s) {
    std::size_t push = emit(Opcode::PushExplore);
    ++ctx().explore_depth;
    Status body = compile_block(s.explore_body);
    --ctx().explore_depth;
    if (!body) return body;
    emit(Opcode::PopExplore);
    std::size_t skip_divert = emit(Opcode::Jump);
    patch_to_here(push);
    emit(Opcode::StoreLocal, slot_for(s.error_binding));
    load_const(Value::vacuum());
    emit(Opcode::Drop);
    if (Status st = compile_block(s.divert_body); !st) return st;
    patch_to_here(skip_divert);
    return {};
  }
  Status statement_node(const Match& s) {
    if (Status st = compile_expression(s.subject); !st) return st;
    std::vector<std::size_t> end_jumps;
    for (const MatchArm& arm : s.arms) {
      std::optional<std::size_t> next_arm;
      const Pattern::Node& p = arm.pattern.node;
      if (const auto* n = std::get_if<NumberLit>(&p)) {
        next_arm = emit_match_test(Opcode::MatchConst, Value::number(n->value));
      } else if (const auto* str = std::get_if<StringLit>(&p)) {
        next_arm = emit_match_test(Opcode::MatchConst, Value::string(str->value));
      } else if (std::holds_alternative<VacuumLit>(p)) {
        next_arm = emit_match_test(Opcode::MatchConst, Value::vacuum());
      } else if (const auto* type = std::get_if<TypeCheck>(&p)) {
        next_arm = emit_match_test(Opcode::MatchType, Value::string(type->class_name));
      } else if (const auto* bind = std::get_if<Binding>(&p)) {
        emit(Opcode::Dup);
        emit(Opcode::StoreLocal, slot_for(bind->name));
        emit(Opcode::Drop);
      } else {  // Wildcard
        emit(Opcode::Drop);
      }
      if (Status st = compile_block(arm.body); !st) return st;
      end_jumps.push_back(emit(Opcode::Jump));
      if (next_arm) patch_to_here(*next_arm);
    }
    emit(Opcode::Drop);
    for (std::size_t at : end_jumps) patch_to_here(at);
    return {};
  }
  // Dup; test; JumpIfFalse (returned, to be patched to the next arm); Drop.
  std::size_t emit_match_test(Opcode test, Value constant) {
    emit(Opcode::Dup);
    emit(test, add_const(std::move(constant)));
    std::size_t next_arm = emit(Opcode::JumpIfFalse);
    emit(Opcode::Drop);
    return next_arm;
  }
  Status statement_node(const Spawn& s) {
    if (Status st = expression_node(s); !st) return st;
    emit(Opcode::Drop);
    return {};
  }
  Status statement_node(const Send& s) {
    if (Status st = compile_expression(s.target); !st) return st;
    if (Status st = compile_expression(s.message); !st) return st;
    emit(Opcode::Send);
    emit(Opcode::Drop);
    return {};
  }
  Status statement_node(const Chamber&) { return {}; }
  Status statement_node(const ErrorNode&) { return fail(kUnparsed); }

  // ---- functions, systems, capsules ----

  // Compiles a body into a context of its own and returns it, ready to be merged. Its
  // slots count from 0 (parameters first), except that no local is given a slot below
  // `first_free_slot`.
  Result<FuncContext> compile_function(std::string name, const std::vector<std::string>& parameters,
                                       const Block& body, std::uint32_t first_free_slot = 0) {
    push_context(std::move(name), parameters, first_free_slot);
    Status st = compile_block(body);
    if (st) {
      load_const(Value::vacuum());
      emit(Opcode::Return);
    }
    FuncContext done = pop_context();
    if (!st) return std::move(st).take_error();
    return done;
  }

  static bool is_launch(const FunctionDef& f) { return f.is_launch || f.name == "launch"; }

  Status compile_system(const SystemDef& system) {
    for (const SystemBody& item : system.body) {
      if (const auto* f = std::get_if<FunctionDef>(&item.node)) {
        function_meta[f->name] = f->parameters.size();
        unplaced.insert(f->name);
      }
    }
    std::size_t skip_functions = emit(Opcode::Jump);
    for (const SystemBody& item : system.body) {
      const auto* f = std::get_if<FunctionDef>(&item.node);
      if (f && !is_launch(*f)) {
        if (Status st = place_system_function(*f, false); !st) return st;
      }
    }
    patch_to_here(skip_functions);
    for (const SystemBody& item : system.body) {
      const auto* f = std::get_if<FunctionDef>(&item.node);
      if (f && is_launch(*f)) {
        if (Status st = place_system_function(*f, true); !st) return st;
      }
    }
    return {};
  }

  Status place_system_function(const FunctionDef& f, bool runs_inline) {
    // Until this body is placed, references to its name (its own included) wait for it.
    unplaced.insert(f.name);
    // A launch body runs inline, without a frame, in the local area of the code around
    // it: its locals take slots that no variable there uses, and those slots stay
    // reserved, so neither side overwrites the other's variables.
    std::uint32_t first_free_slot = runs_inline ? ctx().next_slot : 0;
    Result<FuncContext> body = compile_function(f.name, f.parameters, f.body, first_free_slot);
    if (!body) return std::move(body).take_error();
    if (runs_inline) ctx().next_slot = std::max(ctx().next_slot, body->next_slot);
    std::size_t address = ctx().len();
    if (Status st = merge_chunk(std::move(body).value()); !st) return st;
    place_function(f.name, address);
    return {};
  }

  Status compile_capsule(const CapsuleDef& capsule) {
    CapsuleClassMeta meta;
    meta.field_names = capsule.fields;
    for (const CapsuleMethod& m : capsule.methods) meta.method_params[m.name] = m.parameters.size();
    meta.parent = capsule.parent;
    capsule_registry[capsule.name] = std::move(meta);

    std::size_t skip_methods = emit(Opcode::Jump);
    for (const CapsuleMethod& m : capsule.methods) {
      std::vector<std::string> parameters;
      parameters.reserve(m.parameters.size() + 1);
      parameters.emplace_back("self");
      parameters.insert(parameters.end(), m.parameters.begin(), m.parameters.end());
      Result<FuncContext> body = compile_function(capsule.name + "." + m.name, parameters, m.body);
      if (!body) return std::move(body).take_error();
      std::size_t address = ctx().len();
      CapsuleClassMeta& entry = capsule_registry[capsule.name];
      if (entry.methods.find(m.name) == entry.methods.end()) entry.method_order.push_back(m.name);
      entry.methods[m.name] = address;
      if (Status st = merge_chunk(std::move(body).value()); !st) return st;
    }
    patch_to_here(skip_methods);

    const CapsuleClassMeta& entry = capsule_registry[capsule.name];
    std::string fields;
    for (std::size_t i = 0; i < entry.field_names.size(); ++i) {
      if (i) fields += ',';
      fields += entry.field_names[i];
    }
    std::string table;
    for (const std::string& name : entry.method_order) {
      if (!table.empty()) table += ',';
      auto params = entry.method_params.find(name);
      table += name + ":" + std::to_string(entry.methods.at(name)) + ":" +
               std::to_string(params == entry.method_params.end() ? 0 : params->second);
    }
    std::size_t name_idx = add_string(capsule.name);
    std::size_t parent_idx =
        add_const(entry.parent ? Value::string(*entry.parent) : Value::vacuum());
    std::size_t fields_idx = add_string(fields);
    std::size_t table_idx = add_string(table);
    emit(Opcode::RegisterClass, name_idx, parent_idx, fields_idx, table_idx);
    return {};
  }

  // ---- expressions ----

  // A left-associative chain (a + b + c, a.m().n[0], f(1)(2)) is compiled without
  // recursion along it: going down the spine each link emits what precedes its chain
  // operand (only an indirect call has something: its arguments), the operand at the
  // bottom is compiled, and coming back up each link emits the rest. The code, its source
  // positions and the order of errors are those of a recursive walk.
  struct Link {
    const Expr* expr;
    CallKind call;  // for a FunctionCall
  };

  Status compile_expression(const Expr& e) {
    const std::uint32_t outer = pos;
    std::vector<Link> spine;
    const Expr* at = &e;
    Status st;
    for (;;) {
      pos = at->span.start;
      Link link{at, CallKind::Indirect};
      const Expr* first = link_operand(link);
      if (first == nullptr) break;
      if (st = link_enter(link); !st) break;
      spine.push_back(link);
      at = first;
    }
    if (st) st = std::visit([this](const auto& node) { return expression_node(node); }, at->node);
    while (st && !spine.empty()) {
      const Link link = spine.back();
      spine.pop_back();
      pos = link.expr->span.start;
      st = link_leave(link);
    }
    if (!st && !error_pos) error_pos = pos;
    pos = outer;
    return st;
  }

  // The chain operand of a link, compiled before the rest of it, or null when the node is
  // compiled whole (a call by name or of a service takes no operand from its target).
  const Expr* link_operand(Link& link) const {
    const Expr::Node& node = link.expr->node;
    if (const auto* n = std::get_if<Binary>(&node)) return n->left.get();
    if (const auto* n = std::get_if<GetProperty>(&node)) return n->object.get();
    if (const auto* n = std::get_if<ListAccess>(&node)) return n->list.get();
    if (const auto* n = std::get_if<FunctionCall>(&node)) {
      link.call = call_kind(*n);
      if (link.call == CallKind::Method) {
        return std::get<GetProperty>(n->target->node).object.get();
      }
      if (link.call == CallKind::Indirect) return n->target.get();
    }
    return nullptr;
  }

  Status link_enter(const Link& link) {
    if (link.call != CallKind::Indirect) return {};
    const auto* call = std::get_if<FunctionCall>(&link.expr->node);
    return call == nullptr ? Status{} : compile_arguments(call->arguments);
  }

  Status link_leave(const Link& link) {
    const Expr::Node& node = link.expr->node;
    if (const auto* n = std::get_if<Binary>(&node)) {
      if (Status st = compile_expression(*n->right); !st) return st;
      emit(binary_opcode(n->op));
    } else if (const auto* n = std::get_if<GetProperty>(&node)) {
      emit(Opcode::GetProperty, add_string(n->property));
    } else if (const auto* n = std::get_if<ListAccess>(&node)) {
      if (Status st = compile_expression(*n->index); !st) return st;
      emit(Opcode::ListGet);
    } else if (const auto* n = std::get_if<FunctionCall>(&node)) {
      if (link.call == CallKind::Method) {
        const auto& method = std::get<GetProperty>(n->target->node);
        if (Status st = compile_arguments(n->arguments); !st) return st;
        emit(Opcode::CallMethod, add_string(method.property), n->arguments.size());
      } else {  // an indirect call: closures and function values held in variables
        emit(Opcode::Call, n->arguments.size());
      }
    }
    return {};
  }
  Status compile_arguments(const std::vector<Expr>& arguments) {
    for (const Expr& a : arguments) {
      if (Status st = compile_expression(a); !st) return st;
    }
    return {};
  }

  Status expression_node(const Literal& e) {
    load_const(e.value.kind == LiteralValue::Kind::Boolean ? Value::boolean(e.value.boolean)
                                                           : Value::vacuum());
    return {};
  }
  Status expression_node(const Number& e) {
    load_const(Value::number(e.value));
    return {};
  }
  Status expression_node(const StringLiteral& e) {
    load_const(Value::string(e.value));
    return {};
  }
  Status expression_node(const Identifier& e) { return load_name(e.name); }

  Status load_name(const std::string& name) {
    FuncContext& c = ctx();
    if (auto it = c.slot_of.find(name); it != c.slot_of.end()) {
      emit(Opcode::LoadLocal, it->second);
    } else if (auto up = c.upvalue_of.find(name); up != c.upvalue_of.end()) {
      emit(Opcode::LoadUpvalue, up->second);
    } else if (system_modules.count(name)) {
      load_const(Value::vacuum());
    } else if (function_meta.count(name)) {
      load_function_address(name);
    } else {
      return fail("Undefined identifier: " + quoted(name));
    }
    return {};
  }

  Status expression_node(const Assignment& e) {
    if (Status st = compile_expression(*e.value); !st) return st;
    FuncContext& c = ctx();
    if (auto up = c.upvalue_of.find(e.target); up != c.upvalue_of.end()) {
      emit(Opcode::StoreUpvalue, up->second);
    } else {
      emit(Opcode::StoreLocal, slot_for(e.target));
    }
    load_const(Value::vacuum());
    return {};
  }
  // Chain links: compile_expression takes them apart and never visits them whole.
  Status expression_node(const Binary&) { return fail(kNotALeaf); }
  Status expression_node(const GetProperty&) { return fail(kNotALeaf); }
  Status expression_node(const ListAccess&) { return fail(kNotALeaf); }
  Status expression_node(const ErrorNode&) { return fail(kUnparsed); }
  Status expression_node(const SetProperty& e) {
    if (Status st = compile_expression(*e.object); !st) return st;
    if (Status st = compile_expression(*e.value); !st) return st;
    emit(Opcode::SetProperty, add_string(e.property));
    return {};
  }
  Status expression_node(const MakeRef& e) {
    if (Status st = compile_expression(*e.operand); !st) return st;
    emit(Opcode::MakeRef);
    return {};
  }
  Status expression_node(const ListInit& e) {
    if (Status st = compile_arguments(e.elements); !st) return st;
    load_const(Value::number(static_cast<double>(e.elements.size())));
    emit(Opcode::MakeList);
    return {};
  }
  Status expression_node(const SelfRef&) {
    emit(Opcode::LoadSelf);
    return {};
  }
  Status expression_node(const SuperCall& e) {
    emit(Opcode::LoadSelf);
    if (Status st = compile_arguments(e.arguments); !st) return st;
    emit(Opcode::CallSuper, add_string(e.method), e.arguments.size());
    return {};
  }
  // Leaves the new actor's pid on the stack.
  Status expression_node(const Spawn& s) {
    auto meta = function_meta.find(s.function);
    if (meta == function_meta.end()) return fail("spawn: unknown function " + quoted(s.function));
    if (meta->second != s.arguments.size()) {
      return fail("spawn: " + quoted(s.function) + " expects " + std::to_string(meta->second) +
                  " args, got " + std::to_string(s.arguments.size()));
    }
    if (Status st = compile_arguments(s.arguments); !st) return st;
    emit(Opcode::SpawnFn, add_string(s.function), s.arguments.size());
    return {};
  }
  Status expression_node(const Receive&) {
    emit(Opcode::Receive);
    return {};
  }

  Status expression_node(const New& e) {
    if (e.class_name == kMapClassName && !declares_map && e.fields.empty()) {
      emit(Opcode::MakeCapsule, add_string(std::string(kMapConstructorName)));
      return {};
    }
    // The field order RegisterClass builds at run time: root ancestor's fields first.
    // A class whose parent chain leads back to itself has no such order: every run of
    // its registration appends its parent's (growing) list again, so the count pushed
    // here could never match what MakeCapsule pops, and the capsule would take values
    // that belong to the code around it. Constructing one is refused.
    std::vector<const CapsuleClassMeta*> chain;
    std::unordered_set<std::string_view> met;
    const std::string* name = &e.class_name;
    while (name) {
      if (!met.insert(*name).second) {
        return fail("Capsule class " + quoted(e.class_name) +
                    " cannot be constructed: " + quoted(*name) + " is its own ancestor");
      }
      auto it = capsule_registry.find(*name);
      if (it == capsule_registry.end()) return fail("Unknown capsule class " + quoted(*name));
      chain.push_back(&it->second);
      name = it->second.parent ? &*it->second.parent : nullptr;
    }
    std::unordered_map<std::string_view, const Expr*> given;
    given.reserve(e.fields.size());
    for (const auto& [field, value] : e.fields) given.emplace(field, &value);
    for (auto cls = chain.rbegin(); cls != chain.rend(); ++cls) {
      for (const std::string& field : (*cls)->field_names) {
        auto it = given.find(field);
        if (it == given.end()) {
          load_const(Value::vacuum());
        } else if (Status st = compile_expression(*it->second); !st) {
          return st;
        }
      }
    }
    emit(Opcode::MakeCapsule, add_string(e.class_name));
    return {};
  }

  Status expression_node(const ClosureExpr& e) {
    // Captured by copy: the enclosing body's locals as they stand here, in slot order —
    // those the body mentions. Capturing every local in scope would make each closure as
    // large as the body around it, so code size (and the time to make a closure) would
    // grow with the square of the program; a local the body never names is never read
    // through the closure, so leaving it out changes nothing the closure can do.
    std::unordered_set<std::string_view> mentioned;
    NameCollector(mentioned).block(e.body);
    std::vector<std::pair<std::uint32_t, std::string>> captured;
    for (std::string_view name : mentioned) {
      auto it = ctx().slot_of.find(std::string(name));
      if (it != ctx().slot_of.end()) captured.emplace_back(it->second, it->first);
    }
    std::sort(captured.begin(), captured.end());
    std::vector<std::string> names;
    names.reserve(captured.size());
    for (const auto& local : captured) names.push_back(local.second);

    push_context("<closure>", e.parameters, 0, std::move(names));
    Status st = compile_block(e.body);
    if (st) {
      load_const(Value::vacuum());
      emit(Opcode::Return);
    }
    FuncContext body = pop_context();
    if (!st) return st;

    for (const auto& local : captured) emit(Opcode::LoadLocal, local.first);
    std::size_t skip_body = emit(Opcode::Jump);
    std::size_t body_start = ctx().len();
    if (Status m = merge_chunk(std::move(body)); !m) return m;
    patch_to_here(skip_body);
    emit(Opcode::MakeClosure, body_start, e.parameters.size(), captured.size());
    return {};
  }

  // ---- calls ----

  // How a call is lowered, by the form of its target, first match: transmit, a function
  // known by name, a service of fs/net/time/proc, a method, and anything else called as a
  // value.
  CallKind call_kind(const FunctionCall& call) const {
    const Expr::Node& target = call.target->node;
    if (const auto* id = std::get_if<Identifier>(&target)) {
      if (id->name == service_name(SysCall::Transmit)) return CallKind::Transmit;
      if (function_meta.count(id->name) != 0) return CallKind::Direct;
    } else if (const auto* prop = std::get_if<GetProperty>(&target)) {
      const auto* module = std::get_if<Identifier>(&prop->object->node);
      if (module && is_service_module(module->name) && find_service(module->name, prop->property)) {
        return CallKind::Service;
      }
      return CallKind::Method;
    }
    return CallKind::Indirect;
  }

  // The calls compiled whole; methods and indirect calls are chain links (link_leave).
  Status expression_node(const FunctionCall& call) {
    switch (call_kind(call)) {
      case CallKind::Transmit:
        if (Status st = compile_arguments(call.arguments); !st) return st;
        emit(Opcode::SystemInvoke, static_cast<std::size_t>(SysCall::Transmit));
        return {};
      case CallKind::Direct: {
        const std::string& name = std::get<Identifier>(call.target->node).name;
        std::size_t declared = function_meta.at(name);
        if (declared != call.arguments.size()) {
          return fail("Arg count mismatch for " + quoted(name) + ": expected " +
                      std::to_string(declared) + ", got " + std::to_string(call.arguments.size()));
        }
        if (Status st = compile_arguments(call.arguments); !st) return st;
        load_function_address(name);
        emit(Opcode::Call, call.arguments.size());
        return {};
      }
      case CallKind::Service: {
        const auto& prop = std::get<GetProperty>(call.target->node);
        const auto& module = std::get<Identifier>(prop.object->node);
        return compile_service_call(*find_service(module.name, prop.property), call.arguments);
      }
      case CallKind::Method:
      case CallKind::Indirect: break;
    }
    return fail(kNotALeaf);
  }

  // The arg_count of proc.thread and proc.pool_submit. The service takes that many values
  // off the stack, so a count above the arguments the call pushed would take the caller's
  // own values. A literal count must match the arguments. Any other count is checked as
  // the call runs, before the service sees it: the count is divided by 1 inside an explore
  // block (a count that is no number fails there, and is left to the service, which names
  // the wrong kind), then compared; a count too large jettisons with the service's text,
  // which an explore catches like any service error.
  static std::string arguments_text(std::size_t given) {
    return std::to_string(given) + (given == 1 ? " argument given" : " arguments given");
  }
  Status push_arg_count(const std::string& service, const Expr& count, std::size_t given) {
    if (const auto* literal = std::get_if<Number>(&count.node)) {
      if (std::trunc(literal->value) != static_cast<double>(given)) {
        return fail(service + ": arg_count " + float_display_text(literal->value) +
                    " does not match the " + arguments_text(given));
      }
      return compile_expression(count);
    }
    if (Status st = compile_expression(count); !st) return st;
    std::size_t guard = emit(Opcode::PushExplore);
    emit(Opcode::Dup);
    load_const(Value::number(1));
    emit(Opcode::Divide);
    load_const(Value::number(static_cast<double>(given) + 1));
    emit(Opcode::GreaterEqual);
    emit(Opcode::PopExplore);
    std::size_t fits = emit(Opcode::JumpIfFalse);
    load_const(Value::string(service + ": arg_count exceeds the " + arguments_text(given)));
    emit(Opcode::JettisonWith);
    patch_to_here(guard);
    emit(Opcode::Drop);  // the division's error
    patch_to_here(fits);
    return {};
  }

  // Pushes the arguments in the order the service takes them, then SystemInvoke.
  Status compile_service_call(SysCall selector, const std::vector<Expr>& args) {
    auto push = [&](std::size_t from, std::size_t to) -> Status {
      for (std::size_t i = from; i < to; ++i) {
        if (Status st = compile_expression(args[i]); !st) return st;
      }
      return {};
    };
    const ServiceInfo& service = service_info(selector);
    // The arguments before any trailing `args`, as the shape errors name them.
    std::size_t fixed = 0;
    std::string fixed_names;
    for (const ServiceArg& arg : service.args) {
      if (arg.kind == ArgKind::None || arg.kind == ArgKind::Rest) break;
      if (fixed > 0) fixed_names += ", ";
      fixed_names += arg.name;
      ++fixed;
    }
    const std::string name(service.source_name);
    Status st;
    switch (service.lowering) {
      case Lowering::SourceOrder: st = push(0, args.size()); break;
      case Lowering::ExactArity:
        if (args.size() != fixed) return fail(name + ": expects (" + fixed_names + ")");
        st = push(0, args.size());
        break;
      case Lowering::ThreadCall:  // a1..an, arg_count, fn_name
        if (args.size() < fixed) return fail(name + ": needs at least (" + fixed_names + ")");
        if (st = push(2, args.size()); st) st = push_arg_count(name, args[1], args.size() - 2);
        if (st) st = push(0, 1);
        break;
      case Lowering::PoolSubmit:  // a1..an, arg_count, pool, fn_name
        if (args.size() < fixed) return fail(name + ": needs at least (" + fixed_names + ")");
        if (st = push(3, args.size()); st) st = push_arg_count(name, args[2], args.size() - 3);
        if (st) st = push(0, 1);
        if (st) st = push(1, 2);
        break;
    }
    if (!st) return st;
    emit(Opcode::SystemInvoke, static_cast<std::size_t>(selector));
    return {};
  }
};

// ---- Compiler ----

Compiler::Compiler() : state_(std::make_unique<State>()) {}
Compiler::Compiler(Compiler&&) noexcept = default;
Compiler& Compiler::operator=(Compiler&&) noexcept = default;
Compiler::~Compiler() = default;

Compiler Compiler::with_source(SourceFileRef file) && {
  State& s = *state_;
  s.file = std::move(file);
  LineTable& lines = s.top().chunk.lines;
  lines.scopes.clear();
  if (s.file) lines.scopes.push_back(SourceScope{s.file, "<main>"});
  return std::move(*this);
}

Compiler Compiler::with_prelude(MergedChamber prelude) && {
  if (prelude.is_empty()) return std::move(*this);
  State& s = *state_;
  for (const auto& [name, address] : prelude.function_addresses) {
    s.function_addresses[name] = address;
    s.system_modules.insert(name);
  }
  for (const auto& [name, arity] : prelude.function_arities) s.function_meta[name] = arity;

  // Each module ends with the Halt of its own compilation. The modules' top-level code
  // runs before the program's, in merge order, as an import would: every module's Halt
  // becomes a jump to the next instruction, so the run falls through into the next
  // module and finally into the program. Their classes are registered on the way (and by
  // the class pre-pass, which follows these jumps), and their systems' launch code runs.
  Chunk& code = prelude.chunk;
  std::uint32_t prelude_slots = 0;
  for (std::size_t i = 0; i < code.code.size(); ++i) {
    Instr& instr = code.code[i];
    if (instr.op == Opcode::Halt) instr = Instr{Opcode::Jump, static_cast<std::uint32_t>(i + 1)};
    // The modules' top-level code shares the program's top-level local area: keep the
    // program's variables clear of every slot the prelude names. Function bodies count
    // their slots from their own frame, so this over-reserves a little, harmlessly.
    if (instr.op == Opcode::LoadLocal || instr.op == Opcode::StoreLocal ||
        instr.op == Opcode::MatchBind) {
      prelude_slots = std::max(prelude_slots, instr.a == UINT32_MAX ? instr.a : instr.a + 1);
    }
  }
  // The compiler is fresh, so the prelude lands at address 0 and nothing in it moves.
  FuncContext& top = s.top();
  auto const_base = static_cast<std::uint32_t>(top.chunk.constants.size());
  if (!append_chunk(top.chunk, std::move(code), prelude.function_address_constants)) {
    s.too_large = true;
    return std::move(*this);
  }
  for (std::uint32_t index : prelude.function_address_constants) {
    top.fn_refs.push_back(FnRef{index + const_base, {}});
  }
  top.next_slot = std::max(top.next_slot, prelude_slots);
  return std::move(*this);
}

Result<CompiledProgram> Compiler::compile(const Program& program, std::uint32_t* error_offset) && {
  State& s = *state_;
  if (s.too_large) return fail(kTooLarge);
  for (const Statement& statement : program.statements) {
    const auto* capsule = std::get_if<CapsuleDef>(&statement.node);
    if (capsule != nullptr && capsule->name == kMapClassName) s.declares_map = true;
  }
  for (const Statement& statement : program.statements) {
    if (Status st = s.compile_statement(statement); !st) {
      if (error_offset) *error_offset = s.error_pos.value_or(statement.span.start);
      return std::move(st).take_error();
    }
  }
  s.emit(Opcode::Halt);
  if (s.too_large) return fail(kTooLarge);

  CompiledProgram out;
  FuncContext& top = s.top();
  out.function_address_constants.reserve(top.fn_refs.size());
  for (const FnRef& ref : top.fn_refs) out.function_address_constants.push_back(ref.constant);
  std::sort(out.function_address_constants.begin(), out.function_address_constants.end());
  out.chunk = std::move(top.chunk);
  out.function_addresses = std::move(s.function_addresses);
  out.function_arities = std::move(s.function_meta);
  return out;
}

// A session compiles each entry into the same top-level context, behind the Halt that
// ended the entry before. Everything it defined stays where it is: top-level variables
// keep their slots, functions and methods their addresses, so an entry's code runs on the
// VM state the earlier entries left, and nothing earlier is compiled or run again.
Result<CompiledEntry> Compiler::compile_entry(const Program& program, SourceFileRef file,
                                              std::uint32_t* error_offset) & {
  // What to go back to when the entry fails: a copy of the state without its code, and
  // the size of the code. The code itself is kept and cut back, never replaced: the
  // VMs' copies of it borrow its string constants (Chunk::borrowing).
  Chunk master = std::move(state_->top().chunk);
  auto saved = std::make_unique<State>(*state_);
  state_->top().chunk = std::move(master);
  const Chunk& code = state_->top().chunk;
  const std::size_t code_len = code.code.size();
  const std::size_t constant_count = code.constants.size();
  const std::size_t scope_count = code.lines.scopes.size();
  auto give_up = [&](Error error) {
    Chunk kept = std::move(state_->top().chunk);
    kept.truncate(code_len, constant_count, scope_count);
    state_ = std::move(saved);
    state_->top().chunk = std::move(kept);
    return error;
  };
  State& s = *state_;
  if (s.too_large) return fail(kTooLarge);
  s.file = std::move(file);
  s.pos = 0;
  s.error_pos.reset();
  if (s.file) {
    LineTable& lines = s.top().chunk.lines;
    // Code compiled before without a line table has no positions: pad them.
    lines.positions.resize(s.top().len());
    lines.scopes.push_back(SourceScope{s.file, "<repl>"});
    s.top_scope = static_cast<std::uint32_t>(lines.scopes.size() - 1);
  }
  for (const Statement& statement : program.statements) {
    const auto* capsule = std::get_if<CapsuleDef>(&statement.node);
    if (capsule != nullptr && capsule->name == kMapClassName) s.declares_map = true;
  }
  // The value of a final expression stays on the stack, unless it is an assignment
  // (whose value is always Vacuum).
  const Expr* kept = nullptr;
  if (!program.statements.empty()) {
    if (const auto* e = std::get_if<Expression>(&program.statements.back().node)) {
      if (!std::holds_alternative<Assignment>(e->expr.node) &&
          !std::holds_alternative<SetProperty>(e->expr.node)) {
        kept = &e->expr;
      }
    }
  }
  CompiledEntry out;
  out.start = s.top().len();
  for (std::size_t i = 0; i < program.statements.size(); ++i) {
    const Statement& statement = program.statements[i];
    Status st = i + 1 == program.statements.size() && kept != nullptr
                    ? s.compile_kept_value(statement, *kept)
                    : s.compile_statement(statement);
    if (!st) {
      if (error_offset) *error_offset = s.error_pos.value_or(statement.span.start);
      return give_up(std::move(st).take_error());
    }
  }
  s.emit(Opcode::Halt);
  if (s.too_large) return give_up(fail(kTooLarge));
  out.chunk = std::make_shared<const Chunk>(Chunk::borrowing(s.top().chunk));
  out.function_addresses = s.function_addresses;
  out.function_arities = s.function_meta;
  out.leaves_value = kept != nullptr;
  return out;
}

std::vector<DefinedName> Compiler::defined_names() const {
  const State& s = *state_;
  std::vector<DefinedName> out;
  for (const auto& [name, slot] : s.contexts.front()->slot_of) {
    out.push_back(DefinedName{name, DefinedName::Kind::Variable});
  }
  for (const auto& [name, arity] : s.function_meta) {
    out.push_back(DefinedName{name, DefinedName::Kind::Function});
  }
  for (const auto& [name, meta] : s.capsule_registry) {
    out.push_back(DefinedName{name, DefinedName::Kind::Capsule});
  }
  for (const std::string& name : s.system_modules) {
    if (s.function_meta.count(name) == 0)
      out.push_back(DefinedName{name, DefinedName::Kind::Module});
  }
  std::sort(out.begin(), out.end(), [](const DefinedName& a, const DefinedName& b) {
    return a.name != b.name ? a.name < b.name : a.kind < b.kind;
  });
  return out;
}

}  // namespace vantorel
