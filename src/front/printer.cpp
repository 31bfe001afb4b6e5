// The canonical printer. It walks the tree in source order with a cursor over the
// comments: before each statement or member it writes the comments that precede it, after
// it the one that ends its line, and before each closing brace the ones left inside the
// block. Where the tree does not keep the exact text (numbers, chamber paths, permit
// resources) the token is copied from the source, so the printed program always parses
// back to the same tree. Tests: tests/unit/printer_test.cpp, tests/fmt/check_fmt.py.
#include "front/printer.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "support/overloaded.hpp"

namespace vantorel {

using namespace ast;

namespace {

// Binding strength, loosest first: what an operand must reach to go without parentheses.
enum Prec : int {
  kAssign = 0,
  kEquality = 1,
  kComparison = 2,
  kTerm = 3,
  kFactor = 4,
  kUnary = 5,
  kPostfix = 6,
  kPrimary = 7,
};

int op_prec(BinaryOp op) {
  switch (op) {
    case BinaryOp::Equal:
    case BinaryOp::NotEqual: return kEquality;
    case BinaryOp::Less:
    case BinaryOp::Greater:
    case BinaryOp::LessEqual:
    case BinaryOp::GreaterEqual: return kComparison;
    case BinaryOp::Add:
    case BinaryOp::Subtract: return kTerm;
    case BinaryOp::Multiply:
    case BinaryOp::Divide: return kFactor;
  }
  return kPrimary;
}

int prec(const Expr& e) {
  if (std::holds_alternative<Assignment>(e.node) || std::holds_alternative<SetProperty>(e.node)) {
    return kAssign;
  }
  if (const auto* b = std::get_if<Binary>(&e.node)) return op_prec(b->op);
  if (std::holds_alternative<MakeRef>(e.node)) return kUnary;
  if (chain_child(e) != nullptr) return kPostfix;
  return kPrimary;
}

// What the chain operand of a link must reach: the left operand of an operator may be of
// its own level (left-associative), a postfix operand must be postfix or tighter.
int chain_operand_prec(const Expr& link) {
  if (const auto* b = std::get_if<Binary>(&link.node)) return op_prec(b->op);
  return kPostfix;
}

class Printer {
 public:
  Printer(const TolerantParse& parsed, std::string_view source)
      : parsed_(parsed), source_(source) {}

  std::string run() {
    at_block_start_ = true;
    for (const Statement& s : parsed_.program.statements) {
      item(s.span, [&] { statement(s); });
    }
    flush_comments_before(std::numeric_limits<std::uint32_t>::max());
    return std::move(out_);
  }

 private:
  // ---- layout and comments ----

  std::string_view text(SourceSpan span) const {
    std::size_t start = std::min<std::size_t>(span.start, source_.size());
    std::size_t end = std::min<std::size_t>(std::max(span.start, span.end), source_.size());
    return source_.substr(start, end - start);
  }

  bool blank_line_between(std::uint32_t from, std::uint32_t to) const {
    if (from >= to) return false;
    std::string_view gap = text({from, to});
    return std::count(gap.begin(), gap.end(), '\n') >= 2;
  }

  void indent() { out_.append(2 * depth_, ' '); }

  // ---- line width ----
  //
  // Two choices depend on the width of the line: a closure or match arm whose body is one
  // simple statement goes on one line when it fits, and a list of arguments, elements or
  // fields that would run past kWidth is broken into one item per line. Both are decided
  // by printing the candidate flat (no breaks, one-line bodies) and measuring it, then
  // undoing that; the decision depends only on the tree, the comments and the column, so
  // printing the result again decides the same way.

  static constexpr std::size_t kWidth = 100;

  struct Saved {
    std::size_t size, next_comment, depth;
    std::uint32_t last_end;
    bool at_block_start;
  };
  Saved save() const {
    return Saved{out_.size(), next_comment_, depth_, last_end_, at_block_start_};
  }
  void restore(const Saved& saved) {
    out_.resize(saved.size);
    next_comment_ = saved.next_comment;
    depth_ = saved.depth;
    last_end_ = saved.last_end;
    at_block_start_ = saved.at_block_start;
  }

  // The width of the line being printed, in code points, up to kWidth + 1: a line is
  // only ever compared with kWidth, and looking further back than 4 * kWidth bytes (a code
  // point takes at most four) would make a long generated line cost the square of its
  // length.
  std::size_t line_width() const {
    const std::size_t window = std::min(out_.size(), 4 * kWidth + 4);
    std::size_t width = 0;
    for (std::size_t i = out_.size(); i > out_.size() - window; --i) {
      char c = out_[i - 1];
      if (c == '\n') return width;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;  // code points
    }
    return window == out_.size() ? width : std::max(width, kWidth + 1);
  }

  enum class Flat { Fits, TooWide, Multiline };
  Flat measure(const std::function<void()>& print) {
    Saved saved = save();
    bool was_flat = flat_;
    flat_ = true;
    print();
    flat_ = was_flat;
    Flat result = out_.find('\n', saved.size) != std::string::npos ? Flat::Multiline
                  : line_width() > kWidth                          ? Flat::TooWide
                                                                   : Flat::Fits;
    restore(saved);
    return result;
  }

  // `open` items `close` on one line, or, when that runs too wide, each item on a line of
  // its own one level deeper. No trailing comma: argument and list syntax refuse one.
  void sequence(std::string_view open, std::string_view close, std::string_view broken_open,
                std::string_view broken_close, std::size_t count,
                const std::function<void(std::size_t)>& element) {
    auto flat = [&] {
      out_ += open;
      for (std::size_t i = 0; i < count; ++i) {
        if (i) out_ += ", ";
        element(i);
      }
      out_ += close;
    };
    // A line already past the width before the list gains nothing from breaking it.
    if (flat_ || count == 0 || line_width() >= kWidth || measure(flat) != Flat::TooWide) {
      flat();
      return;
    }
    out_ += broken_open;
    out_ += '\n';
    ++depth_;
    for (std::size_t i = 0; i < count; ++i) {
      indent();
      element(i);
      if (i + 1 < count) out_ += ',';
      out_ += '\n';
    }
    --depth_;
    indent();
    out_ += broken_close;
  }

  void flush_comments_before(std::uint32_t pos) {
    const auto& comments = parsed_.comments;
    while (next_comment_ < comments.size() && comments[next_comment_].start < pos) {
      SourceSpan c = comments[next_comment_++];
      if (!at_block_start_ && blank_line_between(last_end_, c.start)) out_ += '\n';
      indent();
      out_ += text(c);
      out_ += '\n';
      last_end_ = std::max(last_end_, c.end);
      at_block_start_ = false;
    }
  }

  // One statement or member on lines of its own, with the comments before it and the one
  // that ends its last line.
  void item(SourceSpan span, const std::function<void()>& print) {
    flush_comments_before(span.start);
    if (!at_block_start_ && blank_line_between(last_end_, span.start)) out_ += '\n';
    at_block_start_ = false;
    indent();
    print();
    last_end_ = std::max(last_end_, span.end);
    const auto& comments = parsed_.comments;
    if (next_comment_ < comments.size()) {
      SourceSpan c = comments[next_comment_];
      std::size_t after = first_token_at(span.end);
      bool code_between =
          after < parsed_.tokens.size() && parsed_.tokens[after].span.start < c.start;
      if (c.start >= span.end && !code_between &&
          text({span.end, c.start}).find('\n') == std::string_view::npos) {
        out_ += ' ';
        out_ += text(c);
        last_end_ = c.end;
        ++next_comment_;
      }
    }
    out_ += '\n';
  }

  // The first token of `kind` at or after `pos`.
  const Token* token_from(std::uint32_t pos, TokenKind kind) const {
    const auto& tokens = parsed_.tokens;
    for (std::size_t i = first_token_at(pos); i < tokens.size(); ++i) {
      if (tokens[i].kind == kind) return &tokens[i];
    }
    return nullptr;
  }

  // Prints `{`, the statements, `}`; `from` is a position before the opening brace and
  // after anything else that could hold one. Returns the end of the closing brace.
  // `one_line`: a closure's or match arm's body, which may stand on one line.
  std::uint32_t block(const Block& body, std::uint32_t from, bool one_line = false) {
    const Token* open = token_from(from, TokenKind::LBrace);
    std::uint32_t after_open = open ? open->span.end : from;
    const Token* close =
        token_from(body.empty() ? after_open : body.back().span.end, TokenKind::RBrace);
    std::uint32_t close_start =
        close ? close->span.start : std::numeric_limits<std::uint32_t>::max();
    std::uint32_t close_end = close ? close->span.end : after_open;
    bool no_comments = next_comment_ >= parsed_.comments.size() ||
                       parsed_.comments[next_comment_].start >= close_start;
    if (one_line && body.size() == 1 && simple(body.front()) && no_comments) {
      auto print = [&] {
        out_ += "{ ";
        statement(body.front());
        out_ += " }";
      };
      if (flat_ || measure(print) == Flat::Fits) {
        print();
        last_end_ = std::max(last_end_, close_end);
        return close_end;
      }
    }
    return braces(after_open, close_start, close_end, [&] {
      for (const Statement& s : body) item(s.span, [&] { statement(s); });
    });
  }

  // The braces around lines printed by `inner`, or `{}` when there is nothing inside.
  std::uint32_t braces(std::uint32_t after_open, std::uint32_t close_start, std::uint32_t close_end,
                       const std::function<void()>& inner) {
    std::size_t mark = out_.size();
    out_ += "{\n";
    ++depth_;
    at_block_start_ = true;
    last_end_ = std::max(last_end_, after_open);
    std::size_t body_mark = out_.size();
    inner();
    flush_comments_before(close_start);
    --depth_;
    if (out_.size() == body_mark) {
      out_.resize(mark);
      out_ += "{}";
    } else {
      indent();
      out_ += '}';
    }
    at_block_start_ = false;
    last_end_ = std::max(last_end_, close_end);
    return close_end;
  }

  // ---- declarations and statements ----

  // The statements a one-line body may hold: no block of their own.
  static bool simple(const Statement& s) {
    return std::holds_alternative<Expression>(s.node) || std::holds_alternative<Return>(s.node) ||
           std::holds_alternative<Jettison>(s.node) || std::holds_alternative<Clip>(s.node) ||
           std::holds_alternative<Send>(s.node) || std::holds_alternative<Spawn>(s.node);
  }

  void statement(const Statement& s) {
    std::visit(Overloaded{
                   [&](const Dock& n) { out_ += "dock " + n.path; },
                   [&](const SystemDef& n) {
                     out_ += "system " + n.name + ' ';
                     members(n, s.span);
                   },
                   [&](const Expression& n) { expr(n.expr, kAssign); },
                   [&](const If& n) {
                     out_ += "if ";
                     condition(n.condition);
                     out_ += ' ';
                     std::uint32_t end = block(n.then_branch, n.condition.span.end);
                     if (n.else_branch) {
                       out_ += " else ";
                       block(*n.else_branch, end);
                     }
                   },
                   [&](const Orbit& n) {
                     out_ += "orbit ";
                     condition(n.condition);
                     out_ += ' ';
                     block(n.body, n.condition.span.end);
                   },
                   [&](const CapsuleDef& n) {
                     out_ += "capsule " + n.name;
                     if (n.parent) out_ += " extends " + *n.parent;
                     out_ += ' ';
                     capsule_members(n, s.span);
                   },
                   [&](const Jettison& n) { exit("jettison", n.value); },
                   [&](const Return& n) { exit("return", n.value); },
                   [&](const ExploreDivert& n) {
                     out_ += "explore ";
                     std::uint32_t end = block(n.explore_body, s.span.start);
                     out_ += " divert (" + n.error_binding + ") ";
                     block(n.divert_body, end);
                   },
                   [&](const Match& n) {
                     out_ += "match ";
                     condition(n.subject);
                     out_ += ' ';
                     arms(n);
                   },
                   [&](const Spawn& n) { spawn(n); },
                   [&](const Send& n) {
                     out_ += "send ";
                     expr(n.message, kAssign);
                     out_ += " to ";
                     expr(n.target, kAssign);
                   },
                   [&](const Clip&) { out_ += "clip"; },
                   [&](const Chamber& n) { chamber(n, s.span); },
                   [&](const ErrorNode&) { out_ += text(s.span); },
               },
               s.node);
  }

  void exit(const char* keyword, const std::optional<Expr>& value) {
    out_ += keyword;
    if (value) {
      out_ += ' ';
      expr(*value, kAssign);
    }
  }

  // `chamber` with the path as written: a string literal keeps its exact text (the tree
  // has lost its quotes), dotted names their dots; an `as` alias is kept too.
  void chamber(const Chamber& n, SourceSpan span) {
    out_ += "chamber ";
    const auto& tokens = parsed_.tokens;
    std::size_t i = first_token_at(span.start) + 1;  // after the keyword
    if (i < tokens.size() && tokens[i].kind == TokenKind::StringLiteral) {
      out_ += text(tokens[i].span);
    } else {
      std::string dotted = n.path;
      std::replace(dotted.begin(), dotted.end(), '/', '.');
      out_ += dotted;
    }
    for (; i + 1 < tokens.size() && tokens[i].span.end <= span.end; ++i) {
      if (tokens[i].kind == TokenKind::As) {
        out_ += " as " + tokens[i + 1].text;
        break;
      }
    }
  }

  std::size_t first_token_at(std::uint32_t pos) const {
    const auto& tokens = parsed_.tokens;
    auto it = std::lower_bound(tokens.begin(), tokens.end(), pos,
                               [](const Token& t, std::uint32_t p) { return t.span.start < p; });
    return static_cast<std::size_t>(it - tokens.begin());
  }

  // Conditions and match subjects stand before a block: one that ends in a capitalised
  // name would turn into a constructor taking that block, so it keeps parentheses.
  void condition(const Expr& e) {
    std::size_t mark = out_.size();
    expr(e, kAssign);
    std::size_t end = out_.size();
    std::size_t word = end;
    auto is_word = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (word > mark && is_word(out_[word - 1])) --word;
    bool capital = word < end && out_[word] >= 'A' && out_[word] <= 'Z';
    if (capital && out_.compare(word, end - word, "Vacuum") != 0) {
      out_.insert(mark, 1, '(');
      out_ += ')';
    }
  }

  void members(const SystemDef& n, SourceSpan span) {
    const Token* open = token_from(span.start, TokenKind::LBrace);
    std::uint32_t after_open = open ? open->span.end : span.start;
    const Token* close =
        token_from(n.body.empty() ? after_open : n.body.back().span.end, TokenKind::RBrace);
    braces(after_open, close ? close->span.start : span.end, close ? close->span.end : span.end,
           [&] {
             for (const SystemBody& member : n.body) {
               item(member.span, [&] { system_member(member); });
             }
           });
  }

  void system_member(const SystemBody& member) {
    std::visit(Overloaded{
                   [&](const FunctionDef& f) {
                     out_ += f.is_launch ? std::string("launch") : f.name;
                     parameters(f.parameters);
                     out_ += ' ';
                     block(f.body, member.span.start);
                   },
                   [&](const Permit& p) {
                     out_ += "permit " + p.capability + '(';
                     const Token* literal = token_from(member.span.start, TokenKind::StringLiteral);
                     out_ += literal ? text(literal->span) : "\"" + p.resource + "\"";
                     out_ += ')';
                   },
                   [&](const ErrorNode&) { out_ += text(member.span); },
               },
               member.node);
  }

  // Fields and methods in source order; fields written on one line stay on one line.
  void capsule_members(const CapsuleDef& n, SourceSpan span) {
    struct Member {
      SourceSpan span;
      std::size_t first_field = 0, field_count = 0;  // a run of fields
      const CapsuleMethod* method = nullptr;
    };
    std::vector<Member> list;
    std::size_t f = 0, m = 0;
    while (f < n.fields.size() || m < n.methods.size()) {
      bool take_field = m == n.methods.size() ||
                        (f < n.fields.size() && n.field_spans[f].start < n.methods[m].span.start);
      if (!take_field) {
        list.push_back(Member{n.methods[m].span, 0, 0, &n.methods[m]});
        ++m;
        continue;
      }
      SourceSpan field = n.field_spans[f];
      bool joins = !list.empty() && list.back().method == nullptr &&
                   text({list.back().span.end, field.start}).find('\n') == std::string_view::npos;
      if (joins) {
        list.back().span.end = field.end;
        ++list.back().field_count;
      } else {
        list.push_back(Member{field, f, 1, nullptr});
      }
      ++f;
    }
    const Token* open = token_from(span.start, TokenKind::LBrace);
    std::uint32_t after_open = open ? open->span.end : span.start;
    const Token* close =
        token_from(list.empty() ? after_open : list.back().span.end, TokenKind::RBrace);
    braces(after_open, close ? close->span.start : span.end, close ? close->span.end : span.end,
           [&] {
             for (const Member& member : list) {
               item(member.span, [&] {
                 if (member.method != nullptr) {
                   out_ += member.method->name;
                   parameters(member.method->parameters);
                   out_ += ' ';
                   block(member.method->body, member.span.start);
                   return;
                 }
                 for (std::size_t i = 0; i < member.field_count; ++i) {
                   if (i) out_ += ", ";
                   out_ += n.fields[member.first_field + i];
                 }
               });
             }
           });
  }

  void arms(const Match& n) {
    const Token* open = token_from(n.subject.span.end, TokenKind::LBrace);
    std::uint32_t after_open = open ? open->span.end : n.subject.span.end;
    const Token* close =
        token_from(n.arms.empty() ? after_open : n.arms.back().span.end, TokenKind::RBrace);
    braces(after_open, close ? close->span.start : after_open, close ? close->span.end : after_open,
           [&] {
             for (const MatchArm& arm : n.arms) {
               item(arm.span, [&] {
                 pattern(arm);
                 out_ += " => ";
                 block(arm.body, arm.span.start, true);
               });
             }
           });
  }

  void pattern(const MatchArm& arm) {
    std::visit(Overloaded{
                   [&](const Wildcard&) { out_ += '_'; },
                   [&](const NumberLit& p) {
                     const Token* t = token_from(arm.span.start, TokenKind::Number);
                     out_ += t ? std::string(text(t->span)) : number_text(p.value);
                   },
                   [&](const StringLit& p) { out_ += "\"" + p.value + "\""; },
                   [&](const VacuumLit&) { out_ += "Vacuum"; },
                   [&](const TypeCheck& p) { out_ += p.class_name; },
                   [&](const Binding& p) { out_ += p.name; },
               },
               arm.pattern.node);
  }

  void parameters(const std::vector<std::string>& names) {
    out_ += '(';
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out_ += ", ";
      out_ += names[i];
    }
    out_ += ')';
  }

  void spawn(const Spawn& n) {
    out_ += "spawn " + n.function;
    arguments(n.arguments);
  }

  // ---- expressions ----

  static std::string number_text(double v) {
    char buffer[400];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    return r.ec == std::errc() ? std::string(buffer, r.ptr) : std::string("0");
  }

  void arguments(const std::vector<Expr>& list) {
    sequence("(", ")", "(", ")", list.size(), [&](std::size_t i) { expr(list[i], kAssign); });
  }

  // An expression that must bind at least as tightly as `min`; a looser one gets
  // parentheses (the tree can only hold it there because the source had them). Along a
  // chain the links are printed in a loop: heads going down, tails coming back up.
  void expr(const Expr& e, int min) {
    if (prec(e) < min) {
      out_ += '(';
      expr(e, kAssign);
      out_ += ')';
      return;
    }
    std::vector<const Expr*> spine;
    const Expr* at = &e;
    for (const Expr* below = chain_child(*at);
         below != nullptr && prec(*below) >= chain_operand_prec(*at); below = chain_child(*at)) {
      spine.push_back(at);
      at = below;
    }
    if (const Expr* below = chain_child(*at)) {
      // A link whose operand needs parentheses: real nesting, one level of recursion.
      expr(*below, kPrimary);
      tail(*at);
    } else {
      single(*at);
    }
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) tail(**it);
  }

  void tail(const Expr& link) {
    if (const auto* n = std::get_if<Binary>(&link.node)) {
      out_ += ' ';
      out_ += binary_op_text(n->op);
      out_ += ' ';
      expr(*n->right, op_prec(n->op) + 1);
    } else if (const auto* n = std::get_if<FunctionCall>(&link.node)) {
      arguments(n->arguments);
    } else if (const auto* n = std::get_if<GetProperty>(&link.node)) {
      out_ += '.' + n->property;
    } else if (const auto* n = std::get_if<ListAccess>(&link.node)) {
      out_ += '[';
      expr(*n->index, kAssign);
      out_ += ']';
    }
  }

  void single(const Expr& e) {
    std::visit(Overloaded{
                   [&](const Literal& n) {
                     if (n.value.kind == LiteralValue::Kind::Vacuum) {
                       out_ += "Vacuum";
                     } else {
                       out_ += n.value.boolean ? "true" : "false";
                     }
                   },
                   // As written (007 stays 007): the token, without any parentheses the
                   // expression's span may include.
                   [&](const Number& n) {
                     const Token* t = token_from(e.span.start, TokenKind::Number);
                     out_ += t ? std::string(text(t->span)) : number_text(n.value);
                   },
                   [&](const StringLiteral& n) { out_ += "\"" + n.value + "\""; },
                   [&](const Identifier& n) { out_ += n.name; },
                   [&](const Assignment& n) {
                     out_ += n.target + " = ";
                     expr(*n.value, kAssign);
                   },
                   [&](const SetProperty& n) {
                     expr(*n.object, kPostfix);
                     out_ += '.' + n.property + " = ";
                     expr(*n.value, kAssign);
                   },
                   [&](const MakeRef& n) {
                     out_ += "ref ";
                     expr(*n.operand, kUnary);
                   },
                   [&](const ListInit& n) {
                     sequence("[", "]", "[", "]", n.elements.size(),
                              [&](std::size_t i) { expr(n.elements[i], kAssign); });
                   },
                   [&](const New& n) {
                     out_ += n.class_name;
                     if (n.fields.empty()) {
                       out_ += " {}";
                       return;
                     }
                     sequence(" { ", " }", " {", "}", n.fields.size(), [&](std::size_t i) {
                       out_ += n.fields[i].first + ": ";
                       expr(n.fields[i].second, kAssign);
                     });
                   },
                   [&](const SelfRef&) { out_ += "self"; },
                   [&](const ClosureExpr& n) {
                     out_ += "fn";
                     parameters(n.parameters);
                     out_ += ' ';
                     block(n.body, e.span.start, true);
                   },
                   [&](const SuperCall& n) {
                     out_ += "super." + n.method;
                     arguments(n.arguments);
                   },
                   [&](const Receive&) { out_ += "receive"; },
                   [&](const Spawn& n) { spawn(n); },
                   [&](const ErrorNode&) { out_ += text(e.span); },
                   // Links never arrive here whole (expr takes them apart).
                   [&](const Binary&) {},
                   [&](const FunctionCall&) {},
                   [&](const GetProperty&) {},
                   [&](const ListAccess&) {},
               },
               e.node);
  }

  const TolerantParse& parsed_;
  std::string_view source_;
  std::string out_;
  std::size_t depth_ = 0;
  std::size_t next_comment_ = 0;
  std::uint32_t last_end_ = 0;
  bool at_block_start_ = true;
  bool flat_ = false;  // measuring: no breaks, every body that may stand on one line does
};

}  // namespace

std::string print_program(const TolerantParse& parsed, std::string_view source) {
  return Printer(parsed, source).run();
}

}  // namespace vantorel
