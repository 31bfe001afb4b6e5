// Lexical grammar of Vantorel: turns source text into tokens, skipping white space and
// line comments. A hand-written longest-match scanner, one pass, at most two bytes of
// look-ahead past a token's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/source_map.hpp"

namespace vantorel {

// Declaration order matters: the debug text names the variant.
enum class TokenKind : std::uint8_t {
  Comment,
  Dock,
  System,
  Launch,
  Orbit,
  Transmit,
  Permit,
  Jettison,
  Return,
  If,
  Else,
  Ref,
  Vacuum,
  True,
  False,
  Clip,
  Capsule,
  Extends,
  SelfKw,
  SuperKw,
  Fn,
  Explore,
  Divert,
  Match,
  Spawn,
  Send,
  Receive,
  To,
  Chamber,
  As,
  Plus,
  Minus,
  Star,
  Slash,
  Equals,
  NotEqual,
  LessEqual,
  GreaterEqual,
  FatArrow,
  Assign,
  Less,
  Greater,
  LBrace,
  RBrace,
  LParen,
  RParen,
  LBracket,
  RBracket,
  Dot,
  Comma,
  Colon,
  Pipe,
  StringLiteral,
  Number,
  Identifier,
};

inline constexpr std::size_t kTokenKindCount = 55;

// Name of the variant as written in parser messages ("RBrace", "SelfKw", ...).
std::string_view token_kind_name(TokenKind kind);

// For a keyword token, the word it spells ("send", "transmit"); empty for other kinds.
std::string_view keyword_text(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::Comment;
  std::string text;     // StringLiteral: whole literal with quotes; Identifier: the name
  double number = 0.0;  // Number: the value
  SourceSpan span;      // where it stands in the text; set by tokenize(), not compared

  static Token simple(TokenKind k) { return Token{k, {}, 0.0, {}}; }
  static Token identifier(std::string name) {
    return Token{TokenKind::Identifier, std::move(name), 0.0, {}};
  }
  static Token string_literal(std::string raw) {
    return Token{TokenKind::StringLiteral, std::move(raw), 0.0, {}};
  }
  static Token num(double v) { return Token{TokenKind::Number, {}, v, {}}; }

  // Same variant and equal payload (the position is not part of a token's identity); a
  // NaN payload cannot occur (no literal yields one).
  friend bool operator==(const Token& a, const Token& b) {
    return a.kind == b.kind && a.text == b.text && a.number == b.number;
  }
};

// Identifier("x"), Number(5.0), StringLiteral("\"a\""), RBrace.
std::string token_debug(const Token& token);
// Some(<token debug>) or None: the parser's look-ahead as shown in its messages.
std::string optional_token_debug(const Token* token);

class Lexer {
 public:
  enum class Item { End, Token, Error };

  explicit Lexer(std::string_view source) : src_(source) {}

  // Tools that rewrite or annotate the text (the formatter, the editor services) need the
  // comments the language skips: with a sink, every comment's span is appended to it as
  // it is skipped. The tokens are the same either way.
  void keep_comments(std::vector<SourceSpan>* sink) { comments_ = sink; }

  // Scans the next item. On Item::Token, `out` holds the token.
  Item next(Token& out);

  // Byte span of the last item (end exclusive) and its text.
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  std::string_view slice() const { return src_.substr(start_, end_ - start_); }

 private:
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::vector<SourceSpan>* comments_ = nullptr;
};

struct LexError {
  std::string message;  // "Unrecognized token: \"#\""
  std::size_t start = 0;
  std::size_t end = 0;
};

// Drains a lexer over the whole text; stops at the first error.
std::variant<std::vector<Token>, LexError> tokenize(std::string_view source);

// Everything a tool needs from a text that may not lex: every token (bytes that form none
// are skipped), every comment and every lexical error, each with its span.
struct TolerantTokens {
  std::vector<Token> tokens;
  std::vector<SourceSpan> comments;
  std::vector<LexError> errors;
};
TolerantTokens tokenize_tolerant(std::string_view source);

// The slice of an error item as shown in messages: a span that cuts a UTF-8 character
// short (an error at a non-ASCII byte) is widened to the whole character, so the user
// sees what is actually in the file.
std::string error_slice_text(std::string_view source, std::size_t start, std::size_t end);

}  // namespace vantorel
