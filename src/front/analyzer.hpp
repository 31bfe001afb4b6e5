// The permit analyzer: before a program is compiled, refuses it when a file, network or
// time service call names, as a string literal, a resource that no earlier `permit` of the
// required capability covers. A static check of literals only; the protection engine
// examines every call again at run time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "front/ast.hpp"
#include "support/result.hpp"

namespace vantorel {

// Capability name to the resource prefixes granted for it, in grant order. Only grows.
class SecurityContext {
 public:
  SecurityContext() = default;

  void grant(const std::string& capability, std::string resource);

  // True when some resource granted for `capability` is a prefix of `path`: a plain,
  // case-sensitive comparison from the start, with no path normalisation.
  bool is_authorized(std::string_view capability, std::string_view path) const;

  // The resources granted for `capability`, in grant order (none: empty).
  std::vector<std::string> resources(std::string_view capability) const;

 private:
  std::unordered_map<std::string, std::vector<std::string>> granted_capabilities_;
};

// The capability a call module.method needs, or nothing when it needs none.
std::optional<std::string_view> required_capability(std::string_view module,
                                                    std::string_view method);

class SemanticAnalyzer {
 public:
  SemanticAnalyzer() = default;

  // Walks the program in source order; the first refusal is the error.
  Result<void> analyze(const Program& program);

  const SecurityContext& context() const { return context_; }

  // Every service call with a literal first argument that the walk checked and allowed:
  // the capability and the literal, in source order.
  struct LiteralCall {
    std::string capability;
    std::string resource;
  };
  const std::vector<LiteralCall>& literal_calls() const { return literal_calls_; }

  // After a refusal: the start of the refused service call in the source text.
  std::uint32_t error_offset() const { return error_offset_; }

 private:
  // The walk recurses along statements and closure bodies, whose depth the parser bounds
  // (ast::kMaxSyntaxDepth); expressions are walked with a work list.
  Result<void> visit_statement(const Statement& statement);
  Result<void> visit_block(const ast::Block& block);
  Result<void> visit_expression(const Expr& expression);
  Result<void> visit_system(const std::string& name, const std::vector<SystemBody>& body);
  Result<void> check_service_call(const ast::FunctionCall& call);

  SecurityContext context_;
  std::vector<LiteralCall> literal_calls_;
  std::uint32_t error_offset_ = 0;
};

}  // namespace vantorel
