// Outline, definition, hover and completion over the token stream of a document. The
// outline is the one structure they share: declarations with their spans, and the scopes
// of function, method and closure bodies with the names bound in them.
#include "driver/lsp_features.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "front/chamber.hpp"
#include "support/file_io.hpp"
#include "vm/library.hpp"
#include "vm/service_catalogue.hpp"

namespace vantorel::lsp {

namespace {

using K = TokenKind;

// Walks the token stream once, left to right, with a stack of open braces (frames), and fills an
// Outline with symbols and scopes. Symbols and scopes are referred to by their index in the
// outline's vectors, and -1 stands for none.
class OutlineBuilder {
 public:
  // Scope 0 covers the whole text and has no parent and no symbol. current_scope() falls back to
  // it, so names bound outside any body land there.
  OutlineBuilder(const std::vector<Token>& tokens, std::size_t text_size)
      : t_(tokens), text_end_(clamp_offset(text_size)) {
    out_.scopes.push_back(Scope{SourceSpan{0, text_end_}, -1, -1, {}});
  }

  // Each step returns an index greater than the one it was given, so the loop ends. An unbalanced
  // `{` leaves frames that are closed here at the text's end.
  Outline build() {
    std::size_t i = 0;
    while (i < t_.size()) i = step(i);
    // Whatever is still open runs to the end of the text.
    while (!frames_.empty()) close(text_end_);
    return std::move(out_);
  }

 private:
  // System and Capsule are the bodies of those declarations, Body is a function, method, launch or
  // closure body, and Block is any other brace.
  enum class FrameKind { System, Capsule, Body, Block };
  // symbol and scope are -1 when the brace opened neither, as for every Block.
  struct Frame {
    FrameKind kind;
    int symbol;
    int scope;
  };

  bool is(std::size_t i, K kind) const { return i < t_.size() && t_[i].kind == kind; }
  bool name_at(std::size_t i) const { return is(i, K::Identifier); }
  // What the innermost open brace belongs to; a plain block outside any (Block) at the top.
  FrameKind context() const { return frames_.empty() ? FrameKind::Block : frames_.back().kind; }
  bool top_level() const { return frames_.empty(); }
  // Blocks carry no scope, so a name assigned inside an `if` or loop block binds in the nearest
  // enclosing body's scope, or in scope 0.
  int current_scope() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->scope >= 0) return it->scope;
    }
    return 0;
  }
  // The innermost open system or capsule, which becomes the container of functions, methods,
  // fields, permits and launch; -1 at the top level.
  int current_container() const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->kind == FrameKind::System || it->kind == FrameKind::Capsule) return it->symbol;
    }
    return -1;
  }

  // The span runs from the keyword (or name) to the end of the name for now. open_body or close
  // later stretches its end over the body.
  int add_symbol(SymbolKind kind, std::string name, SourceSpan name_span, std::uint32_t start) {
    Symbol s;
    s.kind = kind;
    s.name = std::move(name);
    s.name_span = name_span;
    s.span = SourceSpan{start, name_span.end};
    out_.symbols.push_back(std::move(s));
    return static_cast<int>(out_.symbols.size()) - 1;
  }

  // The parent is whatever scope is current when the header is seen, before the body's frame is
  // pushed. The end stays at the text's end until the body closes.
  int add_scope(std::uint32_t start, int symbol) {
    out_.scopes.push_back(Scope{SourceSpan{start, text_end_}, current_scope(), symbol, {}});
    return static_cast<int>(out_.scopes.size()) - 1;
  }

  // Only the first binding of a name in a scope is kept, so a later `x = ...` reassignment still
  // points back at the first one.
  void bind(int scope, const Token& name, bool parameter) {
    auto& locals = out_.scopes[static_cast<std::size_t>(scope)].locals;
    for (const Local& l : locals) {
      if (l.name == name.text) return;  // the first binding is the definition
    }
    locals.push_back(Local{name.text, name.span, parameter});
  }

  // `( a, b )` starting at `i` (the parenthesis); returns the index after `)`, or where
  // the list stopped making sense.
  std::size_t parameters(std::size_t i, std::vector<const Token*>& names) const {
    if (!is(i, K::LParen)) return i;
    ++i;
    while (name_at(i) || is(i, K::Comma)) {
      if (name_at(i)) names.push_back(&t_[i]);
      ++i;
    }
    return is(i, K::RParen) ? i + 1 : i;
  }

  // Opens the body of a declaration when its `{` stands at `i`; returns the next index.
  std::size_t open_body(std::size_t i, FrameKind kind, int symbol, int scope) {
    if (!is(i, K::LBrace)) {
      if (symbol >= 0) out_.symbols[static_cast<std::size_t>(symbol)].span.end = t_[i - 1].span.end;
      if (scope >= 0) out_.scopes[static_cast<std::size_t>(scope)].span.end = t_[i - 1].span.end;
      return i;
    }
    // The matching `}` pops this frame in close() and sets the final ends.
    frames_.push_back(Frame{kind, symbol, scope});
    return i + 1;
  }

  // Callers make sure a frame is open: build() loops while frames remain, and step() ignores a `}`
  // with none open.
  void close(std::uint32_t end) {
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.symbol >= 0) out_.symbols[static_cast<std::size_t>(f.symbol)].span.end = end;
    if (f.scope >= 0) out_.scopes[static_cast<std::size_t>(f.scope)].span.end = end;
  }

  // A function, method or closure header at `i` (its name, or `fn`, or `launch`): binds
  // the parameters in a new scope and opens the body.
  std::size_t function_like(std::size_t i, std::size_t paren, int symbol) {
    std::vector<const Token*> names;
    std::size_t j = parameters(paren, names);
    int scope = add_scope(t_[i].span.start, symbol);
    for (const Token* n : names) bind(scope, *n, true);
    if (symbol >= 0) {
      auto& params = out_.symbols[static_cast<std::size_t>(symbol)].parameters;
      for (const Token* n : names) params.push_back(n->text);
    }
    return open_body(j, FrameKind::Body, symbol, scope);
  }

  // Declarations are recognised only in their context: systems, capsules and imports at the top
  // level, permits and launch directly in a system, functions directly in a system, and methods
  // and fields directly in a capsule. Anything else advances by one token.
  std::size_t step(std::size_t i) {
    const Token& tok = t_[i];
    switch (tok.kind) {
      case K::System:
        // A `system` keyword not followed by a name, or one that is not at the top level, is
        // skipped like any other token.
        if (top_level() && name_at(i + 1)) {
          int s = add_symbol(SymbolKind::System, t_[i + 1].text, t_[i + 1].span, tok.span.start);
          return open_body(i + 2, FrameKind::System, s, -1);
        }
        break;
      case K::Capsule:
        if (top_level() && name_at(i + 1)) {
          int s = add_symbol(SymbolKind::Capsule, t_[i + 1].text, t_[i + 1].span, tok.span.start);
          std::size_t j = i + 2;
          if (is(j, K::Extends) && name_at(j + 1)) {
            // The parent is kept as text. receiver_capsule() and capsule_members() resolve it by
            // name later.
            out_.symbols[static_cast<std::size_t>(s)].parent = t_[j + 1].text;
            j += 2;
          }
          return open_body(j, FrameKind::Capsule, s, -1);
        }
        break;
      // `chamber "lib/math.vrl"` gives path lib/math.vrl and module math, the file's stem. A
      // dotted name is joined with "/" for a chamber and "." for a dock, so `dock a.b` gives path
      // a.b and module b. A trailing `as x` makes the module x.
      case K::Chamber:
      case K::Dock: {
        if (!top_level()) break;
        std::size_t j = i + 1;
        std::string path;
        std::string module;
        const char* joiner = tok.kind == K::Chamber ? "/" : ".";
        if (tok.kind == K::Chamber && is(j, K::StringLiteral)) {
          std::string_view raw = t_[j].text;
          while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
          while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
          path = std::string(raw);
          module = std::filesystem::path(path).stem().string();
          ++j;
        } else if (name_at(j)) {
          path = module = t_[j].text;
          ++j;
          while (is(j, K::Dot) && name_at(j + 1)) {
            path += joiner;
            path += t_[j + 1].text;
            module = t_[j + 1].text;
            j += 2;
          }
        } else {
          // Neither a string nor a name follows, so no symbol is recorded.
          break;
        }
        if (is(j, K::As) && name_at(j + 1)) {
          module = t_[j + 1].text;
          j += 2;
        }
        // The name span runs from the first token after the keyword to the last token consumed,
        // alias included. definition() matches the cursor against this whole range.
        SourceSpan name_span{t_[i + 1].span.start, t_[j - 1].span.end};
        int s = add_symbol(tok.kind == K::Chamber ? SymbolKind::Chamber : SymbolKind::Dock, path,
                           name_span, tok.span.start);
        out_.symbols[static_cast<std::size_t>(s)].module = module;
        return j;
      }
      case K::Permit:
        // Segments after a dot may be keywords, since operation names may be keywords. An optional
        // `(literal)` is appended with the literal token's text, and its closing parenthesis may
        // be missing.
        if (context() == FrameKind::System && name_at(i + 1)) {
          std::size_t j = i + 2;
          std::string name = t_[i + 1].text;
          while (is(j, K::Dot) &&
                 (name_at(j + 1) || (j + 1 < t_.size() && !keyword_text(t_[j + 1].kind).empty()))) {
            name += '.';
            name += name_at(j + 1) ? t_[j + 1].text : std::string(keyword_text(t_[j + 1].kind));
            j += 2;
          }
          if (is(j, K::LParen) && is(j + 1, K::StringLiteral)) {
            name += "(" + t_[j + 1].text + ")";
            j += 2;
            if (is(j, K::RParen)) ++j;
          }
          int s = add_symbol(SymbolKind::Permit, name,
                             SourceSpan{t_[i + 1].span.start, t_[j - 1].span.end}, tok.span.start);
          out_.symbols[static_cast<std::size_t>(s)].container = current_container();
          return j;
        }
        break;
      case K::Launch:
        if (context() == FrameKind::System && is(i + 1, K::LParen)) {
          // launch becomes a Function named "launch" whose span is its keyword. completion() hides
          // it when it has no parameters.
          int s = add_symbol(SymbolKind::Function, "launch", tok.span, tok.span.start);
          out_.symbols[static_cast<std::size_t>(s)].container = current_container();
          return function_like(i, i + 1, s);
        }
        break;
      case K::Fn:
        // A closure gets a scope but no symbol, so enclosing_capsule() looks straight through it
        // to the method around it.
        if (is(i + 1, K::LParen)) return function_like(i, i + 1, -1);
        break;
      case K::Identifier: {
        FrameKind ctx = context();
        // Only the direct context counts. Inside a method body the context is Body, so calls there
        // are not mistaken for declarations.
        if ((ctx == FrameKind::System || ctx == FrameKind::Capsule) && is(i + 1, K::LParen)) {
          SymbolKind kind = ctx == FrameKind::System ? SymbolKind::Function : SymbolKind::Method;
          int s = add_symbol(kind, tok.text, tok.span, tok.span.start);
          out_.symbols[static_cast<std::size_t>(s)].container = current_container();
          return function_like(i, i + 1, s);
        }
        // In a capsule body, every other identifier is taken as a field, one symbol per
        // occurrence.
        if (ctx == FrameKind::Capsule) {
          int s = add_symbol(SymbolKind::Field, tok.text, tok.span, tok.span.start);
          out_.symbols[static_cast<std::size_t>(s)].container = current_container();
          return i + 1;
        }
        // `self.x = ...` assigns a member, not a local, so a name right after a dot is not bound.
        bool after_dot = i > 0 && t_[i - 1].kind == K::Dot;
        if (!after_dot && is(i + 1, K::Assign)) bind(current_scope(), tok, false);
        // A match arm's binding pattern: a lower-case name before `=>`.
        if (is(i + 1, K::FatArrow) && tok.text != "_" &&
            !(tok.text[0] >= 'A' && tok.text[0] <= 'Z')) {
          bind(current_scope(), tok, false);
        }
        break;
      }
      case K::Divert:
        // The name right after `divert(` is bound in the current scope.
        if (is(i + 1, K::LParen) && name_at(i + 2)) bind(current_scope(), t_[i + 2], false);
        break;
      case K::LBrace: frames_.push_back(Frame{FrameKind::Block, -1, -1}); break;
      case K::RBrace:
        // A stray `}` with nothing open is ignored rather than popping an empty stack.
        if (!frames_.empty()) close(tok.span.end);
        break;
      default: break;
    }
    return i + 1;
  }

  // A reference only: the tokens must outlive the builder, which build_outline() constructs and
  // uses in one expression.
  const std::vector<Token>& t_;
  std::uint32_t text_end_;
  std::vector<Frame> frames_;
  Outline out_;
};

// ---- positions and tokens ----

json range_json(const Document& doc, std::size_t start, std::size_t end) {
  // Byte offsets become line and UTF-16 positions through the document's LineIndex, so they must
  // lie within doc.text.
  Position a = doc.lines.position(doc.text, start);
  Position b = doc.lines.position(doc.text, end);
  return json{{"start", {{"line", a.line}, {"character", a.character}}},
              {"end", {{"line", b.line}, {"character", b.character}}}};
}

// The name a token stands for where a name may stand: identifiers, and after a dot the
// keywords that double as operation names (net.send).
std::string token_name(const std::vector<Token>& tokens, std::size_t i) {
  // `transmit` is a keyword token that names the built-in. Any other non-identifier gives an empty
  // name unless it stands after a dot and keyword_text() knows it.
  const Token& t = tokens[i];
  if (t.kind == K::Identifier) return t.text;
  if (t.kind == K::Transmit) return "transmit";
  if (i > 0 && tokens[i - 1].kind == K::Dot) return std::string(keyword_text(t.kind));
  return {};
}

// The token under the cursor: one that contains it, or ends right at it (the cursor just
// after a name). -1 when there is none.
long token_at(const std::vector<Token>& tokens, std::size_t offset) {
  // Tokens are sorted by start. With tokens [0,2) and [4,6), offset 2 finds the first token (the
  // cursor just after it), while offset 3 falls in the gap: 3 is past that token's end 2, so the
  // result is -1.
  auto it = std::upper_bound(tokens.begin(), tokens.end(), offset,
                             [](std::size_t o, const Token& t) { return o < t.span.start; });
  // `it` is the first token starting after the offset; the one before may hold it.
  if (it == tokens.begin()) return -1;
  --it;
  if (offset > it->span.end) return -1;
  return static_cast<long>(it - tokens.begin());
}

// Among the scopes whose inclusive span holds the offset, the one with the latest start wins, and
// ties go to the later index. Since bodies nest, that is the innermost. Scope 0 is the fallback.
int scope_at(const Outline& outline, std::uint32_t offset) {
  int best = 0;
  for (std::size_t s = 1; s < outline.scopes.size(); ++s) {
    const Scope& sc = outline.scopes[s];
    if (sc.span.start <= offset && offset <= sc.span.end &&
        sc.span.start >= outline.scopes[static_cast<std::size_t>(best)].span.start) {
      best = static_cast<int>(s);
    }
  }
  return best;
}

// Walks from the given scope out through parents, so the nearest binding shadows outer ones. The
// pointer is into the outline and lives as long as it does.
const Local* find_local(const Outline& outline, int scope, std::string_view name) {
  for (int s = scope; s >= 0; s = outline.scopes[static_cast<std::size_t>(s)].parent) {
    for (const Local& l : outline.scopes[static_cast<std::size_t>(s)].locals) {
      if (l.name == name) return &l;
    }
  }
  return nullptr;
}

// The capsule whose method holds the offset, or -1.
int enclosing_capsule(const Outline& outline, int scope) {
  for (int s = scope; s >= 0; s = outline.scopes[static_cast<std::size_t>(s)].parent) {
    int sym = outline.scopes[static_cast<std::size_t>(s)].symbol;
    if (sym >= 0 && outline.symbols[static_cast<std::size_t>(sym)].kind == SymbolKind::Method) {
      return outline.symbols[static_cast<std::size_t>(sym)].container;
    }
  }
  return -1;
}

// A container of -2 matches any container, while -1 matches only top-level symbols.
const Symbol* find_symbol(const Outline& outline, SymbolKind kind, std::string_view name,
                          int container = -2);
int symbol_index(const Outline& outline, SymbolKind kind, std::string_view name);

// The capsule whose members `self.` or `super.` reach inside a method, or -1.
int receiver_capsule(const Outline& o, TokenKind receiver, int scope) {
  if (receiver != K::SelfKw && receiver != K::SuperKw) return -1;
  int capsule = enclosing_capsule(o, scope);
  if (capsule < 0 || receiver == K::SelfKw) return capsule;
  return symbol_index(o, SymbolKind::Capsule, o.symbols[static_cast<std::size_t>(capsule)].parent);
}

// Linear search; the first match in source order wins.
const Symbol* find_symbol(const Outline& outline, SymbolKind kind, std::string_view name,
                          int container) {
  for (const Symbol& s : outline.symbols) {
    if (s.kind == kind && s.name == name && (container == -2 || s.container == container))
      return &s;
  }
  return nullptr;
}

// The index comes from the pointer's distance to the start of the symbol vector.
int symbol_index(const Outline& outline, SymbolKind kind, std::string_view name) {
  const Symbol* s = find_symbol(outline, kind, name);
  return s == nullptr ? -1 : static_cast<int>(s - outline.symbols.data());
}

// A function add with parameters a and b gives "add(a, b)".
std::string signature(const Symbol& s) {
  std::string out = s.name + "(";
  for (std::size_t i = 0; i < s.parameters.size(); ++i) {
    if (i > 0) out += ", ";
    out += s.parameters[i];
  }
  return out + ")";
}

// The argument array ends at the first entry of kind None, and a Rest argument gets "...":
// arguments x and a rest y give "name(x, y...)".
std::string service_signature(const ServiceInfo& info) {
  std::string out = std::string(info.source_name) + "(";
  bool first = true;
  for (const ServiceArg& a : info.args) {
    if (a.kind == ArgKind::None) break;
    if (!first) out += ", ";
    first = false;
    out += a.kind == ArgKind::Rest ? std::string(a.name) + "..." : std::string(a.name);
  }
  return out + ")";
}

const ServiceInfo* find_service_info(std::string_view module, std::string_view operation) {
  auto sc = find_service(module, operation);
  return sc ? &service_info(*sc) : nullptr;
}

// A chamber module opened from disk for its outline: modules are small, a hand-written
// one of 10,000 lines is well under a megabyte.
constexpr std::size_t kMaxChamberFileBytes = std::size_t{16} << 20;
// doc owns the text that the scan's and outline's spans index into; scan and outline are built
// from doc.text in open_chamber().
struct ChamberFile {
  std::filesystem::path path;
  Document doc;
  Scan scan;
  Outline outline;
};

// Located relative to the current document's directory, read, scanned and outlined again on every
// call, since nothing is cached. Any failure gives nullopt, which callers turn into no result.
std::optional<ChamberFile> open_chamber(const View& view, const Symbol& chamber) {
  ChamberResolver resolver(document_base_dir(view.doc.uri));
  auto located = resolver.locate(chamber.name);
  if (!located) return std::nullopt;
  // Only a regular file of a reasonable size: an import may name a device or a pipe, which
  // a request must not wait on.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(located.value(), ec)) return std::nullopt;
  auto read = read_file_utf8(located.value().string(), kMaxChamberFileBytes);
  if (!read) return std::nullopt;
  ChamberFile file;
  file.path = located.value();
  file.doc.uri = path_to_uri(file.path);
  file.doc.set_text(std::move(read).value());
  file.scan = scan_tokens(file.doc.text);
  file.outline = build_outline(file.scan.tokens, file.doc.text.size());
  return file;
}

json location(const Document& doc, SourceSpan span) {
  return json{{"uri", doc.uri}, {"range", range_json(doc, span.start, span.end)}};
}

// Library methods of every receiver kind, for completion and hover after a dot.
struct LibraryMethod {
  std::string_view name;
  std::string receivers;
  int min_args;
  int max_args;
};
// Rows with the same name from several tables merge into one entry. The first table's counts are
// kept and later receivers are appended: a name in both text and list methods shows "text, list".
// The list is rebuilt on each call.
std::vector<LibraryMethod> library_methods() {
  std::vector<LibraryMethod> out;
  auto add = [&](std::span<const MethodRow> rows, std::string_view receiver) {
    for (const MethodRow& row : rows) {
      auto it = std::find_if(out.begin(), out.end(),
                             [&](const LibraryMethod& m) { return m.name == row.name; });
      if (it == out.end()) {
        out.push_back(LibraryMethod{row.name, std::string(receiver), row.min_args,
                                    row.max_args == kAnyCount ? -1 : row.max_args});
      } else {
        it->receivers += ", " + std::string(receiver);
      }
    }
  };
  add(every_value_methods(), "every value");
  add(float_methods(), "number");
  add(text_methods(), "text");
  add(list_methods(), "list");
  add(map_methods(), "map");
  return out;
}

// (1, -1) gives "1 or more arguments", (1, 1) gives "1 argument", and (0, 2) gives "0 to 2
// arguments".
std::string arg_count_text(const LibraryMethod& m) {
  if (m.max_args < 0) return std::to_string(m.min_args) + " or more arguments";
  if (m.min_args == m.max_args) {
    return std::to_string(m.min_args) + (m.min_args == 1 ? " argument" : " arguments");
  }
  return std::to_string(m.min_args) + " to " + std::to_string(m.max_args) + " arguments";
}

// A fenced code block for the language, then the prose after a blank line when there is any.
json markdown(std::string code, std::string text) {
  std::string value = "```vantorel\n" + code + "\n```";
  if (!text.empty()) value += "\n\n" + text;
  return json{{"kind", "markdown"}, {"value", value}};
}

bool is_system_name(const Outline& o, std::string_view n) {
  return find_symbol(o, SymbolKind::System, n) != nullptr;
}

// Matches by module name, which is the alias or the file stem, and the first chamber in source
// order wins. Docks are not searched.
const Symbol* chamber_by_module(const Outline& o, std::string_view module) {
  for (const Symbol& s : o.symbols) {
    if (s.kind == SymbolKind::Chamber && s.module == module) return &s;
  }
  return nullptr;
}

// Members (fields and methods) of a capsule and its ancestors, nearest first.
std::vector<const Symbol*> capsule_members(const Outline& o, int capsule) {
  std::vector<const Symbol*> out;
  std::set<int> seen;
  while (capsule >= 0 && seen.insert(capsule).second) {
    for (const Symbol& s : o.symbols) {
      if (s.container == capsule && (s.kind == SymbolKind::Field || s.kind == SymbolKind::Method)) {
        out.push_back(&s);
      }
    }
    capsule =
        symbol_index(o, SymbolKind::Capsule, o.symbols[static_cast<std::size_t>(capsule)].parent);
  }
  return out;
}

}  // namespace

Outline build_outline(const std::vector<Token>& tokens, std::size_t text_size) {
  return OutlineBuilder(tokens, text_size).build();
}

// kLspKind is indexed by the SymbolKind's integer value, so its entries follow that enum's order.
json document_symbols(const View& view) {
  const auto& symbols = view.outline.symbols;
  static constexpr int kLspKind[] = {3, 5, 8, 6, 12, 20, 2, 4};
  std::vector<json> built(symbols.size());
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const Symbol& s = symbols[i];
    std::string detail;
    if (s.kind == SymbolKind::Function || s.kind == SymbolKind::Method) detail = signature(s);
    if (s.kind == SymbolKind::Capsule && !s.parent.empty()) detail = "extends " + s.parent;
    if (s.kind == SymbolKind::Chamber) detail = "chamber " + s.module;
    // The range is widened to hold the name span too, so the selection range always lies inside
    // it.
    SourceSpan span{std::min(s.span.start, s.name_span.start),
                    std::max(s.span.end, s.name_span.end)};
    json& b = built[i];
    b["name"] = s.name.empty() ? std::string("?") : s.name;
    b["detail"] = std::move(detail);
    b["kind"] = kLspKind[static_cast<int>(s.kind)];
    b["range"] = range_json(view.doc, span.start, span.end);
    b["selectionRange"] = range_json(view.doc, s.name_span.start, s.name_span.end);
    b["children"] = json::array();
  }
  // Members come after their container, so filling children from the back keeps order.
  json top = json::array();
  // A container always has a smaller index than its members. Going from the back and inserting at
  // the front keeps the members in source order, and each entry is moved only after its own
  // children were attached.
  for (std::size_t i = symbols.size(); i-- > 0;) {
    int c = symbols[i].container;
    if (c >= 0) {
      auto& children = built[static_cast<std::size_t>(c)]["children"];
      children.insert(children.begin(), std::move(built[i]));
    }
  }
  // Members were moved into their containers above. Only entries with no container remain to be
  // listed here.
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (symbols[i].container < 0) top.push_back(std::move(built[i]));
  }
  return top;
}

// Tries, in order: a chamber import under the cursor, then a name after a dot (chamber module,
// system, member), then a local, then a top-level function, capsule or system, and finally the
// functions of each imported chamber. Returns null when nothing matches.
json definition(const View& view, Position position) {
  const auto& tokens = view.tokens;
  const Outline& o = view.outline;
  std::size_t offset = view.doc.lines.offset(view.doc.text, position);
  long at = token_at(tokens, offset);
  if (at < 0) return nullptr;
  std::size_t i = static_cast<std::size_t>(at);
  // A chamber import: its file.
  for (const Symbol& s : o.symbols) {
    if (s.kind == SymbolKind::Chamber && s.name_span.start <= offset && offset <= s.name_span.end) {
      auto file = open_chamber(view, s);
      if (!file) return nullptr;
      return location(file->doc, SourceSpan{0, 0});
    }
  }
  std::string name = token_name(tokens, i);
  if (name.empty()) return nullptr;
  bool after_dot = i > 0 && tokens[i - 1].kind == K::Dot;
  if (after_dot) {
    std::string object = i >= 2 ? token_name(tokens, i - 2) : std::string();
    if (const Symbol* chamber = chamber_by_module(o, object)) {
      if (auto file = open_chamber(view, *chamber)) {
        if (const Symbol* f = find_symbol(file->outline, SymbolKind::Function, name)) {
          return location(file->doc, f->name_span);
        }
      }
      // When the object names a chamber module the search stops here, even if no function was
      // found.
      return nullptr;
    }
    if (is_system_name(o, object)) {
      int sys = symbol_index(o, SymbolKind::System, object);
      if (const Symbol* f = find_symbol(o, SymbolKind::Function, name, sys))
        return location(view.doc, f->name_span);
    }
    // A member: of the enclosing capsule for `self`, else of any capsule (methods first).
    int capsule = receiver_capsule(o, i >= 2 ? tokens[i - 2].kind : K::Comment,
                                   scope_at(o, clamp_offset(offset)));
    if (capsule >= 0) {
      for (const Symbol* m : capsule_members(o, capsule)) {
        if (m->name == name) return location(view.doc, m->name_span);
      }
    }
    // For any other receiver, the first method with the name wins, and fields are checked only
    // after methods.
    for (SymbolKind kind : {SymbolKind::Method, SymbolKind::Field}) {
      if (const Symbol* m = find_symbol(o, kind, name)) return location(view.doc, m->name_span);
    }
    return nullptr;
  }
  if (const Local* l = find_local(o, scope_at(o, clamp_offset(offset)), name)) {
    return location(view.doc, l->span);
  }
  for (SymbolKind kind : {SymbolKind::Function, SymbolKind::Capsule, SymbolKind::System}) {
    if (const Symbol* s = find_symbol(o, kind, name)) return location(view.doc, s->name_span);
  }
  // A function of an imported chamber, called by its plain name.
  for (const Symbol& s : o.symbols) {
    if (s.kind != SymbolKind::Chamber) continue;
    if (auto file = open_chamber(view, s)) {
      if (const Symbol* f = find_symbol(file->outline, SymbolKind::Function, name)) {
        return location(file->doc, f->name_span);
      }
    }
  }
  return nullptr;
}

// The hover range is the token under the cursor. Names after a dot are tried against services
// first, then outline symbols, then built-in methods.
json hover(const View& view, Position position) {
  const auto& tokens = view.tokens;
  const Outline& o = view.outline;
  std::size_t offset = view.doc.lines.offset(view.doc.text, position);
  long at = token_at(tokens, offset);
  if (at < 0) return nullptr;
  std::size_t i = static_cast<std::size_t>(at);
  std::string name = token_name(tokens, i);
  if (name.empty()) return nullptr;
  json contents;
  bool after_dot = i > 0 && tokens[i - 1].kind == K::Dot;
  std::string object = after_dot && i >= 2 ? token_name(tokens, i - 2) : std::string();
  int scope = scope_at(o, clamp_offset(offset));
  if (after_dot) {
    if (const ServiceInfo* info = find_service_info(object, name)) {
      std::string text = info->capability.empty()
                             ? "Needs no permit."
                             : "Needs `permit " + std::string(info->capability) +
                                   "(\"...\")` covering a literal first argument.";
      contents = markdown(service_signature(*info), text);
    } else {
      // The first symbol in source order that fits wins. Methods and fields always have a capsule
      // container, so indexing by it is in range.
      for (const Symbol& s : o.symbols) {
        if (s.name != name) continue;
        if (s.kind == SymbolKind::Method) {
          contents = markdown(
              o.symbols[static_cast<std::size_t>(s.container)].name + "." + signature(s), "method");
          break;
        }
        if (s.kind == SymbolKind::Field) {
          contents = markdown(o.symbols[static_cast<std::size_t>(s.container)].name + "." + s.name,
                              "field");
          break;
        }
        if (s.kind == SymbolKind::Function && s.container >= 0 &&
            o.symbols[static_cast<std::size_t>(s.container)].name == object) {
          contents = markdown("fn " + signature(s), "in system " + object);
          break;
        }
      }
      if (contents.is_null()) {
        // library_methods() holds each name once, so at most one entry matches here.
        for (const LibraryMethod& m : library_methods()) {
          if (m.name == name) {
            contents =
                markdown("." + std::string(m.name) + "(...)",
                         "Built-in method of " + m.receivers + ": " + arg_count_text(m) + ".");
          }
        }
      }
    }
  } else if (is_service_module(name) && i + 1 < tokens.size() && tokens[i + 1].kind == K::Dot) {
    std::string ops;
    for (const ServiceInfo& s : detail::kServices) {
      if (s.module() == name) ops += (ops.empty() ? "" : ", ") + std::string(s.operation());
    }
    contents = markdown(name, "Service module: " + ops + ".");
  } else if (name == "transmit") {
    contents = markdown("transmit(value)", "Prints the value and a line feed.");
  } else if (const Local* l = find_local(o, scope, name)) {
    contents = markdown(name, l->parameter ? "parameter" : "local");
  } else if (const Symbol* f = find_symbol(o, SymbolKind::Function, name)) {
    std::string where = f->container >= 0
                            ? "in system " + o.symbols[static_cast<std::size_t>(f->container)].name
                            : "";
    contents = markdown("fn " + signature(*f), where);
  } else if (const Symbol* c = find_symbol(o, SymbolKind::Capsule, name)) {
    // Only the capsule's own members are listed, not inherited ones.
    std::string head = "capsule " + c->name + (c->parent.empty() ? "" : " extends " + c->parent);
    std::string members;
    int index = static_cast<int>(c - o.symbols.data());
    for (const Symbol& m : o.symbols) {
      if (m.container != index) continue;
      members += "\n  " + (m.kind == SymbolKind::Method ? signature(m) : m.name);
    }
    contents = markdown(head + " {" + members + (members.empty() ? "}" : "\n}"), "");
  } else if (const Symbol* s = find_symbol(o, SymbolKind::System, name)) {
    contents = markdown("system " + s->name, "");
  } else {
    return nullptr;
  }
  const Token& t = tokens[i];
  return json{{"contents", contents}, {"range", range_json(view.doc, t.span.start, t.span.end)}};
}

namespace {
json completion_list(json items) {
  json out = json::object();
  out["isIncomplete"] = false;
  out["items"] = std::move(items);
  return out;
}
}  // namespace

// Items are deduplicated by label and kind together, so one name may appear as both a variable and
// a function. The first added keeps its detail.
json completion(const View& view, Position position) {
  const auto& tokens = view.tokens;
  const Outline& o = view.outline;
  std::size_t offset = view.doc.lines.offset(view.doc.text, position);
  json items = json::array();
  std::set<std::pair<std::string, int>> seen;
  auto add = [&](std::string label, int kind, std::string detail) {
    if (label.empty() || !seen.emplace(label, kind).second) return;
    items.push_back(
        json{{"label", std::move(label)}, {"kind", kind}, {"detail", std::move(detail)}});
  };
  constexpr int kMethod = 2, kFunction = 3, kField = 5, kVariable = 6, kClass = 7, kModule = 9,
                kKeyword = 14;

  // The word being typed (when the cursor touches one) is left to the client's filter;
  // what matters is what stands before it.
  long at = token_at(tokens, offset);
  // When the cursor sits just after a token that is not a name, such as the dot in `self.`,
  // `before` includes that token. That is what makes the dot count for member completion.
  std::size_t before = at < 0 ? 0 : static_cast<std::size_t>(at) + 1;  // tokens before the word
  if (at >= 0) {
    const Token& t = tokens[static_cast<std::size_t>(at)];
    // Inside a string literal nothing is offered.
    if (t.kind == K::StringLiteral && offset > t.span.start && offset < t.span.end) {
      return completion_list(std::move(items));
    }
    bool in_word = !token_name(tokens, static_cast<std::size_t>(at)).empty() &&
                   t.span.start < offset && offset <= t.span.end;
    // A word being typed, or a token that starts at the cursor, is not part of what stands before
    // it.
    if (in_word || t.span.start >= offset) {
      before = static_cast<std::size_t>(at);
    }
  }
  // Without any token under the cursor, `before` counts the tokens ending before it.
  if (at < 0) {
    // This counts the tokens whose end is at or before the offset, which is the first token ending
    // after it.
    before = static_cast<std::size_t>(
        std::upper_bound(tokens.begin(), tokens.end(), offset,
                         [](std::size_t off, const Token& t) { return off < t.span.end; }) -
        tokens.begin());
  }
  int scope = scope_at(o, clamp_offset(offset));
  // Member completion depends only on the token before: a dot.
  bool member = before > 0 && tokens[before - 1].kind == K::Dot;
  if (member) {
    std::string object = before >= 2 ? token_name(tokens, before - 2) : std::string();
    TokenKind receiver = before >= 2 ? tokens[before - 2].kind : K::Comment;
    // Choices, in order: a service module, then an imported chamber's functions, then a system's
    // functions, then self or super members, and otherwise every method, field and built-in.
    if (is_service_module(object)) {
      for (const ServiceInfo& s : detail::kServices) {
        if (s.module() == object) {
          std::string detail = service_signature(s);
          if (!s.capability.empty()) detail += "  [permit " + std::string(s.capability) + "]";
          add(std::string(s.operation()), kFunction, detail);
        }
      }
    } else if (const Symbol* chamber = chamber_by_module(o, object)) {
      if (auto file = open_chamber(view, *chamber)) {
        for (const Symbol& s : file->outline.symbols) {
          if (s.kind == SymbolKind::Function) add(s.name, kFunction, signature(s));
        }
      }
    } else if (is_system_name(o, object)) {
      int sys = symbol_index(o, SymbolKind::System, object);
      for (const Symbol& s : o.symbols) {
        if (s.kind == SymbolKind::Function && s.container == sys)
          add(s.name, kFunction, signature(s));
      }
    } else {
      int capsule = receiver_capsule(o, receiver, scope);
      if (capsule >= 0) {
        for (const Symbol* m : capsule_members(o, capsule)) {
          add(m->name, m->kind == SymbolKind::Method ? kMethod : kField,
              m->kind == SymbolKind::Method ? signature(*m) : "field");
        }
      } else {
        for (const Symbol& s : o.symbols) {
          if (s.kind == SymbolKind::Method || s.kind == SymbolKind::Field) {
            std::string owner = o.symbols[static_cast<std::size_t>(s.container)].name;
            add(s.name, s.kind == SymbolKind::Method ? kMethod : kField,
                owner + "." + (s.kind == SymbolKind::Method ? signature(s) : s.name));
          }
        }
        for (const LibraryMethod& m : library_methods()) {
          add(std::string(m.name), kMethod, "built-in (" + m.receivers + ")");
        }
      }
    }
    return completion_list(std::move(items));
  }
  // Locals come from the innermost scope outward. Deduplication keeps the innermost binding's
  // detail.
  for (int s = scope; s >= 0; s = o.scopes[static_cast<std::size_t>(s)].parent) {
    for (const Local& l : o.scopes[static_cast<std::size_t>(s)].locals) {
      add(l.name, kVariable, l.parameter ? "parameter" : "local");
    }
  }
  for (const Symbol& s : o.symbols) {
    switch (s.kind) {
      case SymbolKind::Function:
        // The entry point, a launch without parameters, is not offered.
        if (!(s.name == "launch" && s.parameters.empty())) add(s.name, kFunction, signature(s));
        break;
      case SymbolKind::Capsule: add(s.name, kClass, "capsule"); break;
      case SymbolKind::System: add(s.name, kModule, "system"); break;
      case SymbolKind::Chamber:
      case SymbolKind::Dock: add(s.module, kModule, "module " + s.name); break;
      default: break;
    }
  }
  for (const ServiceInfo& s : detail::kServices) {
    if (!s.module().empty()) add(std::string(s.module()), kModule, "service module");
  }
  add("transmit", kFunction, "transmit(value)");
  // Walks every token kind and keeps those with keyword text. transmit is left out because it was
  // already added as a function.
  for (std::size_t k = 0; k < kTokenKindCount; ++k) {
    std::string_view word = keyword_text(static_cast<TokenKind>(k));
    if (!word.empty() && word != "transmit") add(std::string(word), kKeyword, "keyword");
  }
  return completion_list(std::move(items));
}

}  // namespace vantorel::lsp
