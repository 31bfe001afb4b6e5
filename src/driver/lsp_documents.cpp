// Documents of the language server: positions in UTF-16 code units, file URIs, and the
// analysis of a text through the front end's stages (lexer, parser, chambers, permits,
// compiler), each failure placed on the range of the token it points at.
#include "driver/lsp_documents.hpp"

#include <algorithm>
#include <system_error>

#include "front/analyzer.hpp"
#include "front/chamber.hpp"
#include "front/compiler.hpp"
#include "front/parser.hpp"
#include "support/utf8.hpp"

namespace vantorel::lsp {

namespace {

// UTF-16 code units of the character at `pos` and its length in bytes (one byte and one
// unit for a byte that starts no well-formed character).
void step(std::string_view text, std::size_t& pos, std::uint32_t& units) {
  std::size_t at = pos;
  char32_t cp = utf8_decode(text, at);
  units += cp >= 0x10000 ? 2 : 1;
  pos = at;
}

}  // namespace

LineIndex::LineIndex(std::string_view text) {
  starts_.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts_.push_back(clamp_offset(i + 1));
  }
}

Position LineIndex::position(std::string_view text, std::size_t offset) const {
  offset = std::min(offset, text.size());
  auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
  std::size_t line = static_cast<std::size_t>(it - starts_.begin()) - 1;
  std::size_t pos = starts_[line];
  std::uint32_t units = 0;
  while (pos < offset) step(text, pos, units);
  return Position{static_cast<std::uint32_t>(line), units};
}

std::size_t LineIndex::offset(std::string_view text, Position position) const {
  if (position.line >= starts_.size()) return text.size();
  std::size_t pos = starts_[position.line];
  std::size_t line_end =
      position.line + 1 < starts_.size() ? starts_[position.line + 1] - 1 : text.size();
  if (line_end > pos && text[line_end - 1] == '\r') --line_end;
  std::uint32_t units = 0;
  while (pos < line_end) {
    std::size_t next = pos;
    std::uint32_t after = units;
    step(text, next, after);
    // A position inside a surrogate pair stands for the character it belongs to.
    if (after > position.character) break;
    pos = next;
    units = after;
  }
  return std::min(pos, line_end);
}

Scan scan_tokens(std::string_view text) {
  Scan scan;
  Lexer lexer(text);
  Token token;
  for (;;) {
    Lexer::Item item = lexer.next(token);
    if (item == Lexer::Item::End) break;
    SourceSpan span{clamp_offset(lexer.start()), clamp_offset(lexer.end())};
    if (item == Lexer::Item::Error) {
      scan.lex_errors.push_back(
          Diagnostic{span.start, span.end, "lex",
                     "Unrecognized token: " + error_slice_text(text, lexer.start(), lexer.end())});
      // The lexer resumes where the error item ends; an empty item would not advance.
      if (lexer.end() <= lexer.start()) break;
      continue;
    }
    token.span = span;
    scan.tokens.push_back(std::move(token));
    token = Token{};
  }
  return scan;
}

namespace {

// The range an error at `offset` is shown on: the token that starts there, else the one
// character there (nothing at a line's or the text's end).
Diagnostic at_offset(std::string_view text, const std::vector<Token>& tokens, std::uint32_t offset,
                     std::string code, std::string message) {
  auto it = std::lower_bound(tokens.begin(), tokens.end(), offset,
                             [](const Token& t, std::uint32_t o) { return t.span.start < o; });
  std::uint32_t end = offset;
  if (it != tokens.end() && it->span.start == offset) {
    end = it->span.end;
  } else if (offset < text.size() && text[offset] != '\n' && text[offset] != '\r') {
    std::size_t pos = offset;
    utf8_decode(text, pos);
    end = clamp_offset(pos);
  }
  return Diagnostic{offset, end, std::move(code), std::move(message)};
}

}  // namespace

SourceAnalysis analyze_source(std::string_view text, const std::filesystem::path& base_dir) {
  SourceAnalysis out;
  Scan scan = scan_tokens(text);
  if (!scan.lex_errors.empty()) {
    out.diagnostics = std::move(scan.lex_errors);
    return out;
  }
  std::vector<Token> positions;  // spans only, for placing the later stages' errors
  positions.reserve(scan.tokens.size());
  for (const Token& t : scan.tokens) positions.push_back(Token{t.kind, {}, 0.0, t.span});

  Parser parser(std::move(scan.tokens));
  auto parsed = parser.parse();
  if (!parsed) {
    out.diagnostics.push_back(
        at_offset(text, positions, parser.error_offset(), "parse", parsed.error()));
    return out;
  }
  out.program = std::move(parsed).value();
  const ast::Program& program = *out.program;

  // Import by import, so a failing one is shown on its own `chamber` statement.
  ChamberResolver resolver(base_dir);
  MergedChamber merged;
  for (const Statement& statement : program.statements) {
    const auto* chamber = std::get_if<ast::Chamber>(&statement.node);
    if (chamber == nullptr) continue;
    if (auto done = resolver.resolve_one(chamber->path, merged); !done) {
      out.diagnostics.push_back(
          Diagnostic{statement.span.start, statement.span.end, "chamber", done.error()});
      return out;
    }
  }
  SemanticAnalyzer analyzer;
  if (auto analyzed = analyzer.analyze(program); !analyzed) {
    out.diagnostics.push_back(
        at_offset(text, positions, analyzer.error_offset(), "permit", analyzed.error()));
    return out;
  }
  std::uint32_t error_offset = 0;
  auto compiled = Compiler().with_prelude(std::move(merged)).compile(program, &error_offset);
  if (!compiled) {
    out.diagnostics.push_back(
        at_offset(text, positions, error_offset, "compile", compiled.error()));
  }
  return out;
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  std::string_view rest = uri.substr(kScheme.size());
  // file://host/path: only the local host is ours.
  std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  rest = rest.substr(slash);
  std::string decoded;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() && hex(rest[i + 1]) >= 0 && hex(rest[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2])));
      i += 2;
    } else {
      decoded.push_back(rest[i]);
    }
  }
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(decoded);
}

std::string path_to_uri(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::filesystem::path document_base_dir(std::string_view uri) {
  if (auto path = uri_to_path(uri); path && path->has_parent_path()) return path->parent_path();
  std::error_code no_cwd;
  std::filesystem::path cwd = std::filesystem::current_path(no_cwd);
  return no_cwd || cwd.empty() ? std::filesystem::path(".") : cwd;
}

}  // namespace vantorel::lsp
