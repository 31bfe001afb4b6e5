// The permit analyzer. Grants accumulate in source order and are never revoked: a system's
// permits are all granted before any of its functions is checked, and they cover
// everything checked after them (later systems, top-level statements), never what came
// before. Covered by tests/unit/analyzer_test.cpp and tests/programs/permits/.
#include "front/analyzer.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "support/overloaded.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

namespace {

// An empty Result<void> is success; every visitor lambda returns this type, so std::visit sees one
// common return type across all alternatives.
Result<void> ok() { return {}; }

}  // namespace

// Appends without checking for duplicates. The same prefix granted twice is kept twice, and
// operator[] creates the capability's list on its first grant.
void SecurityContext::grant(const std::string& capability, std::string resource) {
  granted_capabilities_[capability].push_back(std::move(resource));
}

// Scans the granted prefixes in grant order and stops at the first match. substr clamps when a
// prefix is longer than the path, so the comparison then fails. For example, "/data/" authorizes
// "/data/a.txt" but not "/dat", and "/data" also matches "/database".
bool SecurityContext::is_authorized(std::string_view capability, std::string_view path) const {
  // The map is keyed by std::string, so the view is copied into a key for the lookup.
  auto it = granted_capabilities_.find(std::string(capability));
  if (it == granted_capabilities_.end()) return false;
  for (const std::string& prefix : it->second) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// Returns a copy of the stored list, so later grants do not change a vector already handed out.
std::vector<std::string> SecurityContext::resources(std::string_view capability) const {
  auto it = granted_capabilities_.find(std::string(capability));
  return it == granted_capabilities_.end() ? std::vector<std::string>() : it->second;
}

std::optional<std::string_view> required_capability(std::string_view module,
                                                    std::string_view method) {
  // A permit may name any dotted path, but one that no service asks for grants nothing.
  std::optional<SysCall> service = find_service(module, method);
  // A service that exists but has an empty capability needs no permit, and is treated the same as
  // an unknown module.method.
  if (!service || service_info(*service).capability.empty()) return std::nullopt;
  return service_info(*service).capability;
}

// Grants and recorded literal calls are members and are not cleared here. Analyzing a second
// program with the same analyzer starts from the first one's permits.
Result<void> SemanticAnalyzer::analyze(const Program& program) {
  return visit_block(program.statements);
}

Result<void> SemanticAnalyzer::visit_block(const ast::Block& block) {
  for (const Statement& statement : block) {
    // The first failing statement ends the block, and its error is passed up unchanged.
    if (auto r = visit_statement(statement); !r) return r;
  }
  return ok();
}

Result<void> SemanticAnalyzer::visit_system(const std::string& /*name*/,
                                            const std::vector<SystemBody>& body) {
  // First pass: every permit in the system is granted before any function is looked at. A permit
  // written below a function in the same system therefore still covers that function.
  for (const SystemBody& item : body) {
    if (const auto* permit = std::get_if<ast::Permit>(&item.node)) {
      context_.grant(permit->capability, permit->resource);
    }
  }
  // Second pass: function bodies are checked in order. Grants from the first pass stay in force
  // even when a function here is refused.
  for (const SystemBody& item : body) {
    if (const auto* function = std::get_if<ast::FunctionDef>(&item.node)) {
      if (auto r = visit_block(function->body); !r) return r;
    }
  }
  return ok();
}

Result<void> SemanticAnalyzer::visit_statement(const Statement& statement) {
  return std::visit(
      Overloaded{
          [&](const ast::SystemDef& s) { return visit_system(s.name, s.body); },
          [&](const ast::Expression& s) { return visit_expression(s.expr); },
          [&](const ast::If& s) {
            if (auto r = visit_expression(s.condition); !r) return r;
            if (auto r = visit_block(s.then_branch); !r) return r;
            // The ternary works because both arms are Result<void>. An if with no else checks only
            // the condition and the then branch.
            return s.else_branch ? visit_block(*s.else_branch) : ok();
          },
          [&](const ast::Orbit& s) {
            if (auto r = visit_expression(s.condition); !r) return r;
            return visit_block(s.body);
          },
          [&](const ast::CapsuleDef& s) {
            // Capsule methods carry no permits of their own. They are checked against whatever has
            // been granted so far.
            for (const CapsuleMethod& method : s.methods) {
              if (auto r = visit_block(method.body); !r) return r;
            }
            return ok();
          },
          [&](const ast::Jettison& s) { return s.value ? visit_expression(*s.value) : ok(); },
          [&](const ast::Return& s) { return s.value ? visit_expression(*s.value) : ok(); },
          [&](const ast::ExploreDivert& s) {
            if (auto r = visit_block(s.explore_body); !r) return r;
            return visit_block(s.divert_body);
          },
          [&](const ast::Match& s) {
            if (auto r = visit_expression(s.subject); !r) return r;
            for (const MatchArm& arm : s.arms) {
              if (auto r = visit_block(arm.body); !r) return r;
            }
            return ok();
          },
          [&](const ast::Spawn& s) {
            for (const Expr& argument : s.arguments) {
              if (auto r = visit_expression(argument); !r) return r;
            }
            return ok();
          },
          [&](const ast::Send& s) {
            if (auto r = visit_expression(s.target); !r) return r;
            return visit_expression(s.message);
          },
          [&](const ast::Dock&) { return ok(); },
          [&](const ast::Clip&) { return ok(); },
          [&](const ast::Chamber&) { return ok(); },
          [&](const ast::ErrorNode&) { return ok(); },
      },
      statement.node);
}

// A call module.method(...) whose module is written as a bare name is a service call,
// whatever a variable of that name may hold at run time: the compiler lowers it by the
// name alone. Only a string literal as first argument is checked here.
Result<void> SemanticAnalyzer::check_service_call(const ast::FunctionCall& call) {
  // Only calls of the form x.m(...) are candidates. A call through a plain name or any other
  // target passes.
  const auto* property = std::get_if<ast::GetProperty>(&call.target->node);
  if (property == nullptr) return ok();
  // The object must be a bare identifier. A call such as a.b.m("x") has a property access as its
  // object and passes unchecked here.
  const auto* module = std::get_if<ast::Identifier>(&property->object->node);
  if (module == nullptr) return ok();
  auto capability = required_capability(module->name, property->property);
  if (!capability || call.arguments.empty()) return ok();
  // A non-literal first argument, such as a variable or a concatenation, is not judged statically
  // and passes.
  const auto* resource = std::get_if<ast::StringLiteral>(&call.arguments.front().node);
  if (resource == nullptr) return ok();
  if (context_.is_authorized(*capability, resource->value)) {
    // Recorded only on success, in the order the walk reaches calls, which is source order.
    literal_calls_.push_back({std::string(*capability), resource->value});
    return ok();
  }
  return make_error("Security Breach: No permit for '" + resource->value + "' (requires " +
                    std::string(*capability) + ").");
}

// Depth first and in source order, as a recursive walk would go (a call is checked before
// its arguments, its arguments before its target), but with a work list of its own: a
// chain of a million links costs memory, not native stack. Only a closure's body recurses,
// and that is nesting the parser bounds.
Result<void> SemanticAnalyzer::visit_expression(const Expr& expression) {
  // The vector holds pointers into the tree, not into itself, so the reference taken at the top of
  // each iteration stays valid after pop_back and later pushes.
  std::vector<const Expr*> work{&expression};
  auto push_all = [&](const std::vector<Expr>& list) {
    // Pushed in reverse so that the first element is popped first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) work.push_back(&*it);
  };
  while (!work.empty()) {
    const Expr& e = *work.back();
    work.pop_back();
    Result<void> r =
        std::visit(Overloaded{
                       [&](const ast::FunctionCall& n) {
                         if (auto checked = check_service_call(n); !checked) {
                           // Records where the refused call starts. This is set only on refusal
                           // and is left unchanged otherwise.
                           error_offset_ = e.span.start;
                           return checked;
                         }
                         // The target is pushed beneath the arguments, so all arguments are
                         // checked before the target.
                         work.push_back(n.target.get());
                         push_all(n.arguments);
                         return ok();
                       },
                       [&](const ast::Assignment& n) {
                         work.push_back(n.value.get());
                         return ok();
                       },
                       [&](const ast::Binary& n) {
                         work.push_back(n.right.get());
                         // Left is pushed last so it pops first, giving left-then-right order.
                         work.push_back(n.left.get());
                         return ok();
                       },
                       [&](const ast::GetProperty& n) {
                         work.push_back(n.object.get());
                         return ok();
                       },
                       [&](const ast::SetProperty& n) {
                         work.push_back(n.value.get());
                         work.push_back(n.object.get());
                         return ok();
                       },
                       [&](const ast::MakeRef& n) {
                         work.push_back(n.operand.get());
                         return ok();
                       },
                       [&](const ast::ListInit& n) {
                         push_all(n.elements);
                         return ok();
                       },
                       [&](const ast::ListAccess& n) {
                         work.push_back(n.index.get());
                         work.push_back(n.list.get());
                         return ok();
                       },
                       [&](const ast::New& n) {
                         // Fields are pushed in reverse so they pop in declaration order.
                         for (auto it = n.fields.rbegin(); it != n.fields.rend(); ++it) {
                           work.push_back(&it->second);
                         }
                         return ok();
                       },
                       [&](const ast::ClosureExpr& n) { return visit_block(n.body); },
                       [&](const ast::SuperCall& n) {
                         push_all(n.arguments);
                         return ok();
                       },
                       [&](const ast::Spawn& n) {
                         push_all(n.arguments);
                         return ok();
                       },
                       [&](const ast::Literal&) { return ok(); },
                       [&](const ast::Number&) { return ok(); },
                       [&](const ast::StringLiteral&) { return ok(); },
                       [&](const ast::Identifier&) { return ok(); },
                       [&](const ast::SelfRef&) { return ok(); },
                       [&](const ast::Receive&) { return ok(); },
                       [&](const ast::ErrorNode&) { return ok(); },
                   },
                   e.node);
    // The first refusal abandons whatever is still on the work list.
    if (!r) return r;
  }
  return ok();
}

}  // namespace vantorel
