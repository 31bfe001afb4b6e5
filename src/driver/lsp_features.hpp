// What the language server answers about a document: its outline (systems, capsules and
// their members, functions, permits, imports), definitions, hover texts and completions.
// Everything is read from the token stream, not the syntax tree, so it keeps working on
// code that does not parse: a half-typed line costs the answers of that line only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "driver/lsp_documents.hpp"
#include "driver/lsp_protocol.hpp"
#include "front/lexer.hpp"

namespace vantorel::lsp {

enum class SymbolKind : std::uint8_t {
  System,
  Capsule,
  Field,
  Method,
  Function,
  Permit,
  Chamber,
  Dock
};

struct Symbol {
  SymbolKind kind = SymbolKind::Function;
  std::string name;  // a permit's name is "fs.read(\"data/\")", a chamber's its import path
  SourceSpan name_span;
  SourceSpan span;  // the whole declaration, its body included
  std::vector<std::string> parameters;
  std::string parent;  // capsule: the class it extends
  std::string module;  // chamber and dock: the name the module is reached by
  int container = -1;  // index of the system or capsule a member belongs to
};

// A name bound inside a function, a method, a closure or the top level.
struct Local {
  std::string name;
  SourceSpan span;
  bool parameter = false;
};

struct Scope {
  SourceSpan span;
  int parent = -1;
  int symbol = -1;  // the function or method whose body this is; -1 for closures and the file
  std::vector<Local> locals;
};

struct Outline {
  std::vector<Symbol> symbols;  // in source order, members after their container
  std::vector<Scope> scopes;    // scope 0 is the whole text
};

// Built in one pass over the tokens with an explicit stack of open braces: no recursion,
// whatever the nesting, and an unclosed brace simply runs to the end of the text.
Outline build_outline(const std::vector<Token>& tokens, std::size_t text_size);

// A document with its tokens and outline, as the features read it.
struct View {
  const Document& doc;
  const std::vector<Token>& tokens;
  const Outline& outline;
};

json document_symbols(const View& view);
// A Location, or null.
json definition(const View& view, Position position);
// A Hover, or null.
json hover(const View& view, Position position);
// A CompletionList.
json completion(const View& view, Position position);

}  // namespace vantorel::lsp
