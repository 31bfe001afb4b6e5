// The syntax tree: what the parser builds and the analyzer, the chamber resolver and the
// compiler read. Plain tagged variants, each node owning its children; nothing points
// back up, and nothing changes a tree after parsing. Walk it with std::visit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/source_map.hpp"

namespace vantorel::ast {

// The deepest nesting the parser accepts, counted in levels from a top-level statement
// down to a leaf: every statement and expression level, blocks, system functions, capsule
// methods, match arms, parentheses, nested literals and calls' arguments, `ref` and the
// links of a right-associative assignment chain. One thing is not nesting: a
// left-associative chain (a + b + c, a.b().c[0]) grows along its left operand, and every
// walk of the tree follows that spine in a loop rather than by recursion, so its links
// are free and such a chain may be as long as memory allows (see `chain_child`).
// Because of this bound every stage may otherwise walk the tree recursively.
//
// Why 512: no hand-written program comes near it (blocks nested five hundred deep), yet a
// recursive walk at the limit stays far inside the 8 MB stack of the main thread even in
// a Debug build under AddressSanitizer, whose frames are several times larger than
// usual. Measured at the limit, parsing the worst forms and destroying their trees peaks
// at about 0.7 MB of stack in Debug and Release builds and 1.3 MB under
// AddressSanitizer, which leaves the later stages several times that for their own walks
// (parser_test, ParserStack).
inline constexpr std::size_t kMaxSyntaxDepth = 512;

struct Expr;
struct Statement;
using ExprPtr = std::unique_ptr<Expr>;
using Block = std::vector<Statement>;

// True when T is one of the alternatives of the variant V; lets a node wrapper be built
// implicitly from any of its alternatives (Expr e = Number{1.0};).
template <typename T, typename V>
struct IsAlternative : std::false_type {};
template <typename T, typename... Ts>
struct IsAlternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {
};
template <typename T, typename V>
concept AlternativeOf = IsAlternative<std::remove_cvref_t<T>, V>::value;

enum class BinaryOp : std::uint8_t {
  Add,
  Subtract,
  Multiply,
  Divide,
  Equal,
  NotEqual,
  Less,
  Greater,
  LessEqual,
  GreaterEqual,
};

// The value of a `Literal`: only Booleans and Vacuum are written as literals (numbers
// and strings have their own nodes). The compiler maps it to a run-time value.
struct LiteralValue {
  enum class Kind : std::uint8_t { Boolean, Vacuum };
  Kind kind = Kind::Vacuum;
  bool boolean = false;  // meaningful for Boolean only

  static LiteralValue vacuum() { return LiteralValue{Kind::Vacuum, false}; }
  static LiteralValue of(bool b) { return LiteralValue{Kind::Boolean, b}; }
  friend bool operator==(const LiteralValue&, const LiteralValue&) = default;
};

// ---- Expressions (alternatives in declaration order) ----

struct Literal {
  LiteralValue value;
};
struct Number {
  double value = 0.0;
};
struct StringLiteral {
  std::string value;  // outer quotes removed, escapes as written
};
struct Identifier {
  std::string name;
};
struct Assignment {
  std::string target;
  ExprPtr value;
};
struct Binary {
  ExprPtr left;
  BinaryOp op = BinaryOp::Add;
  ExprPtr right;
};
struct FunctionCall {
  ExprPtr target;  // a GetProperty target makes a method call or a service call
  std::vector<Expr> arguments;
};
struct GetProperty {
  ExprPtr object;
  std::string property;
};
struct SetProperty {
  ExprPtr object;
  std::string property;
  ExprPtr value;
};
struct MakeRef {
  ExprPtr operand;
};
struct ListInit {
  std::vector<Expr> elements;
};
struct ListAccess {
  ExprPtr list;
  ExprPtr index;
};
struct New {
  std::string class_name;
  std::vector<std::pair<std::string, Expr>> fields;  // in source order
};
struct SelfRef {};
struct ClosureExpr {
  std::vector<std::string> parameters;
  Block body;
};
struct SuperCall {
  std::string method;
  std::vector<Expr> arguments;
};
struct Receive {};
// `spawn f(args)`: a statement, and also an expression whose value is the new actor's pid.
struct Spawn {
  std::string function;
  std::vector<Expr> arguments;
};

// What the tolerant parse (parse_tolerant) leaves where a statement, a declaration or a
// member could not be read; its span covers the text that was skipped. The strict parse
// never builds one, so the analyzer and the compiler only meet it by mistake.
struct ErrorNode {};

struct Expr {
  using Node = std::variant<Literal, Number, StringLiteral, Identifier, Assignment, Binary,
                            FunctionCall, GetProperty, SetProperty, MakeRef, ListInit, ListAccess,
                            New, SelfRef, ClosureExpr, SuperCall, Receive, Spawn, ErrorNode>;
  Node node;
  SourceSpan span;  // the whole expression in its source text

  Expr() = default;
  template <AlternativeOf<Node> T>
  Expr(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose

  // A chain of a million links is a million nested boxes: destruction and replacement
  // take the left spine apart in a loop instead of recursing down it.
  Expr(Expr&&) noexcept = default;
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();
};

// The operand a left-associative chain link is built on: the left operand of a Binary,
// the target of a FunctionCall, the object of a GetProperty and the list of a ListAccess;
// null for every other node. Walks follow this spine in a loop, so chains cost no native
// stack; each link's other children are real nesting, bounded by kMaxSyntaxDepth.
const Expr* chain_child(const Expr& e);
ExprPtr* chain_slot(Expr& e);

inline ExprPtr box(Expr e) { return std::make_unique<Expr>(std::move(e)); }

// ---- Match patterns ----

struct Wildcard {};
struct NumberLit {
  double value = 0.0;
};
struct StringLit {
  std::string value;  // quotes removed
};
struct VacuumLit {};
struct TypeCheck {
  std::string class_name;
};
struct Binding {
  std::string name;
};

struct Pattern {
  using Node = std::variant<Wildcard, NumberLit, StringLit, VacuumLit, TypeCheck, Binding>;
  Node node;

  Pattern() = default;
  template <AlternativeOf<Node> T>
  Pattern(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose
};

struct MatchArm {
  Pattern pattern;
  Block body;
  SourceSpan span;  // from the pattern to the arm's closing brace
};

// ---- System and capsule members ----

struct FunctionDef {
  bool is_launch = false;  // `launch() { ... }`: name "launch", no parameters
  std::string name;
  std::vector<std::string> parameters;
  Block body;
};
struct Permit {
  std::string capability;  // dotted path, e.g. "fs.read"
  std::string resource;    // the literal's text, quotes removed
};

struct SystemBody {
  using Node = std::variant<FunctionDef, Permit, ErrorNode>;
  Node node;
  SourceSpan span;  // the whole member in its source text

  SystemBody() = default;
  template <AlternativeOf<Node> T>
  SystemBody(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose
};

struct CapsuleMethod {
  std::string name;
  std::vector<std::string> parameters;  // the receiver not included
  Block body;
  SourceSpan span;  // from the name to the closing brace
};

// ---- Statements (alternatives in declaration order) ----

struct Dock {
  std::string path;  // dots kept: "net.http"
};
struct SystemDef {
  std::string name;
  std::vector<SystemBody> body;
};
struct Expression {
  Expr expr;
};
struct If {
  Expr condition;
  Block then_branch;
  std::optional<Block> else_branch;  // present and possibly empty after `else`
};
struct Orbit {
  Expr condition;
  Block body;
};
struct CapsuleDef {
  std::string name;
  std::optional<std::string> parent;
  std::vector<std::string> fields;
  std::vector<CapsuleMethod> methods;
  std::vector<SourceSpan> field_spans;  // where each of `fields` is named
};
struct Jettison {
  std::optional<Expr> value;
};
struct Return {
  std::optional<Expr> value;
};
struct ExploreDivert {
  Block explore_body;
  std::string error_binding;
  Block divert_body;
};
struct Match {
  Expr subject;
  std::vector<MatchArm> arms;
};
struct Send {
  Expr target;  // written second: `send message to target`
  Expr message;
};
struct Clip {};
struct Chamber {
  std::string path;  // "utils/strings" for `chamber utils.strings`, or a string literal's text
};

struct Statement {
  using Node = std::variant<Dock, SystemDef, Expression, If, Orbit, CapsuleDef, Jettison, Return,
                            ExploreDivert, Match, Spawn, Send, Clip, Chamber, ErrorNode>;
  Node node;
  SourceSpan span;  // the whole statement in its source text

  Statement() = default;
  template <AlternativeOf<Node> T>
  Statement(T&& n) : node(std::forward<T>(n)) {}  // NOLINT: implicit on purpose
};

struct Program {
  std::vector<Statement> statements;
};

// Operator text as written in source ("+", "<=").
const char* binary_op_text(BinaryOp op);

// A compact S-expression of the tree, for tests and debugging:
//   x = 1 + 2 * 3   ->   (= x (+ 1 (* 2 3)))
std::string debug_dump(const Program& program);
std::string debug_dump(const Expr& expr);
std::string debug_dump(const Statement& statement);

}  // namespace vantorel::ast

namespace vantorel {
using ast::BinaryOp;
using ast::CapsuleMethod;
using ast::Expr;
using ast::MatchArm;
using ast::Pattern;
using ast::Program;
using ast::Statement;
using ast::SystemBody;
}  // namespace vantorel
