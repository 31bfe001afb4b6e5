// The parser: a recursive-descent parser that turns the token array of one source text
// into a Program, or stops at the first syntax error with its message. For tools there is
// a tolerant parse (parse_tolerant) that goes on after an error, at the next statement or
// member, and returns a tree with error nodes and every error; the strict parse, which
// `launch` and `compile` use, never recovers and never reports a second error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "support/result.hpp"

namespace vantorel {

// One error of a tolerant parse: the message the strict parse gives for it and the text
// it points at (empty at the point where something is missing).
struct SyntaxError {
  std::string message;
  SourceSpan span;
};

// What a tool gets from a text however broken it is. Statements, declarations and system
// members that could not be read are ast::ErrorNode spanning the skipped text; a block,
// system or capsule cut off by the end of the text keeps what it had.
struct TolerantParse {
  Program program;
  std::vector<Token> tokens;         // every token, positions set
  std::vector<SourceSpan> comments;  // every `//` comment, in order
  // Lexical errors first (their bytes are skipped), then syntax errors in source order;
  // at most kMaxTolerantErrors of each.
  std::vector<SyntaxError> lex_errors;
  std::vector<SyntaxError> errors;
};

// Enough for any editor to show; a text of a million stray brackets would otherwise give
// a million diagnostics.
inline constexpr std::size_t kMaxTolerantErrors = 200;

// Lexes and parses with recovery. Work is linear in the text: every recovery consumes at
// least one token. Tests: tests/unit/tolerant_parse_test.cpp, tests/fuzz/tolerant_fuzz.cpp.
TolerantParse parse_tolerant(std::string_view source);

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens);

  // Call once; the tokens are consumed by it.
  Result<Program> parse();

  // Instead of parse(): goes on after errors (see parse_tolerant). `source` is the text
  // the tokens came from; line breaks in it guide where a statement may start again.
  Program parse_recovering(std::string_view source, std::vector<SyntaxError>& errors);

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
  void release_tokens();
  // Tolerant mode only: record the error just failed with, then skip to where a
  // statement (or a system or capsule member) may start again.
  void record_error();
  // Where a statement or member began: its first token, and how many braces were open.
  struct Resume {
    std::size_t token;
    std::int64_t open_braces;
  };
  Resume resume_point() const { return Resume{current_, open_braces_}; }
  void synchronize(Resume from, bool members);
  bool starts_line(std::size_t index) const;
  // A closing brace missing at the end of the text: an error, except that in tolerant
  // mode the construct is kept as if it were closed.
  bool close_at_end(const char* message);
  std::string take_text();  // the text of the token just consumed, moved out of it

  // ---- declarations and statements ----
  bool declaration(Statement& out, Height& height);
  bool parse_chamber(Statement& out);
  bool parse_system(Statement& out, Height& height);
  bool parse_system_body(SystemBody& out, Height& height);
  bool parse_capsule_def(Statement& out, Height& height);
  bool parse_capsule_member(ast::CapsuleDef& capsule, Height& inner);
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
  bool finish_property(Expr& object);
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
  std::size_t nesting_ = 0;       // rules open on the native stack that guard their recursion
  std::int64_t open_braces_ = 0;  // `{` consumed minus `}` consumed
  std::string error_;
  std::uint32_t error_offset_ = 0;
  SourceSpan error_span_;
  // Set by parse_recovering.
  std::vector<SyntaxError>* errors_ = nullptr;
  std::string_view source_;
};

}  // namespace vantorel
