// The lexer: white space and `//` comments are skipped, then the longest token at the
// position is taken; keywords win over identifiers of equal length, which only happens
// for whole words, since a keyword followed by a word character is a longer identifier.
#include "front/lexer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/text.hpp"
#include "support/utf8.hpp"

namespace vantorel {

namespace {

// One entry per token kind, found by the kind's integer value; `name` feeds token_kind_name and
// the debug text, `keyword` is what keyword_kind compares a scanned word against.
struct KindInfo {
  std::string_view name;
  std::string_view keyword;  // the word of a keyword token, empty otherwise
};

// Entries must follow the TokenKind order exactly, because lookups index this table by the enum's
// value; keyword_kind also relies on every keyword sitting in one unbroken run from Dock to As.
constexpr std::array<KindInfo, kTokenKindCount> kKinds = {{
    {"Comment", ""},
    {"Dock", "dock"},
    {"System", "system"},
    {"Launch", "launch"},
    {"Orbit", "orbit"},
    {"Transmit", "transmit"},
    {"Permit", "permit"},
    {"Jettison", "jettison"},
    {"Return", "return"},
    {"If", "if"},
    {"Else", "else"},
    {"Ref", "ref"},
    {"Vacuum", "Vacuum"},
    {"True", "true"},
    {"False", "false"},
    {"Clip", "clip"},
    {"Capsule", "capsule"},
    {"Extends", "extends"},
    {"SelfKw", "self"},
    {"SuperKw", "super"},
    {"Fn", "fn"},
    {"Explore", "explore"},
    {"Divert", "divert"},
    {"Match", "match"},
    {"Spawn", "spawn"},
    {"Send", "send"},
    {"Receive", "receive"},
    {"To", "to"},
    {"Chamber", "chamber"},
    {"As", "as"},
    {"Plus", ""},
    {"Minus", ""},
    {"Star", ""},
    {"Slash", ""},
    {"Equals", ""},
    {"NotEqual", ""},
    {"LessEqual", ""},
    {"GreaterEqual", ""},
    {"FatArrow", ""},
    {"Assign", ""},
    {"Less", ""},
    {"Greater", ""},
    {"LBrace", ""},
    {"RBrace", ""},
    {"LParen", ""},
    {"RParen", ""},
    {"LBracket", ""},
    {"RBracket", ""},
    {"Dot", ""},
    {"Comma", ""},
    {"Colon", ""},
    {"Pipe", ""},
    {"StringLiteral", ""},
    {"Number", ""},
    {"Identifier", ""},
}};
// Only checks that Identifier is the last kind and that the table is the same size as the enum;
// two entries swapped in order would still pass.
static_assert(static_cast<std::size_t>(TokenKind::Identifier) + 1 == kTokenKindCount);

// ASCII only: a byte at or above 0x80 never starts or continues an identifier, so a non-ASCII
// letter reaches the error path in `next`.
bool is_ident_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c); }

// The match is exact and case-sensitive, so "Vacuum" is a keyword but "vacuum" is an Identifier;
// any word not in the Dock..As run also comes back as Identifier.
TokenKind keyword_kind(std::string_view word) {
  // Keywords are few and short: a scan of the table costs less than hashing the word.
  for (std::size_t i = static_cast<std::size_t>(TokenKind::Dock);
       i <= static_cast<std::size_t>(TokenKind::As); ++i) {
    if (kKinds[i].keyword == word) return static_cast<TokenKind>(i);
  }
  return TokenKind::Identifier;
}

// Decimal digits with an optional fraction, converted to the nearest double. Too many
// digits for the range give infinity; a value below the smallest subnormal gives zero.
double parse_number(std::string_view text) {
  double value = 0.0;
  // The text comes from the digit scan in `next`, so it never has a sign or an exponent, only
  // digits with an optional fraction.
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // When the result is out of range, whether the integer part has a non-zero digit decides the
  // direction: "1" followed by 400 zeros is too large and gives infinity, while "0.", then 400
  // zeros, then "1" is too small and gives 0.0; leading zeros such as "000.5" do not set the flag.
  if (res.ec == std::errc::result_out_of_range) {
    bool nonzero_int = false;
    for (char c : text) {
      if (c == '.') break;
      if (c != '0') nonzero_int = true;
    }
    return nonzero_int ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return value;
}

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

std::string_view keyword_text(TokenKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].keyword;
}

// Only the kinds that carry a payload show it in parentheses: strings and identifiers show their
// text, numbers show their value; every other kind prints its bare name.
std::string token_debug(const Token& token) {
  std::string out(token_kind_name(token.kind));
  switch (token.kind) {
    case TokenKind::StringLiteral:
    case TokenKind::Identifier:
      out.push_back('(');
      append_string_debug_text(out, token.text);
      out.push_back(')');
      break;
    case TokenKind::Number:
      out.push_back('(');
      out += float_debug_text(token.number);
      out.push_back(')');
      break;
    default: break;
  }
  return out;
}

std::string optional_token_debug(const Token* token) {
  if (token == nullptr) return "None";
  return "Some(" + token_debug(*token) + ")";
}

// `out` is written only when a Token comes back; start_ and end_ always give the span of the token
// or of the bad text, and at End both equal the source size.
Lexer::Item Lexer::next(Token& out) {
  const std::size_t n = src_.size();
  // Skip white space and comments.
  for (;;) {
    while (pos_ < n) {
      char c = src_[pos_];
      // Vertical tab is not in this set, so it is reported as an unrecognized token.
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
    // The comment stops before its newline, which the next pass of the loop then skips as white
    // space; the loop repeats, so any run of blank lines and comment lines is consumed before the
    // token starts.
    if (pos_ + 1 < n && src_[pos_] == '/' && src_[pos_ + 1] == '/') {
      std::size_t nl = src_.find('\n', pos_ + 2);
      std::size_t end = nl == std::string_view::npos ? n : nl;
      if (comments_ != nullptr) comments_->push_back({clamp_offset(pos_), clamp_offset(end)});
      pos_ = end;
      continue;
    }
    break;
  }
  start_ = pos_;
  if (pos_ >= n) {
    end_ = pos_;
    return Item::End;
  }

  // Clearing text and number keeps a reused Token from carrying the payload of the token scanned
  // before it.
  auto simple = [&](TokenKind kind, std::size_t len) {
    pos_ += len;
    end_ = pos_;
    out.kind = kind;
    out.text.clear();
    out.number = 0.0;
    return Item::Token;
  };
  // The error covers start_..stop, and moving pos_ to stop lets the next call carry on after the
  // bad text.
  auto error_at = [&](std::size_t stop) {
    pos_ = stop;
    end_ = stop;
    return Item::Error;
  };
  const char c = src_[pos_];
  // At the end of input c1 is '\0', which none of the two-character checks match, so a trailing
  // "=" becomes Assign and a trailing "<" becomes Less.
  const char c1 = pos_ + 1 < n ? src_[pos_ + 1] : '\0';

  // The whole run of word characters is taken before the keyword lookup, so "iffy" is one
  // Identifier and never If followed by "fy".
  if (is_ident_start(c)) {
    std::size_t e = pos_ + 1;
    while (e < n && is_ident_char(src_[e])) ++e;
    std::string_view word = src_.substr(pos_, e - pos_);
    TokenKind kind = keyword_kind(word);
    if (kind != TokenKind::Identifier) return simple(kind, e - pos_);
    out.kind = TokenKind::Identifier;
    out.text.assign(word);
    out.number = 0.0;
    pos_ = e;
    end_ = e;
    return Item::Token;
  }
  if (is_digit(c)) {
    std::size_t e = pos_ + 1;
    while (e < n && is_digit(src_[e])) ++e;
    // A fraction needs a digit after the dot: "3.5" is one Number, but "3.x" is Number 3, Dot,
    // then Identifier x, and "3." is Number 3, then Dot.
    if (e + 1 < n && src_[e] == '.' && is_digit(src_[e + 1])) {
      e += 2;
      while (e < n && is_digit(src_[e])) ++e;
    }
    out.kind = TokenKind::Number;
    out.text.clear();
    out.number = parse_number(src_.substr(pos_, e - pos_));
    pos_ = e;
    end_ = e;
    return Item::Token;
  }
  switch (c) {
    // The token text is the literal exactly as written, both quotes and any backslashes included;
    // a plain newline inside the quotes is accepted as ordinary content.
    case '"': {
      std::size_t e = pos_ + 1;
      while (e < n) {
        char d = src_[e];
        if (d == '"') {
          ++e;
          out.kind = TokenKind::StringLiteral;
          out.text.assign(src_.substr(pos_, e - pos_));
          out.number = 0.0;
          pos_ = e;
          end_ = e;
          return Item::Token;
        }
        if (d == '\\') {
          // A backslash at the end of input or just before a newline ends the scan with an error
          // that runs from the opening quote up to the backslash.
          if (e + 1 >= n || src_[e + 1] == '\n') return error_at(e);
          // The escaped character may be a multi-byte one; its continuation bytes are
          // ordinary string content, so stepping over the first byte is enough.
          e += 2;
          continue;
        }
        ++e;
      }
      // An unterminated string makes one error from its quote to the end of input; because pos_
      // moves to n, the next call returns End.
      return error_at(n);
    }
    case '+': return simple(TokenKind::Plus, 1);
    case '-': return simple(TokenKind::Minus, 1);
    case '*': return simple(TokenKind::Star, 1);
    case '/': return simple(TokenKind::Slash, 1);  // "//" was taken as a comment above
    case '=':
      if (c1 == '=') return simple(TokenKind::Equals, 2);
      if (c1 == '>') return simple(TokenKind::FatArrow, 2);
      return simple(TokenKind::Assign, 1);
    // A "!" that is not followed by "=" falls through to the one-byte error below.
    case '!':
      if (c1 == '=') return simple(TokenKind::NotEqual, 2);
      break;
    case '<':
      if (c1 == '=') return simple(TokenKind::LessEqual, 2);
      return simple(TokenKind::Less, 1);
    case '>':
      if (c1 == '=') return simple(TokenKind::GreaterEqual, 2);
      return simple(TokenKind::Greater, 1);
    case '{': return simple(TokenKind::LBrace, 1);
    case '}': return simple(TokenKind::RBrace, 1);
    case '(': return simple(TokenKind::LParen, 1);
    case ')': return simple(TokenKind::RParen, 1);
    case '[': return simple(TokenKind::LBracket, 1);
    case ']': return simple(TokenKind::RBracket, 1);
    case '.': return simple(TokenKind::Dot, 1);
    case ',': return simple(TokenKind::Comma, 1);
    case ':': return simple(TokenKind::Colon, 1);
    case '|': return simple(TokenKind::Pipe, 1);
    default: break;
  }
  // Any other byte gives a one-byte error; for a non-ASCII byte, error_slice_text widens only the
  // message, never these positions.
  return error_at(pos_ + 1);
}

std::string error_slice_text(std::string_view source, std::size_t start, std::size_t end) {
  // The span is widened only when it is exactly one byte and begins with a non-ASCII byte, so the
  // message shows the whole character instead of a broken first byte; a length of 1 or less keeps
  // the single byte.
  if (end == start + 1 && start < source.size() &&
      static_cast<unsigned char>(source[start]) >= 0x80) {
    std::size_t len = utf8_sequence_length(source, start);
    if (len > 1) end = start + len;
  }
  return string_debug_text(source.substr(start, end - start));
}

// The first error ends the scan, and the tokens gathered before it are dropped.
std::variant<std::vector<Token>, LexError> tokenize(std::string_view source) {
  std::vector<Token> tokens;
  Lexer lexer(source);
  Token token;
  for (;;) {
    switch (lexer.next(token)) {
      case Lexer::Item::End: return tokens;
      case Lexer::Item::Token:
        token.span = SourceSpan{clamp_offset(lexer.start()), clamp_offset(lexer.end())};
        tokens.push_back(token);
        break;
      case Lexer::Item::Error:
        return LexError{
            "Unrecognized token: " + error_slice_text(source, lexer.start(), lexer.end()),
            lexer.start(), lexer.end()};
    }
  }
}

// Unlike tokenize, errors do not stop the scan: every error is recorded and the scan goes on to
// the end, with comment spans collected as well through keep_comments.
TolerantTokens tokenize_tolerant(std::string_view source) {
  TolerantTokens out;
  Lexer lexer(source);
  lexer.keep_comments(&out.comments);
  Token token;
  for (;;) {
    switch (lexer.next(token)) {
      case Lexer::Item::End: return out;
      case Lexer::Item::Token:
        token.span = SourceSpan{clamp_offset(lexer.start()), clamp_offset(lexer.end())};
        out.tokens.push_back(token);
        break;
      // Every error item moves the scan forward (one byte, or a whole broken literal).
      case Lexer::Item::Error:
        out.errors.push_back(
            LexError{"Unrecognized token: " + error_slice_text(source, lexer.start(), lexer.end()),
                     lexer.start(), lexer.end()});
        break;
    }
  }
}

}  // namespace vantorel
