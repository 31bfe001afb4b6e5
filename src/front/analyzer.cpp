// The permit analyzer. Grants accumulate in source order and are never revoked: a system's
// permits are all granted before any of its functions is checked, and they cover
// everything checked after them (later systems, top-level statements), never what came
// before. Covered by tests/unit/analyzer_test.cpp and tests/programs/permits/.
#include "front/analyzer.hpp"

#include <utility>
#include <variant>

#include "support/overloaded.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel {

namespace {

Result<void> ok() { return {}; }

}  // namespace

void SecurityContext::grant(const std::string& capability, std::string resource) {
  granted_capabilities_[capability].push_back(std::move(resource));
}

bool SecurityContext::is_authorized(std::string_view capability, std::string_view path) const {
  auto it = granted_capabilities_.find(std::string(capability));
  if (it == granted_capabilities_.end()) return false;
  for (const std::string& prefix : it->second) {
    if (path.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

std::vector<std::string> SecurityContext::resources(std::string_view capability) const {
  auto it = granted_capabilities_.find(std::string(capability));
  return it == granted_capabilities_.end() ? std::vector<std::string>() : it->second;
}

std::optional<std::string_view> required_capability(std::string_view module,
                                                    std::string_view method) {
  // A permit may name any dotted path, but one that no service asks for grants nothing.
  std::optional<SysCall> service = find_service(module, method);
  if (!service || service_info(*service).capability.empty()) return std::nullopt;
  return service_info(*service).capability;
}

Result<void> SemanticAnalyzer::analyze(const Program& program) {
  return visit_block(program.statements);
}

Result<void> SemanticAnalyzer::visit_block(const ast::Block& block) {
  for (const Statement& statement : block) {
    if (auto r = visit_statement(statement); !r) return r;
  }
  return ok();
}

Result<void> SemanticAnalyzer::visit_system(const std::string& /*name*/,
                                            const std::vector<SystemBody>& body) {
  for (const SystemBody& item : body) {
    if (const auto* permit = std::get_if<ast::Permit>(&item.node)) {
      context_.grant(permit->capability, permit->resource);
    }
  }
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
            return s.else_branch ? visit_block(*s.else_branch) : ok();
          },
          [&](const ast::Orbit& s) {
            if (auto r = visit_expression(s.condition); !r) return r;
            return visit_block(s.body);
          },
          [&](const ast::CapsuleDef& s) {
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
      },
      statement.node);
}

// A call module.method(...) whose module is written as a bare name is a service call,
// whatever a variable of that name may hold at run time: the compiler lowers it by the
// name alone. Only a string literal as first argument is checked here.
Result<void> SemanticAnalyzer::check_service_call(const ast::FunctionCall& call) {
  const auto* property = std::get_if<ast::GetProperty>(&call.target->node);
  if (property == nullptr) return ok();
  const auto* module = std::get_if<ast::Identifier>(&property->object->node);
  if (module == nullptr) return ok();
  auto capability = required_capability(module->name, property->property);
  if (!capability || call.arguments.empty()) return ok();
  const auto* resource = std::get_if<ast::StringLiteral>(&call.arguments.front().node);
  if (resource == nullptr) return ok();
  if (context_.is_authorized(*capability, resource->value)) {
    literal_calls_.push_back({std::string(*capability), resource->value});
    return ok();
  }
  return make_error("Security Breach: No permit for '" + resource->value + "' (requires " +
                    std::string(*capability) + ").");
}

Result<void> SemanticAnalyzer::visit_expression(const Expr& expression) {
  auto all = [&](const std::vector<Expr>& list) -> Result<void> {
    for (const Expr& e : list) {
      if (auto r = visit_expression(e); !r) return r;
    }
    return ok();
  };
  return std::visit(Overloaded{
                        [&](const ast::FunctionCall& e) {
                          if (auto r = check_service_call(e); !r) {
                            error_offset_ = expression.span.start;
                            return r;
                          }
                          if (auto r = all(e.arguments); !r) return r;
                          return visit_expression(*e.target);
                        },
                        [&](const ast::Assignment& e) { return visit_expression(*e.value); },
                        [&](const ast::Binary& e) {
                          if (auto r = visit_expression(*e.left); !r) return r;
                          return visit_expression(*e.right);
                        },
                        [&](const ast::GetProperty& e) { return visit_expression(*e.object); },
                        [&](const ast::SetProperty& e) {
                          if (auto r = visit_expression(*e.object); !r) return r;
                          return visit_expression(*e.value);
                        },
                        [&](const ast::MakeRef& e) { return visit_expression(*e.operand); },
                        [&](const ast::ListInit& e) { return all(e.elements); },
                        [&](const ast::ListAccess& e) {
                          if (auto r = visit_expression(*e.list); !r) return r;
                          return visit_expression(*e.index);
                        },
                        [&](const ast::New& e) {
                          for (const auto& field : e.fields) {
                            if (auto r = visit_expression(field.second); !r) return r;
                          }
                          return ok();
                        },
                        [&](const ast::ClosureExpr& e) { return visit_block(e.body); },
                        [&](const ast::SuperCall& e) { return all(e.arguments); },
                        [&](const ast::Literal&) { return ok(); },
                        [&](const ast::Number&) { return ok(); },
                        [&](const ast::StringLiteral&) { return ok(); },
                        [&](const ast::Identifier&) { return ok(); },
                        [&](const ast::SelfRef&) { return ok(); },
                        [&](const ast::Receive&) { return ok(); },
                        [&](const ast::Spawn& e) { return all(e.arguments); },
                    },
                    expression.node);
}

}  // namespace vantorel
