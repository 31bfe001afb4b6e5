// Recursive descent over the token array: declarations and statements first, then the
// expression levels (assignment, equality, comparison, term, factor, ref, postfix,
// primary) and match patterns. Every rule returns false after recording the first error;
// nobody catches or rewrites another rule's message.
//
// Depth: the native stack holds one group of frames per open rule, so the rules whose
// recursion the input controls (assignment, `ref`, statements) count themselves in
// `nesting_`, and every node reports its height, the levels a later walk recurses
// through, so that nesting no open rule sees (a closure's body, a chain inside
// parentheses) is bounded too. Both stop at ast::kMaxSyntaxDepth. Left-associative chains
// (operators, calls, property reads, indexing) are built in loops here and walked in
// loops everywhere else, so a link adds no height: only its other operands do.
// Tests: tests/unit/parser_test.cpp, tests/programs/parser/.
#include "front/parser.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace vantorel {

using namespace ast;

namespace {

struct OperatorToken {
  TokenKind token;
  BinaryOp op;
  std::size_t level;  // 0 binds loosest
};

// The left-associative binary operators: equality, comparison, term, factor.
constexpr std::size_t kOperatorLevels = 4;
constexpr OperatorToken kOperators[] = {
    {TokenKind::Equals, BinaryOp::Equal, 0},
    {TokenKind::NotEqual, BinaryOp::NotEqual, 0},
    {TokenKind::Greater, BinaryOp::Greater, 1},
    {TokenKind::Less, BinaryOp::Less, 1},
    {TokenKind::GreaterEqual, BinaryOp::GreaterEqual, 1},
    {TokenKind::LessEqual, BinaryOp::LessEqual, 1},
    {TokenKind::Plus, BinaryOp::Add, 2},
    {TokenKind::Minus, BinaryOp::Subtract, 2},
    {TokenKind::Star, BinaryOp::Multiply, 3},
    {TokenKind::Slash, BinaryOp::Divide, 3},
};

const OperatorToken* binary_operator(const Token* token) {
  if (token == nullptr) return nullptr;
  for (const OperatorToken& candidate : kOperators) {
    if (candidate.token == token->kind) return &candidate;
  }
  return nullptr;
}

// Quotes are stripped in two ways: string expressions and patterns lose exactly one
// quote at each end; chamber paths and permit resources lose every leading and trailing
// quote.
std::string strip_outer_quotes(std::string text) {
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

std::string trim_quotes(const std::string& text) {
  std::size_t begin = text.find_first_not_of('"');
  if (begin == std::string::npos) return {};
  std::size_t end = text.find_last_not_of('"');
  return text.substr(begin, end - begin + 1);
}

bool starts_upper(const std::string& name) {
  return !name.empty() && name[0] >= 'A' && name[0] <= 'Z';
}

}  // namespace

// Counts one open recursive rule for as long as it runs.
class Parser::Nesting {
 public:
  explicit Nesting(Parser& parser) : parser_(parser) { ++parser_.nesting_; }
  ~Nesting() { --parser_.nesting_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

  // False, with the error recorded, when this rule opens one level too many.
  bool entered() {
    if (parser_.nesting_ <= kMaxSyntaxDepth) return true;
    return parser_.fail(nesting_too_deep_message());
  }

 private:
  Parser& parser_;
};

Parser::Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

std::string Parser::nesting_too_deep_message() {
  return "Nesting too deep: a program may nest at most " + std::to_string(kMaxSyntaxDepth) +
         " levels.";
}

Result<Program> Parser::parse() {
  Program program;
  while (!is_at_end()) {
    Statement statement;
    Height height = 0;
    std::uint32_t start = next_start();
    if (!declaration(statement, height)) {
      release_tokens();
      return make_error(std::move(error_));
    }
    statement.span = SourceSpan{start, previous_end()};
    program.statements.push_back(std::move(statement));
  }
  release_tokens();
  return program;
}

// The tokens of a long program weigh more than its tree (a token per operand and per
// operator of a million-term sum); nothing reads them once the parse is over.
void Parser::release_tokens() { std::vector<Token>().swap(tokens_); }

Program Parser::parse_recovering(std::string_view source, std::vector<SyntaxError>& errors) {
  errors_ = &errors;
  source_ = source;
  Program program;
  while (!is_at_end()) {
    Statement statement;
    Height height = 0;
    const Resume first = resume_point();
    std::uint32_t start = next_start();
    if (!declaration(statement, height)) {
      record_error();
      synchronize(first, false);
      statement = ErrorNode{};
    }
    statement.span = SourceSpan{start, previous_end()};
    program.statements.push_back(std::move(statement));
  }
  errors_ = nullptr;
  release_tokens();
  return program;
}

TolerantParse parse_tolerant(std::string_view source) {
  TolerantParse out;
  TolerantTokens lexed = tokenize_tolerant(source);
  for (LexError& error : lexed.errors) {
    if (out.lex_errors.size() == kMaxTolerantErrors) break;
    out.lex_errors.push_back(SyntaxError{std::move(error.message),
                                         {clamp_offset(error.start), clamp_offset(error.end)}});
  }
  out.comments = std::move(lexed.comments);
  out.tokens = lexed.tokens;  // a copy: the parser moves the texts out of its own
  Parser parser(std::move(lexed.tokens));
  out.program = parser.parse_recovering(source, out.errors);
  return out;
}

// ---- primitives ----

void Parser::advance() {
  if (is_at_end()) return;
  TokenKind kind = tokens_[current_++].kind;
  if (kind == TokenKind::LBrace) ++open_braces_;
  if (kind == TokenKind::RBrace) --open_braces_;
}

bool Parser::check(TokenKind kind) const {
  const Token* token = peek();
  return token != nullptr && token->kind == kind;
}

bool Parser::match_token(TokenKind kind) {
  if (!check(kind)) return false;
  advance();
  return true;
}

bool Parser::consume(TokenKind kind, const char* message) {
  if (match_token(kind)) return true;
  return fail_after_previous(message);
}

bool Parser::consume_identifier(std::string& name, const char* message) {
  if (!match_token(TokenKind::Identifier)) return fail_after_previous(message);
  name = take_text();
  return true;
}

// After a dot a keyword is taken as the word it spells: `net.send(...)` and
// `permit net.transmit("...")` name service operations whose names are keywords.
bool Parser::consume_name_after_dot(std::string& name) {
  if (match_token(TokenKind::Identifier)) {
    name = take_text();
    return true;
  }
  const Token* token = peek();
  if (token == nullptr) return false;
  std::string_view word = keyword_text(token->kind);
  if (word.empty()) return false;
  advance();
  name = std::string(word);
  return true;
}

bool Parser::consume_path(std::string& path) {
  if (!consume_identifier(path, "Expected identifier.")) return false;
  while (match_token(TokenKind::Dot)) {
    std::string part;
    if (!consume_name_after_dot(part)) return fail_after_previous("Expected identifier after '.'.");
    path += '.';
    path += part;
  }
  return true;
}

bool Parser::check_function_start() const {
  return check(TokenKind::Identifier) && current_ + 1 < tokens_.size() &&
         tokens_[current_ + 1].kind == TokenKind::LParen;
}

bool Parser::fail(std::string message) {
  error_ = std::move(message);
  error_offset_ = next_start();
  error_span_ = is_at_end() ? SourceSpan{error_offset_, error_offset_} : peek()->span;
  return false;
}

bool Parser::fail_after_previous(std::string message) {
  error_ = std::move(message);
  error_offset_ = previous_end();
  error_span_ = SourceSpan{error_offset_, error_offset_};
  return false;
}

// ---- recovery (tolerant mode) ----

void Parser::record_error() {
  if (errors_ == nullptr || errors_->size() >= kMaxTolerantErrors) return;
  // Constructs cut off together by the end of the text all miss their brace there; one
  // error per message and place is enough.
  if (!errors_->empty() && errors_->back().message == error_ &&
      errors_->back().span.start == error_span_.start) {
    return;
  }
  errors_->push_back(SyntaxError{error_, error_span_});
}

bool Parser::starts_line(std::size_t index) const {
  if (index == 0) return true;
  std::size_t from = std::min<std::size_t>(tokens_[index - 1].span.end, source_.size());
  std::size_t to = std::min<std::size_t>(tokens_[index].span.start, source_.size());
  return from < to && source_.substr(from, to - from).find('\n') != std::string_view::npos;
}

// Skips what is left of a statement (or member) that failed: past the braces it opened,
// to a closing brace of the code around it, a keyword that only starts a statement, or a
// token that may start one at the beginning of a line. The language has no terminator,
// so line breaks are the best guess at where the writer meant a statement to end.
void Parser::synchronize(Resume from, bool members) {
  if (current_ == from.token) advance();  // a failure at its first token: skip that token
  std::int64_t depth = std::max<std::int64_t>(0, open_braces_ - from.open_braces);
  for (; !is_at_end(); advance()) {
    const TokenKind kind = peek()->kind;
    if (depth == 0) {
      if (kind == TokenKind::RBrace) return;
      if (members) {
        if (kind == TokenKind::Permit || kind == TokenKind::Launch) return;
        if (kind == TokenKind::Identifier && starts_line(current_)) return;
      } else {
        switch (kind) {
          case TokenKind::If:
          case TokenKind::Orbit:
          case TokenKind::Return:
          case TokenKind::Jettison:
          case TokenKind::Explore:
          case TokenKind::Match:
          case TokenKind::Spawn:
          case TokenKind::Send:
          case TokenKind::Clip:
          case TokenKind::System:
          case TokenKind::Capsule:
          case TokenKind::Chamber:
          case TokenKind::Dock: return;
          case TokenKind::Identifier:
          case TokenKind::Number:
          case TokenKind::StringLiteral:
          case TokenKind::True:
          case TokenKind::False:
          case TokenKind::Vacuum:
          case TokenKind::SelfKw:
          case TokenKind::SuperKw:
          case TokenKind::Fn:
          case TokenKind::Ref:
          case TokenKind::Transmit:
          case TokenKind::Receive:
            if (starts_line(current_)) return;
            break;
          default: break;
        }
      }
    }
    if (kind == TokenKind::LBrace) ++depth;
    if (kind == TokenKind::RBrace) --depth;
  }
}

bool Parser::close_at_end(const char* message) {
  if (match_token(TokenKind::RBrace)) return true;
  fail_after_previous(message);
  if (errors_ == nullptr) return false;
  record_error();
  return true;
}

bool Parser::fits(Height height) {
  if (height <= kMaxSyntaxDepth) return true;
  return fail(nesting_too_deep_message());
}

// A consumed token is never read again (messages show the look-ahead only), so its
// text can be moved into the tree instead of copied.
std::string Parser::take_text() { return std::move(tokens_[current_ - 1].text); }

// ---- declarations ----

bool Parser::declaration(Statement& out, Height& height) {
  if (match_token(TokenKind::Chamber)) {
    height = 1;
    return parse_chamber(out);
  }
  if (match_token(TokenKind::Dock)) {
    std::string path;
    if (!consume_path(path)) return false;
    out = Dock{std::move(path)};
    height = 1;
    return true;
  }
  if (match_token(TokenKind::System)) return parse_system(out, height);
  if (match_token(TokenKind::Capsule)) return parse_capsule_def(out, height);
  return parse_statement(out, height);
}

bool Parser::parse_chamber(Statement& out) {
  std::string path;
  if (match_token(TokenKind::StringLiteral)) {
    path = trim_quotes(take_text());
  } else {
    if (!consume_identifier(path, "Expected module path after 'chamber'.")) return false;
    while (match_token(TokenKind::Dot)) {
      std::string part;
      if (!consume_identifier(part, "Expected identifier after '.' in chamber path.")) {
        return false;
      }
      path += '/';
      path += part;
    }
  }
  if (match_token(TokenKind::As)) {
    std::string alias;  // accepted for readability; modules are merged, not named
    if (!consume_identifier(alias, "Expected alias name after 'as'.")) return false;
  }
  out = Chamber{std::move(path)};
  return true;
}

bool Parser::parse_system(Statement& out, Height& height) {
  SystemDef system;
  if (!consume_identifier(system.name, "Expected system name.")) return false;
  if (!consume(TokenKind::LBrace, "Expected '{' before system body.")) return false;
  Height inner = 0;
  while (!check(TokenKind::RBrace) && !is_at_end()) {
    SystemBody item;
    Height item_height = 0;
    const Resume first = resume_point();
    const std::uint32_t start = next_start();
    if (!parse_system_body(item, item_height)) {
      if (errors_ == nullptr) return false;
      record_error();
      synchronize(first, true);
      item = ErrorNode{};
      item_height = 1;
    }
    item.span = SourceSpan{start, previous_end()};
    system.body.push_back(std::move(item));
    inner = std::max(inner, item_height);
  }
  if (!close_at_end("Expected '}' after system body.")) return false;
  height = inner + 1;
  if (!fits(height)) return false;
  out = std::move(system);
  return true;
}

bool Parser::parse_system_body(SystemBody& out, Height& height) {
  if (match_token(TokenKind::Permit)) {
    Permit permit;
    if (!consume_path(permit.capability)) return false;
    if (!consume(TokenKind::LParen, "Expected '(' after permit path.")) return false;
    // The resource token is consumed whatever it is, then judged.
    bool is_string = check(TokenKind::StringLiteral);
    advance();
    if (!is_string) {
      fail("Permit requires a string resource.");
      error_offset_ = previous().span.start;  // the token taken for the resource
      error_span_ = previous().span;
      return false;
    }
    permit.resource = trim_quotes(take_text());
    if (!consume(TokenKind::RParen, "Expected ')' after permit resource.")) return false;
    out = std::move(permit);
    height = 1;
    return true;
  }

  FunctionDef function;
  if (match_token(TokenKind::Launch)) {
    if (!consume(TokenKind::LParen, "Expected '(' after 'launch'.")) return false;
    if (!consume(TokenKind::RParen, "Expected ')' after launch parameters.")) return false;
    function.is_launch = true;
    function.name = "launch";
  } else if (check_function_start()) {
    advance();
    function.name = take_text();
    advance();  // the '(' seen by check_function_start
    if (!parameter_list(function.parameters)) return false;
    if (!consume(TokenKind::RParen, "Expected ')'.")) return false;
  } else {
    return fail("Unexpected token in system body: " + optional_token_debug(peek()));
  }
  Height body = 0;
  if (!block(function.body, body)) return false;
  height = body + 1;
  if (!fits(height)) return false;
  out = std::move(function);
  return true;
}

bool Parser::parse_capsule_def(Statement& out, Height& height) {
  CapsuleDef capsule;
  if (!consume_identifier(capsule.name, "Expected capsule name.")) return false;
  if (match_token(TokenKind::Extends)) {
    std::string parent;
    if (!consume_identifier(parent, "Expected parent capsule name after 'extends'.")) {
      return false;
    }
    capsule.parent = std::move(parent);
  }
  if (!consume(TokenKind::LBrace, "Expected '{' after capsule declaration.")) return false;
  Height inner = 0;
  while (!check(TokenKind::RBrace) && !is_at_end()) {
    const Resume first = resume_point();
    if (!parse_capsule_member(capsule, inner)) {
      if (errors_ == nullptr) return false;
      record_error();
      synchronize(first, true);
    }
  }
  if (!close_at_end("Expected '}' after capsule body.")) return false;
  height = inner + 1;
  out = std::move(capsule);
  return true;
}

// A method or a field; `inner` is the height of the tallest member so far.
bool Parser::parse_capsule_member(CapsuleDef& capsule, Height& inner) {
  if (check_function_start()) {
    CapsuleMethod method;
    const std::uint32_t start = next_start();
    advance();
    method.name = take_text();
    advance();  // the '(' seen by check_function_start
    if (!parameter_list(method.parameters)) return false;
    if (!consume(TokenKind::RParen, "Expected ')' after method parameters.")) return false;
    Height body = 0;
    if (!block(method.body, body)) return false;
    if (!fits(std::max(inner, body + 1) + 1)) return false;
    inner = std::max(inner, body + 1);
    method.span = SourceSpan{start, previous_end()};
    capsule.methods.push_back(std::move(method));
    return true;
  }
  if (match_token(TokenKind::Identifier)) {
    capsule.fields.push_back(take_text());
    capsule.field_spans.push_back(previous().span);
    match_token(TokenKind::Comma);
    return true;
  }
  return fail("Unexpected token in capsule body: " + optional_token_debug(peek()));
}

// ---- statements ----

// A dispatcher only: each form has its own function, so that the frame that stays on the
// native stack for every level of nested blocks holds no form's locals.
bool Parser::parse_statement(Statement& out, Height& height) {
  Nesting nesting(*this);
  if (!nesting.entered()) return false;
  const Token* token = peek();
  if (token != nullptr) {
    switch (token->kind) {
      case TokenKind::Jettison:
      case TokenKind::Return: advance(); return parse_exit(token->kind, out, height);
      case TokenKind::If: advance(); return parse_if(out, height);
      case TokenKind::Orbit: advance(); return parse_orbit(out, height);
      case TokenKind::Explore: advance(); return parse_explore(out, height);
      case TokenKind::Match: advance(); return parse_match(out, height);
      case TokenKind::Spawn: advance(); return parse_spawn(out, height);
      case TokenKind::Send: advance(); return parse_send(out, height);
      case TokenKind::Clip:
        advance();
        out = Clip{};
        height = 1;
        return true;
      default: break;
    }
  }
  return parse_expression_statement(out, height);
}

bool Parser::parse_exit(TokenKind keyword, Statement& out, Height& height) {
  std::optional<Expr> value;
  Height inner = 0;
  // No terminator: only a closing brace or the end stops a bare jettison/return;
  // anything else is its value.
  if (!check(TokenKind::RBrace) && !is_at_end()) {
    value.emplace();
    if (!expression(*value, inner)) return false;
  }
  height = inner + 1;
  if (!fits(height)) return false;
  if (keyword == TokenKind::Jettison) {
    out = Jettison{std::move(value)};
  } else {
    out = Return{std::move(value)};
  }
  return true;
}

bool Parser::parse_if(Statement& out, Height& height) {
  If node;
  Height condition = 0, then_height = 0, else_height = 0;
  if (!expression(node.condition, condition)) return false;
  if (!block(node.then_branch, then_height)) return false;
  if (match_token(TokenKind::Else)) {
    node.else_branch.emplace();
    // `else if` is not a form of its own: the `if` fails here with "Expected '{'.".
    if (!block(*node.else_branch, else_height)) return false;
  }
  height = std::max({condition, then_height, else_height}) + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_orbit(Statement& out, Height& height) {
  Orbit node;
  Height condition = 0, body = 0;
  if (!expression(node.condition, condition)) return false;
  if (!block(node.body, body)) return false;
  height = std::max(condition, body) + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_spawn_call(Spawn& node, Height& height) {
  Height arguments = 0;
  if (!consume_identifier(node.function, "Expected function name after 'spawn'.")) {
    return false;
  }
  if (!consume(TokenKind::LParen, "Expected '(' after spawn function name.")) return false;
  if (!argument_list(node.arguments, arguments)) return false;
  if (!consume(TokenKind::RParen, "Expected ')' after spawn arguments.")) return false;
  height = arguments + 1;
  return fits(height);
}

// Where an expression is expected (`p = spawn f()`), a spawn is one: the new pid. Out of
// line, so that its node does not enlarge the frame of every nested primary.
bool Parser::parse_spawn_expression(Expr& out, Height& height) {
  Spawn node;
  if (!parse_spawn_call(node, height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_spawn(Statement& out, Height& height) {
  Spawn node;
  if (!parse_spawn_call(node, height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_send(Statement& out, Height& height) {
  Send node;
  Height message = 0, target = 0;
  if (!expression(node.message, message)) return false;
  if (!consume(TokenKind::To, "Expected 'to' after send message.")) return false;
  if (!expression(node.target, target)) return false;
  height = std::max(message, target) + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_expression_statement(Statement& out, Height& height) {
  Expression node;
  Height inner = 0;
  if (!expression(node.expr, inner)) return false;
  height = inner + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_explore(Statement& out, Height& height) {
  ExploreDivert node;
  Height explore_height = 0, divert_height = 0;
  if (!block(node.explore_body, explore_height)) return false;
  if (!consume(TokenKind::Divert, "Expected 'divert' after explore block.")) return false;
  if (!consume(TokenKind::LParen, "Expected '(' after 'divert'.")) return false;
  if (!consume_identifier(node.error_binding, "Expected error binding name.")) return false;
  if (!consume(TokenKind::RParen, "Expected ')' after divert binding.")) return false;
  if (!block(node.divert_body, divert_height)) return false;
  height = std::max(explore_height, divert_height) + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_match(Statement& out, Height& height) {
  Match node;
  Height inner = 0;
  if (!expression(node.subject, inner)) return false;
  if (!consume(TokenKind::LBrace, "Expected '{' after match subject.")) return false;
  while (!check(TokenKind::RBrace) && !is_at_end()) {
    MatchArm arm;
    Height body = 0;
    const std::uint32_t start = next_start();
    if (!parse_pattern(arm.pattern)) return false;
    if (!consume(TokenKind::FatArrow, "Expected '=>' after match pattern.")) return false;
    if (!block(arm.body, body)) return false;
    arm.span = SourceSpan{start, previous_end()};
    // The arm is a level of its own, above its pattern and its body.
    inner = std::max(inner, std::max<Height>(body, 1) + 1);
    if (!fits(inner + 1)) return false;
    node.arms.push_back(std::move(arm));
    match_token(TokenKind::Comma);
  }
  if (!close_at_end("Expected '}' after match arms.")) return false;
  height = inner + 1;
  out = std::move(node);
  return true;
}

bool Parser::block(Block& out, Height& height) {
  if (!consume(TokenKind::LBrace, "Expected '{'.")) return false;
  height = 0;
  while (!check(TokenKind::RBrace) && !is_at_end()) {
    Statement statement;
    Height statement_height = 0;
    const Resume first = resume_point();
    std::uint32_t start = next_start();
    if (!parse_statement(statement, statement_height)) {
      if (errors_ == nullptr) return false;
      record_error();
      synchronize(first, false);
      statement = ErrorNode{};
      statement_height = 1;
    }
    statement.span = SourceSpan{start, previous_end()};
    out.push_back(std::move(statement));
    height = std::max(height, statement_height);
  }
  return close_at_end("Expected '}'.");
}

bool Parser::parameter_list(std::vector<std::string>& out) {
  if (check(TokenKind::RParen)) return true;
  do {
    std::string name;
    if (!consume_identifier(name, "Expected parameter name.")) return false;
    out.push_back(std::move(name));
  } while (match_token(TokenKind::Comma));
  return true;
}

bool Parser::argument_list(std::vector<Expr>& out, Height& height) {
  height = 0;
  if (check(TokenKind::RParen)) return true;
  do {
    Expr argument;
    Height argument_height = 0;
    if (!expression(argument, argument_height)) return false;
    out.push_back(std::move(argument));
    height = std::max(height, argument_height);
  } while (match_token(TokenKind::Comma));
  return true;
}

// ---- expressions ----
//
// The frames that stay on the native stack for every level of a nested expression are
// assignment, binary, unary, call and primary; each keeps its own locals few and hands
// the rest to a helper that returns before the recursion goes deeper.

bool Parser::expression(Expr& out, Height& height) { return assignment(out, height); }

bool Parser::assignment(Expr& out, Height& height) {
  Nesting nesting(*this);
  if (!nesting.entered()) return false;
  if (!binary(out, height)) return false;
  if (!match_token(TokenKind::Assign)) return true;
  return finish_assignment(out, height);
}

// Right-associative: the value is parsed, and its errors reported, before the target is
// judged.
bool Parser::finish_assignment(Expr& target, Height& height) {
  Expr value;
  Height value_height = 0;
  const SourceSpan span{target.span.start, 0};
  if (!assignment(value, value_height)) return false;
  if (auto* name = std::get_if<Identifier>(&target.node)) {
    std::string target_name = std::move(name->name);
    target = Assignment{std::move(target_name), box(std::move(value))};
    height = value_height + 1;
  } else if (auto* property = std::get_if<GetProperty>(&target.node)) {
    SetProperty set{std::move(property->object), std::move(property->property),
                    box(std::move(value))};
    target = std::move(set);
    // A property read adds no level to its object (a chain link); the write does.
    height = std::max(height, value_height) + 1;
  } else {
    return fail("Invalid assignment target.");
  }
  target.span = SourceSpan{span.start, previous_end()};
  return fits(height);
}

// The four left-associative levels (equality, comparison, term, factor) by operator
// precedence in one frame rather than one recursive rule per level: the same trees, built
// at the same points of the input, with a quarter of the stack per nested parenthesis.
// Pending operators always have strictly rising levels, so there are at most four, and
// fixed arrays hold them.
bool Parser::binary(Expr& out, Height& height) {
  std::array<Expr, kOperatorLevels + 1> operands;
  std::array<Height, kOperatorLevels + 1> heights{};
  std::array<const OperatorToken*, kOperatorLevels> pending{};
  std::size_t count = 0;  // pending operators; there is one more operand
  if (!unary(operands[0], heights[0])) return false;
  for (;;) {
    const OperatorToken* next = binary_operator(peek());
    // Everything pending that binds at least as tightly as the next operator is complete.
    while (count > 0 && (next == nullptr || pending[count - 1]->level >= next->level)) {
      --count;
      Height joined = std::max(heights[count], heights[count + 1] + 1);
      if (!fits(joined)) return false;
      const SourceSpan span{operands[count].span.start, operands[count + 1].span.end};
      operands[count] = Binary{box(std::move(operands[count])), pending[count]->op,
                               box(std::move(operands[count + 1]))};
      operands[count].span = span;
      heights[count] = joined;
    }
    if (next == nullptr) break;
    advance();
    pending[count++] = next;
    if (!unary(operands[count], heights[count])) return false;
  }
  out = std::move(operands[0]);
  height = heights[0];
  return true;
}

bool Parser::unary(Expr& out, Height& height) {
  if (match_token(TokenKind::Ref)) return finish_ref(out, height);
  return call(out, height);
}

bool Parser::finish_ref(Expr& out, Height& height) {
  Nesting nesting(*this);
  if (!nesting.entered()) return false;
  const std::uint32_t start = tokens_[current_ - 1].span.start;  // the `ref`
  Expr operand;
  if (!unary(operand, height)) return false;
  ++height;
  if (!fits(height)) return false;
  out = MakeRef{box(std::move(operand))};
  out.span = SourceSpan{start, previous_end()};
  return true;
}

bool Parser::call(Expr& out, Height& height) {
  const std::uint32_t start = next_start();
  if (!primary(out, height)) return false;
  for (;;) {
    out.span = SourceSpan{start, previous_end()};
    bool ok = true;
    if (match_token(TokenKind::LParen)) {
      ok = finish_call(out, height);
    } else if (match_token(TokenKind::Dot)) {
      ok = finish_property(out);
    } else if (match_token(TokenKind::LBracket)) {
      ok = finish_index(out, height);
    } else {
      return true;
    }
    if (!ok) return false;
  }
}

bool Parser::finish_call(Expr& callee, Height& height) {
  std::vector<Expr> arguments;
  Height arguments_height = 0;
  if (!argument_list(arguments, arguments_height)) return false;
  if (!consume(TokenKind::RParen, "Expected ')' after arguments.")) return false;
  height = std::max(height, arguments_height + 1);
  if (!fits(height)) return false;
  callee = FunctionCall{box(std::move(callee)), std::move(arguments)};
  return true;
}

bool Parser::finish_property(Expr& object) {
  std::string name;
  if (!consume_name_after_dot(name)) {
    return fail_after_previous("Expected property name after '.'.");
  }
  object = GetProperty{box(std::move(object)), std::move(name)};
  return true;
}

bool Parser::finish_index(Expr& list, Height& height) {
  Expr index;
  Height index_height = 0;
  if (!expression(index, index_height)) return false;
  if (!consume(TokenKind::RBracket, "Expected ']'.")) return false;
  height = std::max(height, index_height + 1);
  if (!fits(height)) return false;
  list = ListAccess{box(std::move(list)), box(std::move(index))};
  return true;
}

bool Parser::primary(Expr& out, Height& height) {
  height = 1;
  const Token* token = peek();
  if (token == nullptr) return fail("Unexpected token: " + optional_token_debug(nullptr));
  switch (token->kind) {
    case TokenKind::LParen:
      advance();
      // No node of its own: the parentheses only group.
      if (!expression(out, height)) return false;
      return consume(TokenKind::RParen, "Expected ')'.");
    case TokenKind::LBracket: advance(); return parse_list(out, height);
    case TokenKind::SuperKw: advance(); return parse_super_call(out, height);
    case TokenKind::Fn: advance(); return parse_closure(out, height);
    case TokenKind::Identifier: advance(); return parse_name(out, height);
    case TokenKind::Spawn: advance(); return parse_spawn_expression(out, height);
    default: return parse_atom(out);
  }
}

// The primaries that hold no expression: literals and the keywords that stand alone.
bool Parser::parse_atom(Expr& out) {
  const Token& token = tokens_[current_];
  switch (token.kind) {
    case TokenKind::Number: out = ast::Number{token.number}; break;
    case TokenKind::StringLiteral:
      out = ast::StringLiteral{strip_outer_quotes(std::move(tokens_[current_].text))};
      break;
    // Another way of writing the name of the printing function.
    case TokenKind::Transmit: out = Identifier{"transmit"}; break;
    case TokenKind::Vacuum: out = Literal{LiteralValue::vacuum()}; break;
    case TokenKind::True: out = Literal{LiteralValue::of(true)}; break;
    case TokenKind::False: out = Literal{LiteralValue::of(false)}; break;
    case TokenKind::SelfKw: out = SelfRef{}; break;
    case TokenKind::Receive: out = ast::Receive{}; break;
    default: return fail("Unexpected token: " + optional_token_debug(&token));
  }
  advance();
  return true;
}

bool Parser::parse_name(Expr& out, Height& height) {
  std::string name = take_text();
  // Always a constructor, even where a block was meant (`if Ready { ... }`).
  if (starts_upper(name) && check(TokenKind::LBrace)) {
    return parse_capsule_constructor(std::move(name), out, height);
  }
  out = Identifier{std::move(name)};
  return true;
}

bool Parser::parse_super_call(Expr& out, Height& height) {
  SuperCall node;
  Height arguments = 0;
  if (!consume(TokenKind::Dot, "Expected '.' after 'super'.")) return false;
  if (!consume_identifier(node.method, "Expected method name after 'super.'.")) return false;
  if (!consume(TokenKind::LParen, "Expected '(' for super method call.")) return false;
  if (!argument_list(node.arguments, arguments)) return false;
  if (!consume(TokenKind::RParen, "Expected ')' after super arguments.")) return false;
  height = arguments + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_closure(Expr& out, Height& height) {
  ClosureExpr node;
  Height body = 0;
  if (!consume(TokenKind::LParen, "Expected '(' after 'fn'.")) return false;
  if (!parameter_list(node.parameters)) return false;
  if (!consume(TokenKind::RParen, "Expected ')' after closure parameters.")) return false;
  if (!block(node.body, body)) return false;
  height = body + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_list(Expr& out, Height& height) {
  ListInit node;
  Height elements = 0;
  if (!check(TokenKind::RBracket)) {
    do {
      Expr element;
      Height element_height = 0;
      if (!expression(element, element_height)) return false;
      node.elements.push_back(std::move(element));
      elements = std::max(elements, element_height);
    } while (match_token(TokenKind::Comma));
  }
  if (!consume(TokenKind::RBracket, "Expected ']'.")) return false;
  height = elements + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

bool Parser::parse_capsule_constructor(std::string class_name, Expr& out, Height& height) {
  New node{std::move(class_name), {}};
  Height fields = 0;
  advance();  // the '{' seen by primary()
  while (!check(TokenKind::RBrace) && !is_at_end()) {
    std::string field;
    if (!consume_identifier(field, "Expected field name.")) return false;
    if (!consume(TokenKind::Colon, "Expected ':' after field name.")) return false;
    Expr value;
    Height value_height = 0;
    if (!expression(value, value_height)) return false;
    node.fields.emplace_back(std::move(field), std::move(value));
    fields = std::max(fields, value_height);
    match_token(TokenKind::Comma);
  }
  if (!consume(TokenKind::RBrace, "Expected '}' after capsule fields.")) return false;
  height = fields + 1;
  if (!fits(height)) return false;
  out = std::move(node);
  return true;
}

// ---- patterns ----

bool Parser::parse_pattern(Pattern& out) {
  const Token* token = peek();
  if (token != nullptr) {
    switch (token->kind) {
      case TokenKind::Number:
        out = NumberLit{token->number};
        advance();
        return true;
      case TokenKind::StringLiteral:
        advance();
        out = StringLit{strip_outer_quotes(take_text())};
        return true;
      case TokenKind::Vacuum:
        advance();
        out = VacuumLit{};
        return true;
      case TokenKind::Identifier: {
        advance();
        std::string name = take_text();
        if (name == "_") {
          out = Wildcard{};
        } else if (starts_upper(name)) {
          out = TypeCheck{std::move(name)};
        } else {
          out = Binding{std::move(name)};
        }
        return true;
      }
      default: break;
    }
  }
  return fail("Expected pattern, got " + optional_token_debug(token));
}

}  // namespace vantorel
