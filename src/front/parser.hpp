// The parser: a recursive-descent parser that turns the token array of one source text
// into a Program, or stops at the first syntax error with its message. It never
// recovers and never reports a second error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "support/result.hpp"

namespace vantorel {

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  // Call once; the tokens are consumed by it.
  Result<Program> parse();

  // After a failed parse: the byte offset the error points at. A missing token is placed
  // just after the last token read (the end of the line where it is missing), anything
  // else at the offending token itself (the end of the text when there is none).
  std::uint32_t error_offset() const { return error_offset_; }

  // Message for input nested deeper than ast::kMaxSyntaxDepth.
  static std::string nesting_too_deep_message();

 private:
  // Levels of tree under and including a node (a leaf has height 1). Every rule reports
  // the height of what it built, so a node is refused the moment it would make the tree
  // deeper than the limit, before any deeper partial tree can exist.
  using Height = std::uint32_t;

  class Nesting;

  // ---- primitives ----
  bool is_at_end() const { return current_ >= tokens_.size(); }
  const Token* peek() const { return is_at_end() ? nullptr : &tokens_[current_]; }
  const Token& previous() const { return tokens_[current_ - 1]; }
  void advance();
  bool check(TokenKind kind) const;
  bool match_token(TokenKind kind);
  bool consume(TokenKind kind, const char* message);
  bool consume_identifier(std::string& name, const char* message);
  bool consume_name_after_dot(std::string& name);
  bool consume_path(std::string& path);
  bool check_function_start() const;
  bool fail(std::string message);
  bool fail_after_previous(std::string message);
  std::uint32_t previous_end() const { return current_ == 0 ? 0 : tokens_[current_ - 1].span.end; }
  std::uint32_t next_start() const { return is_at_end() ? previous_end() : peek()->span.start; }
  bool fits(Height height);
  std::string take_text();  // the text of the token just consumed, moved out of it

  // ---- declarations and statements ----
  bool declaration(Statement& out, Height& height);
  bool parse_chamber(Statement& out);
  bool parse_system(Statement& out, Height& height);
  bool parse_system_body(SystemBody& out, Height& height);
  bool parse_capsule_def(Statement& out, Height& height);
  bool parse_statement(Statement& out, Height& height);
  bool parse_exit(TokenKind keyword, Statement& out, Height& height);
  bool parse_if(Statement& out, Height& height);
  bool parse_orbit(Statement& out, Height& height);
  bool parse_explore(Statement& out, Height& height);
  bool parse_match(Statement& out, Height& height);
  bool parse_spawn(Statement& out, Height& height);
  // `f(args)` after `spawn`.
  bool parse_spawn_call(ast::Spawn& node, Height& height);
  [[gnu::noinline]] bool parse_spawn_expression(Expr& out, Height& height);
  bool parse_send(Statement& out, Height& height);
  bool parse_expression_statement(Statement& out, Height& height);
  bool block(ast::Block& out, Height& height);
  bool parameter_list(std::vector<std::string>& out);
  bool argument_list(std::vector<Expr>& out, Height& height);

  // ---- expressions and patterns ----
  bool expression(Expr& out, Height& height);
  bool assignment(Expr& out, Height& height);
  bool finish_assignment(Expr& target, Height& height);
  bool binary(Expr& out, Height& height);
  bool unary(Expr& out, Height& height);
  bool finish_ref(Expr& out, Height& height);
  bool call(Expr& out, Height& height);
  bool finish_call(Expr& callee, Height& height);
  bool finish_property(Expr& object, Height& height);
  bool finish_index(Expr& list, Height& height);
  bool primary(Expr& out, Height& height);
  bool parse_atom(Expr& out);
  bool parse_name(Expr& out, Height& height);
  bool parse_super_call(Expr& out, Height& height);
  bool parse_closure(Expr& out, Height& height);
  bool parse_list(Expr& out, Height& height);
  bool parse_capsule_constructor(std::string class_name, Expr& out, Height& height);
  bool parse_pattern(Pattern& out);

  std::vector<Token> tokens_;
  std::size_t current_ = 0;
  std::size_t nesting_ = 0;  // rules open on the native stack that guard their recursion
  std::string error_;
  std::uint32_t error_offset_ = 0;
};

}  // namespace vantorel
