// The syntax tree's behaviour of its own: destruction that takes long chains apart in a
// loop, and a compact S-expression dump that tests use to state the expected shape of a
// parse in one line. Recursion here is bounded by the parser's depth limit, like every
// other walk of the tree; chain links are followed in loops.
#include "front/ast.hpp"

#include <charconv>
#include <type_traits>

#include "support/overloaded.hpp"

namespace vantorel::ast {

// The switch names every operator. The trailing "?" is only reached for a value outside the
// enumerators.
const char* binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return "+";
    case BinaryOp::Subtract: return "-";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
    case BinaryOp::Equal: return "==";
    case BinaryOp::NotEqual: return "!=";
    case BinaryOp::Less: return "<";
    case BinaryOp::Greater: return ">";
    case BinaryOp::LessEqual: return "<=";
    case BinaryOp::GreaterEqual: return ">=";
  }
  return "?";
}

// The const_cast is only so the shared lookup can be reused; the slot is only read here. The
// result is null both for non-chain kinds and for a chain link whose operand has been moved out.
const Expr* chain_child(const Expr& e) {
  ExprPtr* slot = chain_slot(const_cast<Expr&>(e));
  return slot == nullptr ? nullptr : slot->get();
}

// The chain operand is the child that grows in left-nested forms such as a.b(1)[2] + 3: the left
// of a binary, a call's target, a property's object, or an access's list. Every other child counts
// as nesting, not chain.
ExprPtr* chain_slot(Expr& e) {
  if (auto* n = std::get_if<Binary>(&e.node)) return &n->left;
  if (auto* n = std::get_if<FunctionCall>(&e.node)) return &n->target;
  if (auto* n = std::get_if<GetProperty>(&e.node)) return &n->object;
  if (auto* n = std::get_if<ListAccess>(&e.node)) return &n->list;
  return nullptr;
}

namespace {

// Unlinks the chain below `e` and frees it link by link: each link is destroyed with its
// own chain operand already taken, so its destructor only recurses into real nesting.
void free_chain(Expr& e) {
  ExprPtr* slot = chain_slot(e);
  // Nothing to do for non-chain kinds or an operand already moved out. This early return is what
  // the destructors of detached links hit, so they do not descend the chain.
  if (slot == nullptr || !*slot) return;
  // Takes the first link out of this node, which leaves this node's slot empty.
  ExprPtr next = std::move(*slot);
  while (next) {
    ExprPtr* below = chain_slot(*next);
    // The link's own chain operand is detached before reset. Destroying the link then frees only
    // its non-chain children, such as a binary's right or a call's arguments, by recursion bounded
    // by nesting depth.
    ExprPtr after = below == nullptr ? nullptr : std::move(*below);
    next.reset();
    next = std::move(after);
  }
}

}  // namespace

// Runs before the member variant is destroyed, so the variant's destruction finds the chain slot
// already empty.
Expr::~Expr() { free_chain(*this); }

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // `other` may hang below this node (e = std::move(*child)): take it out first, then
    // free what this node held through a temporary, whose destructor unlinks the chain.
    Node incoming = std::move(other.node);
    // The old content goes into a temporary whose destructor, at the closing brace, frees it
    // through free_chain. `other` therefore stays alive until after its span is read below.
    Expr replaced;
    replaced.node = std::move(node);
    node = std::move(incoming);
    span = other.span;
  }
  return *this;
}

namespace {

class Dumper {
 public:
  // Moves the text out; the dumper is left with an unspecified string and is not meant to be
  // reused.
  std::string take() { return std::move(out_); }

  void raw(const char* s) { out_ += s; }

  void number(double v) {
    char buf[64];
    // std::to_chars without a format gives the shortest text that reads back to the same double,
    // so 3.0 prints as "3" and 0.5 as "0.5".
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void quoted(const std::string& s) {
    // The text is written between double quotes exactly as it stands.
    out_ += '"';
    out_ += s;
    out_ += '"';
  }

  // For ["a", "b"] this writes "(a b)"; an empty list writes "()".
  void names(const std::vector<std::string>& list) {
    out_ += '(';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ' ';
      out_ += list[i];
    }
    out_ += ')';
  }

  // Each element is preceded by one space, so callers write their head with no trailing space, as
  // in "(list" then " 1 2" then ")".
  void exprs(const std::vector<Expr>& list) {
    for (const Expr& e : list) {
      out_ += ' ';
      expr(e);
    }
  }

  void block(const Block& list) {
    for (const Statement& s : list) {
      out_ += ' ';
      statement(s);
    }
  }

  // A chain is printed by writing each link's head going down the spine, then the link's
  // remaining children coming back up, so a long chain costs no recursion.
  void expr(const Expr& e) {
    std::vector<const Expr*> spine;
    const Expr* at = &e;
    // The descent stops at a node with no chain child. That node is either a leaf kind or a chain
    // link whose operand is gone, and single prints the latter as unlinked.
    for (const Expr* below = chain_child(*at); below != nullptr; below = chain_child(*at)) {
      spine.push_back(at);
      chain_head(*at);
      at = below;
    }
    single(*at);
    // Tails are written innermost first, closing the parentheses in the reverse of the order the
    // heads opened them.
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) chain_tail(**it);
  }

  // Only ever called on chain kinds, so the final branch stands for a list access.
  void chain_head(const Expr& e) {
    if (const auto* n = std::get_if<Binary>(&e.node)) {
      out_ += '(';
      out_ += binary_op_text(n->op);
      out_ += ' ';
    } else if (std::holds_alternative<FunctionCall>(e.node)) {
      out_ += "(call ";
    } else if (std::holds_alternative<GetProperty>(e.node)) {
      out_ += "(. ";
    } else {
      out_ += "(index ";
    }
  }

  void chain_tail(const Expr& e) {
    if (const auto* n = std::get_if<Binary>(&e.node)) {
      out_ += ' ';
      // The right operand is nesting, not chain, so it is printed by a recursive call to expr.
      expr(*n->right);
    } else if (const auto* call = std::get_if<FunctionCall>(&e.node)) {
      exprs(call->arguments);
    } else if (const auto* property = std::get_if<GetProperty>(&e.node)) {
      out_ += ' ' + property->property;
    } else if (const auto* index = std::get_if<ListAccess>(&e.node)) {
      out_ += ' ';
      expr(*index->index);
    }
    out_ += ')';
  }

  // For a binary + whose left was moved out and whose right is 2, this prints "(+ ? 2)".
  void unlinked(const Expr& e) {
    chain_head(e);
    out_ += '?';
    chain_tail(e);
  }

  void single(const Expr& e) {
    std::visit(Overloaded{
                   [&](const Literal& n) {
                     // A literal is either Vacuum or a boolean; the boolean field is read only in
                     // the non-Vacuum case.
                     if (n.value.kind == LiteralValue::Kind::Vacuum) {
                       out_ += "Vacuum";
                     } else {
                       out_ += n.value.boolean ? "true" : "false";
                     }
                   },
                   [&](const Number& n) { number(n.value); },
                   [&](const StringLiteral& n) { quoted(n.value); },
                   [&](const Identifier& n) { out_ += n.name; },
                   [&](const Assignment& n) {
                     // For x = 1 this prints "(= x 1)"; the target is a plain name, not an
                     // expression.
                     out_ += "(= " + n.target + ' ';
                     expr(*n.value);
                     out_ += ')';
                   },
                   // A link whose chain operand is gone (moved out) shows a "?" for it.
                   [&](const Binary&) { unlinked(e); },
                   [&](const FunctionCall&) { unlinked(e); },
                   [&](const GetProperty&) { unlinked(e); },
                   [&](const SetProperty& n) {
                     out_ += "(set ";
                     expr(*n.object);
                     out_ += ' ' + n.property + ' ';
                     expr(*n.value);
                     out_ += ')';
                   },
                   [&](const MakeRef& n) {
                     out_ += "(ref ";
                     expr(*n.operand);
                     out_ += ')';
                   },
                   [&](const ListInit& n) {
                     out_ += "(list";
                     exprs(n.elements);
                     out_ += ')';
                   },
                   [&](const ListAccess&) { unlinked(e); },
                   [&](const New& n) {
                     // Each field prints as "(name value)" after the class name, in stored order.
                     out_ += "(new " + n.class_name;
                     for (const auto& [name, value] : n.fields) {
                       out_ += " (" + name + ' ';
                       expr(value);
                       out_ += ')';
                     }
                     out_ += ')';
                   },
                   [&](const SelfRef&) { out_ += "self"; },
                   [&](const ClosureExpr& n) {
                     out_ += "(fn ";
                     names(n.parameters);
                     block(n.body);
                     out_ += ')';
                   },
                   [&](const SuperCall& n) {
                     out_ += "(super " + n.method;
                     exprs(n.arguments);
                     out_ += ')';
                   },
                   [&](const Receive&) { out_ += "receive"; },
                   [&](const Spawn& n) {
                     out_ += "(spawn " + n.function;
                     exprs(n.arguments);
                     out_ += ')';
                   },
                   [&](const ErrorNode&) { out_ += "(error)"; },
               },
               e.node);
  }

  // Wildcards print as "_" and Vacuum as "Vacuum". Type checks print as "(is C)" and bindings as
  // "(bind n)", while number and string patterns print like their expression forms.
  void pattern(const Pattern& p) {
    std::visit(Overloaded{
                   [&](const Wildcard&) { out_ += '_'; },
                   [&](const NumberLit& n) { number(n.value); },
                   [&](const StringLit& n) { quoted(n.value); },
                   [&](const VacuumLit&) { out_ += "Vacuum"; },
                   [&](const TypeCheck& n) { out_ += "(is " + n.class_name + ')'; },
                   [&](const Binding& n) { out_ += "(bind " + n.name + ')'; },
               },
               p.node);
  }

  void system_item(const SystemBody& item) {
    std::visit(Overloaded{
                   [&](const FunctionDef& n) {
                     // The launch function prints neither a name nor a parameter list, only
                     // "(launch" and its body.
                     if (n.is_launch) {
                       out_ += "(launch";
                     } else {
                       out_ += "(def " + n.name + ' ';
                       names(n.parameters);
                     }
                     block(n.body);
                     out_ += ')';
                   },
                   [&](const Permit& n) {
                     out_ += "(permit " + n.capability + ' ';
                     quoted(n.resource);
                     out_ += ')';
                   },
                   [&](const ErrorNode&) { out_ += "(error)"; },
               },
               item.node);
  }

  // Prints "(return)" with no value, or "(return 5)" with one; jettison uses the same shape.
  void optional_value(const char* head, const std::optional<Expr>& value) {
    out_ += '(';
    out_ += head;
    if (value) {
      out_ += ' ';
      expr(*value);
    }
    out_ += ')';
  }

  void statement(const Statement& s) {
    std::visit(Overloaded{
                   [&](const Dock& n) { out_ += "(dock " + n.path + ')'; },
                   [&](const SystemDef& n) {
                     out_ += "(system " + n.name;
                     for (const SystemBody& item : n.body) {
                       out_ += ' ';
                       system_item(item);
                     }
                     out_ += ')';
                   },
                   [&](const Expression& n) { expr(n.expr); },
                   [&](const If& n) {
                     out_ += "(if ";
                     expr(n.condition);
                     out_ += " (then";
                     block(n.then_branch);
                     out_ += ')';
                     if (n.else_branch) {
                       out_ += " (else";
                       block(*n.else_branch);
                       out_ += ')';
                     }
                     out_ += ')';
                   },
                   [&](const Orbit& n) {
                     out_ += "(orbit ";
                     expr(n.condition);
                     block(n.body);
                     out_ += ')';
                   },
                   [&](const CapsuleDef& n) {
                     out_ += "(capsule " + n.name;
                     // The parent name appears after "extends" only when one is given. "(fields"
                     // is always written, even with no fields.
                     if (n.parent) out_ += " extends " + *n.parent;
                     out_ += " (fields";
                     for (const std::string& f : n.fields) out_ += ' ' + f;
                     out_ += ')';
                     for (const CapsuleMethod& m : n.methods) {
                       out_ += " (method " + m.name + ' ';
                       names(m.parameters);
                       block(m.body);
                       out_ += ')';
                     }
                     out_ += ')';
                   },
                   [&](const Jettison& n) { optional_value("jettison", n.value); },
                   [&](const Return& n) { optional_value("return", n.value); },
                   [&](const ExploreDivert& n) {
                     // Prints as "(explore (body ...) name (divert ...))", with the error
                     // binding's name between the two blocks.
                     out_ += "(explore (";
                     out_ += "body";
                     block(n.explore_body);
                     out_ += ") " + n.error_binding + " (divert";
                     block(n.divert_body);
                     out_ += "))";
                   },
                   [&](const Match& n) {
                     out_ += "(match ";
                     expr(n.subject);
                     for (const MatchArm& arm : n.arms) {
                       out_ += " (arm ";
                       pattern(arm.pattern);
                       block(arm.body);
                       out_ += ')';
                     }
                     out_ += ')';
                   },
                   [&](const Spawn& n) {
                     out_ += "(spawn " + n.function;
                     exprs(n.arguments);
                     out_ += ')';
                   },
                   [&](const Send& n) {
                     // The message is printed before the target, in the form "(send m to t)".
                     out_ += "(send ";
                     expr(n.message);
                     out_ += " to ";
                     expr(n.target);
                     out_ += ')';
                   },
                   [&](const Clip&) { out_ += "clip"; },
                   [&](const Chamber& n) { out_ += "(chamber " + n.path + ')'; },
                   [&](const ErrorNode&) { out_ += "(error)"; },
               },
               s.node);
  }

 private:
  std::string out_;
};

}  // namespace

// Top-level statements are joined by single spaces with no trailing space; an empty program gives
// an empty string.
std::string debug_dump(const Program& program) {
  Dumper d;
  for (std::size_t i = 0; i < program.statements.size(); ++i) {
    if (i) d.raw(" ");
    d.statement(program.statements[i]);
  }
  return d.take();
}

// This overload and the next dump a single expression or statement in the same form as they take
// inside a program dump.
std::string debug_dump(const Expr& expr) {
  Dumper d;
  d.expr(expr);
  return d.take();
}

std::string debug_dump(const Statement& statement) {
  Dumper d;
  d.statement(statement);
  return d.take();
}

}  // namespace vantorel::ast
