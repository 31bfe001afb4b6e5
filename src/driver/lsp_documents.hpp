// What the language server knows about one open document: its text and version, the
// conversion between byte offsets and the protocol's line/UTF-16 positions, and the one
// place where source text becomes a syntax tree plus diagnostics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/ast.hpp"
#include "front/lexer.hpp"

namespace vantorel::lsp {

// A protocol position: zero-based line and UTF-16 code unit within the line.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t character = 0;
};

// Line starts of a text, for converting offsets both ways. Lines end at a line feed; a
// carriage return before it belongs to the line's end. Bytes that are not valid UTF-8
// count as one code unit each (they show as U+FFFD), so no input can stall a conversion.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  Position position(std::string_view text, std::size_t offset) const;
  // The byte offset of a position; a line past the end clamps to the text's end and a
  // character past the line's end to the line's end (as the protocol asks).
  std::size_t offset(std::string_view text, Position position) const;

 private:
  std::vector<std::uint32_t> starts_;
};

// One problem in a source text, as a byte range.
struct Diagnostic {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string code;  // the stage: "lex", "parse", "chamber", "permit", "compile"
  std::string message;
};

// Every token the lexer can make of the text: unlike the pipeline's tokenizer it goes on
// after a character that starts no token, so the tools see the code around a typo.
struct Scan {
  std::vector<Token> tokens;
  std::vector<Diagnostic> lex_errors;
};
Scan scan_tokens(std::string_view text);

// Source text to tree plus diagnostics: the seam where the tools meet the front end. Today
// the pipeline's stages run in order and the first failing one gives the one diagnostic
// (every lexical error is listed, since the lexer can go on); `program` is present when
// the text parsed. Chambers are looked up in `base_dir`.
struct SourceAnalysis {
  std::optional<ast::Program> program;
  std::vector<Diagnostic> diagnostics;
};
SourceAnalysis analyze_source(std::string_view text, const std::filesystem::path& base_dir);

struct Document {
  std::string uri;
  std::string text;
  std::int64_t version = 0;
  LineIndex lines{std::string_view()};

  void set_text(std::string new_text) {
    text = std::move(new_text);
    lines = LineIndex(text);
  }
};

// The path of a file: URI (percent escapes decoded); nothing for other schemes.
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);
std::string path_to_uri(const std::filesystem::path& path);
// The directory chambers of the document are found in: beside the file, or the current
// directory for a document that is not a file.
std::filesystem::path document_base_dir(std::string_view uri);

}  // namespace vantorel::lsp
