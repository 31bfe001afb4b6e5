// Derives the RE2 form of a rule pattern. The rules are written for a Perl-style engine
// whose \d \w \s \b are Unicode-aware; RE2's are ASCII-only and RE2 has no look-around.
//
// Algorithm: parse the pattern (the Perl subset the rules use) into a small tree, then
// print it back with two changes:
//  - \d \w \s (and their negations, inside or outside brackets) become explicit classes
//    built from ICU's data: \d = Nd, \s = White_Space, \w = L, M, Nd, Pc and Join_Control.
//    They are printed inside (?-i:...) so that case-insensitive mode leaves them alone,
//    as a Perl engine does.
//  - A check only asks whether a pattern matches anywhere, so a \b can be replaced by a
//    consumed neighbour when the pattern around it says what that neighbour must be:
//    at the start of the match before a word character, "(?:^|W')" (start of text or a
//    consumed non-word character); at the end after a word character, "(?:W'|$)";
//    between a word character and a required non-word character (or the reverse) the
//    boundary always holds and disappears; after "X*" that follows a character of known
//    kind, the repetition is made to end in the right kind of character. Any other
//    place is refused, so a new rule cannot silently change meaning.
// Tests: tests/unit/protect_oracle_test.cpp compares every rule with PCRE2 (UTF, UCP)
// on attack strings, near misses, Unicode neighbours and random text.
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

namespace vantorel {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;

// A set of code points as sorted, disjoint, non-adjacent closed ranges. Every operation
// is one linear merge: the Unicode classes hold hundreds of ranges and the derivation
// combines them for every class and word boundary of the rules.
class CodeSet {
 public:
  using Range = std::pair<char32_t, char32_t>;

  CodeSet() = default;
  static CodeSet of(char32_t lo, char32_t hi) {
    CodeSet s;
    s.ranges_.emplace_back(lo, hi);
    return s;
  }
  // From ranges already sorted and disjoint (ICU's own set).
  static CodeSet of_sorted(std::vector<Range> ranges) {
    CodeSet s;
    s.ranges_ = std::move(ranges);
    s.coalesce();
    return s;
  }

  void add(char32_t lo, char32_t hi) { add(of(lo, hi)); }
  void add(const CodeSet& other) {
    std::vector<Range> merged;
    merged.reserve(ranges_.size() + other.ranges_.size());
    std::merge(ranges_.begin(), ranges_.end(), other.ranges_.begin(), other.ranges_.end(),
               std::back_inserter(merged));
    ranges_ = std::move(merged);
    coalesce();
  }

  CodeSet complement() const {
    CodeSet out;
    out.ranges_.reserve(ranges_.size() + 1);
    char32_t next = 0;
    for (auto [lo, hi] : ranges_) {
      if (lo > next) out.ranges_.emplace_back(next, lo - 1);
      next = hi + 1;
    }
    if (next <= kMaxCodePoint) out.ranges_.emplace_back(next, kMaxCodePoint);
    return out;
  }
  CodeSet intersect(const CodeSet& other) const {
    CodeSet out;
    std::size_t i = 0, j = 0;
    while (i < ranges_.size() && j < other.ranges_.size()) {
      char32_t lo = std::max(ranges_[i].first, other.ranges_[j].first);
      char32_t hi = std::min(ranges_[i].second, other.ranges_[j].second);
      if (lo <= hi) out.ranges_.emplace_back(lo, hi);
      if (ranges_[i].second < other.ranges_[j].second) {
        ++i;
      } else {
        ++j;
      }
    }
    return out;
  }
  bool empty() const { return ranges_.empty(); }
  bool disjoint(const CodeSet& other) const { return intersect(other).empty(); }
  bool operator==(const CodeSet& other) const { return ranges_ == other.ranges_; }
  const std::vector<Range>& ranges() const { return ranges_; }

 private:
  // Sorted input: joins overlapping and adjacent ranges.
  void coalesce() {
    std::size_t out = 0;
    for (std::size_t k = 0; k < ranges_.size(); ++k) {
      if (out > 0 && ranges_[k].first <= ranges_[out - 1].second + 1) {
        ranges_[out - 1].second = std::max(ranges_[out - 1].second, ranges_[k].second);
      } else {
        ranges_[out++] = ranges_[k];
      }
    }
    ranges_.resize(out);
  }

  std::vector<Range> ranges_;
};

CodeSet icu_set(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeSet set(icu::UnicodeString(pattern, -1, US_INV), status);
  std::vector<CodeSet::Range> ranges;
  if (U_FAILURE(status)) return {};  // cannot happen for the fixed patterns below
  for (int32_t i = 0; i < set.getRangeCount(); ++i) {
    ranges.emplace_back(static_cast<char32_t>(set.getRangeStart(i)),
                        static_cast<char32_t>(set.getRangeEnd(i)));
  }
  return CodeSet::of_sorted(std::move(ranges));
}

// The class definitions every rule pattern is read with.
struct UnicodeClasses {
  CodeSet digit = icu_set("[:Nd:]");
  CodeSet space = icu_set("[:White_Space:]");
  CodeSet word = icu_set("[[:L:][:M:][:Nd:][:Pc:][:Join_Control:]]");
  CodeSet non_word = word.complement();
  CodeSet any_but_newline = CodeSet::of(U'\n', U'\n').complement();
  CodeSet cased = icu_set("[:Case_Sensitive:]");
};

const UnicodeClasses& classes() {
  static const UnicodeClasses instance;
  return instance;
}

void append_hex_escape(std::string& out, char32_t c) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\x{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// An RE2 bracket expression for `set`. Surrogates never occur in UTF-8 text, so they are
// left out (RE2 would drop them anyway). With `widen`, every non-ASCII character is in
// the class too (see derive_re2_prefilter).
std::string class_text(const CodeSet& set, bool icase, bool widen) {
  CodeSet printable = set.intersect(CodeSet::of(0xD800, 0xDFFF).complement());
  if (widen) {
    printable = printable.intersect(CodeSet::of(0, 0x7F));
    printable.add(0x80, 0xD7FF);
    printable.add(0xE000, kMaxCodePoint);
  }
  std::string out = icase ? "(?-i:[" : "[";
  if (printable.empty()) {
    out += "^\\x00-\\x{10FFFF}";
  }
  for (auto [lo, hi] : printable.ranges()) {
    append_hex_escape(out, lo);
    if (hi != lo) {
      out += '-';
      append_hex_escape(out, hi);
    }
  }
  out += icase ? "])" : "]";
  return out;
}

enum class Kind { Alt, Seq, Group, Repeat, Literal, Class, Dot, Begin, End, Boundary, Flags };

struct Node {
  explicit Node(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}

  Kind kind;
  std::string text;      // source text printed unchanged (atoms), group opener, quantifier
  CodeSet set;           // characters an atom matches, before case folding
  bool rewrite = false;  // a class that must be printed from `set`
  bool icase = false;    // case-insensitive mode was on where the node stands
  int min = 1;
  int max = 1;  // -1: unbounded
  std::vector<Node> kids;
};

// What surrounds a \b: the edge of the match, or a character known to be word or not.
enum class Side { MatchEdge, Word, NonWord, Unknown };

class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src) {}

  Result<Node> parse() {
    bool icase = false;
    auto alt = parse_alt(icase);
    if (!alt) return alt;
    if (pos_ != src_.size()) return fail("unmatched ')'");
    return alt;
  }

 private:
  Error fail(std::string what) const {
    return make_error(what + " at offset " + std::to_string(pos_));
  }
  bool at_end() const { return pos_ >= src_.size(); }
  char peek() const { return src_[pos_]; }

  Result<Node> parse_alt(bool& icase) {
    Node alt{Kind::Alt};
    for (;;) {
      auto seq = parse_seq(icase);
      if (!seq) return seq;
      alt.kids.push_back(std::move(seq.value()));
      if (at_end() || peek() != '|') break;
      ++pos_;
    }
    return alt;
  }

  Result<Node> parse_seq(bool& icase) {
    Node seq{Kind::Seq};
    while (!at_end() && peek() != '|' && peek() != ')') {
      auto atom = parse_atom(icase);
      if (!atom) return atom;
      auto piece = parse_quantifier(std::move(atom.value()));
      if (!piece) return piece;
      seq.kids.push_back(std::move(piece.value()));
    }
    return seq;
  }

  Result<Node> parse_quantifier(Node atom) {
    if (at_end()) return atom;
    std::size_t start = pos_;
    int min = 0, max = -1;
    char c = peek();
    if (c == '*') {
      ++pos_;
    } else if (c == '+') {
      min = 1;
      ++pos_;
    } else if (c == '?') {
      max = 1;
      ++pos_;
    } else if (c == '{') {
      ++pos_;
      auto lo = parse_number();
      if (!lo) return fail("malformed counted repetition");
      min = max = *lo;
      if (!at_end() && peek() == ',') {
        ++pos_;
        max = -1;
        if (!at_end() && peek() != '}') {
          auto hi = parse_number();
          if (!hi || *hi < min) return fail("malformed counted repetition");
          max = *hi;
        }
      }
      if (at_end() || peek() != '}') return fail("malformed counted repetition");
      ++pos_;
    } else {
      return atom;
    }
    if (atom.kind == Kind::Flags || atom.kind == Kind::Begin || atom.kind == Kind::End ||
        atom.kind == Kind::Boundary) {
      return fail("nothing to repeat");
    }
    if (!at_end() && peek() == '?') ++pos_;  // lazy: the same verdict for a search
    if (!at_end() && (peek() == '+' || peek() == '*' || peek() == '?' || peek() == '{')) {
      return fail("unsupported repetition");
    }
    Node rep{Kind::Repeat};
    rep.text = std::string(src_.substr(start, pos_ - start));
    rep.min = min;
    rep.max = max;
    rep.kids.push_back(std::move(atom));
    return rep;
  }

  std::optional<int> parse_number() {
    int value = 0;
    std::size_t start = pos_;
    while (!at_end() && peek() >= '0' && peek() <= '9' && pos_ - start < 5) {
      value = value * 10 + (peek() - '0');
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    return value;
  }

  Result<Node> parse_atom(bool& icase) {
    std::size_t start = pos_;
    char c = peek();
    switch (c) {
      case '(': return parse_group(icase);
      case '[': return parse_class(icase);
      case '.': {
        ++pos_;
        Node n{Kind::Dot, "."};
        n.set = classes().any_but_newline;
        n.icase = icase;
        return n;
      }
      case '^': ++pos_; return Node{Kind::Begin, "^"};
      case '$': ++pos_; return Node{Kind::End, "$"};
      case '*':
      case '+':
      case '?':
      case '{': return fail("nothing to repeat");
      case '\\': {
        auto esc = parse_escape(/*in_class=*/false);
        if (!esc) return std::move(esc).take_error();
        Node n = std::move(esc.value());
        n.icase = icase;
        if (n.kind == Kind::Literal || n.kind == Kind::Boundary) {
          n.text = std::string(src_.substr(start, pos_ - start));
        }
        return n;
      }
      default: {
        char32_t cp = utf8_decode(src_, pos_);
        Node n{Kind::Literal, std::string(src_.substr(start, pos_ - start))};
        n.set = CodeSet::of(cp, cp);
        n.icase = icase;
        return n;
      }
    }
  }

  Result<Node> parse_group(bool& icase) {
    ++pos_;  // '('
    std::string opener = "(";
    if (!at_end() && peek() == '?') {
      std::size_t flag_start = pos_;
      ++pos_;
      if (!at_end() && peek() == ':') {
        ++pos_;
        opener = "(?:";
      } else {
        // Inline flags: only "(?i)" (case-insensitive to the end of the enclosing group).
        if (pos_ + 1 < src_.size() && src_[pos_] == 'i' && src_[pos_ + 1] == ')') {
          pos_ += 2;
          icase = true;
          return Node{Kind::Flags, std::string(src_.substr(flag_start - 1, pos_ - flag_start + 1))};
        }
        return fail("unsupported group syntax");
      }
    }
    bool inner_icase = icase;  // flags set inside a group end with it
    auto alt = parse_alt(inner_icase);
    if (!alt) return alt;
    if (at_end() || peek() != ')') return fail("missing ')'");
    ++pos_;
    Node g{Kind::Group, opener};
    g.kids.push_back(std::move(alt.value()));
    return g;
  }

  // One escape. Outside a class it may be \b; inside it yields a set of characters.
  Result<Node> parse_escape(bool in_class) {
    ++pos_;  // '\'
    if (at_end()) return fail("trailing backslash");
    char c = peek();
    ++pos_;
    const UnicodeClasses& u = classes();
    Node n{Kind::Class};
    switch (c) {
      case 'd':
        n.set = u.digit;
        n.rewrite = true;
        return n;
      case 'D':
        n.set = u.digit.complement();
        n.rewrite = true;
        return n;
      case 's':
        n.set = u.space;
        n.rewrite = true;
        return n;
      case 'S':
        n.set = u.space.complement();
        n.rewrite = true;
        return n;
      case 'w':
        n.set = u.word;
        n.rewrite = true;
        return n;
      case 'W':
        n.set = u.non_word;
        n.rewrite = true;
        return n;
      case 'b':
        if (in_class) return fail("\\b inside a class");
        return Node{Kind::Boundary};
      case 'x': {
        char32_t cp = 0;
        if (!at_end() && peek() == '{') {
          ++pos_;
          int digits = 0;
          while (!at_end() && std::isxdigit(static_cast<unsigned char>(peek())) && digits < 6) {
            cp = cp * 16 + hex_value(peek());
            ++pos_;
            ++digits;
          }
          if (digits == 0 || at_end() || peek() != '}') return fail("malformed \\x{...}");
          ++pos_;
          if (cp > kMaxCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return fail("\\x{...} is no scalar value");
          }
        } else {
          for (int i = 0; i < 2; ++i) {
            if (at_end() || !std::isxdigit(static_cast<unsigned char>(peek()))) {
              return fail("malformed \\x escape");
            }
            cp = cp * 16 + hex_value(peek());
            ++pos_;
          }
        }
        return literal(cp);
      }
      case 'n': return literal(U'\n');
      case 'r': return literal(U'\r');
      case 't': return literal(U'\t');
      case 'f': return literal(U'\f');
      case 'v': return literal(U'\v');
      default:
        if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
          return literal(static_cast<char32_t>(c));
        }
        return fail(std::string("unsupported escape \\") + c);
    }
  }

  static Node literal(char32_t cp) {
    Node n{Kind::Literal};
    n.set = CodeSet::of(cp, cp);
    return n;
  }

  static char32_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<char32_t>(c - '0');
    return static_cast<char32_t>((c | 0x20) - 'a' + 10);
  }

  Result<Node> parse_class(bool icase) {
    std::size_t start = pos_;
    ++pos_;  // '['
    bool negated = false;
    if (!at_end() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    CodeSet set;
    bool has_shorthand = false;
    CodeSet literals;
    bool first = true;
    for (;;) {
      if (at_end()) return fail("missing ']'");
      if (peek() == ']' && !first) break;
      if (peek() == '[' && pos_ + 1 < src_.size() && src_[pos_ + 1] == ':') {
        return fail("POSIX classes are not supported");
      }
      first = false;
      auto lo = parse_class_item();
      if (!lo) return std::move(lo).take_error();
      if (lo->rewrite) {
        has_shorthand = true;
        set.add(lo->set);
        continue;
      }
      char32_t lo_cp = lo->set.ranges().front().first;
      char32_t hi_cp = lo_cp;
      if (pos_ + 1 < src_.size() && peek() == '-' && src_[pos_ + 1] != ']') {
        ++pos_;
        auto hi = parse_class_item();
        if (!hi) return std::move(hi).take_error();
        if (hi->rewrite) return fail("class range ends in a class");
        hi_cp = hi->set.ranges().front().first;
        if (hi_cp < lo_cp) return fail("class range out of order");
      }
      set.add(lo_cp, hi_cp);
      literals.add(lo_cp, hi_cp);
    }
    ++pos_;  // ']'
    Node n{Kind::Class, std::string(src_.substr(start, pos_ - start))};
    n.set = negated ? set.complement() : set;
    n.rewrite = has_shorthand;
    n.icase = icase;
    // A rewritten class is printed outside case-insensitive mode, which is only right if
    // its other members have no case.
    if (has_shorthand && icase && !literals.disjoint(classes().cased)) {
      return fail("class mixes \\d \\w \\s with cased characters");
    }
    return n;
  }

  Result<Node> parse_class_item() {
    if (peek() == '\\') return parse_escape(/*in_class=*/true);
    char32_t cp = utf8_decode(src_, pos_);
    return literal(cp);
  }

  std::string_view src_;
  std::size_t pos_ = 0;
};

bool nullable(const Node& n) {
  switch (n.kind) {
    case Kind::Literal:
    case Kind::Class:
    case Kind::Dot: return false;
    case Kind::Begin:
    case Kind::End:
    case Kind::Boundary:
    case Kind::Flags: return true;
    case Kind::Repeat: return n.min == 0 || nullable(n.kids[0]);
    case Kind::Group: return nullable(n.kids[0]);
    case Kind::Alt:
      return std::any_of(n.kids.begin(), n.kids.end(), [](const Node& k) { return nullable(k); });
    case Kind::Seq:
      return std::all_of(n.kids.begin(), n.kids.end(), [](const Node& k) { return nullable(k); });
  }
  return true;
}

Side set_side(const CodeSet& set) {
  const UnicodeClasses& u = classes();
  if (set.disjoint(u.non_word)) return Side::Word;
  if (set.disjoint(u.word)) return Side::NonWord;
  return Side::Unknown;
}

// The kind of the first (or last) character a non-nullable node consumes, if fixed.
// Case folding cannot change it: the word class is closed under case mapping (tested).
Side edge_side(const Node& n, bool last) {
  switch (n.kind) {
    case Kind::Literal:
    case Kind::Class: return set_side(n.set);
    case Kind::Dot:
    case Kind::Begin:
    case Kind::End:
    case Kind::Boundary:
    case Kind::Flags: return Side::Unknown;
    case Kind::Repeat: return n.min >= 1 ? edge_side(n.kids[0], last) : Side::Unknown;
    case Kind::Group: return edge_side(n.kids[0], last);
    case Kind::Alt: {
      Side side = edge_side(n.kids[0], last);
      for (const Node& k : n.kids) {
        if (edge_side(k, last) != side) return Side::Unknown;
      }
      return side;
    }
    case Kind::Seq: {
      // The first consuming element decides, provided it cannot match empty.
      std::vector<const Node*> order;
      for (const Node& k : n.kids) order.push_back(&k);
      if (last) std::reverse(order.begin(), order.end());
      for (const Node* k : order) {
        if (k->kind == Kind::Flags) continue;
        if (nullable(*k)) return Side::Unknown;
        return edge_side(*k, last);
      }
      return Side::Unknown;
    }
  }
  return Side::Unknown;
}

class Printer {
 public:
  explicit Printer(bool widen) : widen_(widen) {}

  Result<std::string> print(const Node& root) {
    std::string out;
    auto ok = emit(root, Side::MatchEdge, Side::MatchEdge, out);
    if (!ok) return std::move(ok).take_error();
    return out;
  }

 private:
  Result<void> emit(const Node& n, Side left, Side right, std::string& out) {
    switch (n.kind) {
      case Kind::Alt:
        for (std::size_t i = 0; i < n.kids.size(); ++i) {
          if (i > 0) out += '|';
          auto ok = emit(n.kids[i], left, right, out);
          if (!ok) return ok;
        }
        return {};
      case Kind::Seq: return emit_seq(n, left, right, out);
      case Kind::Group: {
        out += n.text;
        auto ok = emit(n.kids[0], left, right, out);
        if (!ok) return ok;
        out += ')';
        return {};
      }
      case Kind::Repeat: {
        // Inside a repetition that can run more than once the neighbours are unknown.
        bool once = n.max == 0 || n.max == 1;
        auto ok = emit(n.kids[0], once ? left : Side::Unknown, once ? right : Side::Unknown, out);
        if (!ok) return ok;
        out += n.text;
        return {};
      }
      case Kind::Class: out += n.rewrite ? class_text(n.set, n.icase, widen_) : n.text; return {};
      case Kind::Literal:
      case Kind::Dot:
      case Kind::Begin:
      case Kind::End:
      case Kind::Flags: out += n.text; return {};
      case Kind::Boundary: return emit_boundary(n, left, right, out);
    }
    return {};
  }

  // The side just before kid `k` of a sequence, looking left past zero-width flags.
  static Side side_before(const Node& seq, std::size_t k, Side seq_left) {
    for (std::size_t j = k; j-- > 0;) {
      const Node& prev = seq.kids[j];
      if (prev.kind == Kind::Flags) continue;
      return nullable(prev) ? Side::Unknown : edge_side(prev, /*last=*/true);
    }
    return seq_left;
  }
  static Side side_after(const Node& seq, std::size_t k, Side seq_right) {
    for (std::size_t j = k + 1; j < seq.kids.size(); ++j) {
      const Node& next = seq.kids[j];
      if (next.kind == Kind::Flags) continue;
      return nullable(next) ? Side::Unknown : edge_side(next, /*last=*/false);
    }
    return seq_right;
  }

  Result<void> emit_seq(const Node& seq, Side left, Side right, std::string& out) {
    for (std::size_t k = 0; k < seq.kids.size(); ++k) {
      const Node& kid = seq.kids[k];
      Side before = side_before(seq, k, left);
      Side after = side_after(seq, k, right);
      // "X*" followed by \b and a word character, after a character of known kind: the
      // boundary holds when the repetition is empty and the character before it is not a
      // word character, or when the repetition ends in a non-word character.
      if (kid.kind == Kind::Repeat && k + 1 < seq.kids.size() &&
          seq.kids[k + 1].kind == Kind::Boundary && kid.min == 0 && kid.max == -1 &&
          is_single_char(kid.kids[0]) && side_after(seq, k + 1, right) == Side::Word &&
          (before == Side::Word || before == Side::NonWord)) {
        const Node& x = kid.kids[0];
        if (x.icase && x.kind == Kind::Class && !x.rewrite && !x.set.disjoint(classes().cased)) {
          return make_error("word boundary after a case-insensitive class");
        }
        std::string tail = class_text(x.set.intersect(classes().non_word), x.icase, widen_);
        std::string body =
            (x.kind == Kind::Class && x.rewrite ? class_text(x.set, x.icase, widen_) : x.text) +
            "*" + tail;
        out += before == Side::NonWord ? "(?:" + body + ")?" : body;
        ++k;  // the boundary is spent
        continue;
      }
      auto ok = emit(kid, before, after, out);
      if (!ok) return ok;
    }
    return {};
  }

  static bool is_single_char(const Node& n) {
    return n.kind == Kind::Dot || n.kind == Kind::Class || n.kind == Kind::Literal;
  }

  Result<void> emit_boundary(const Node& n, Side left, Side right, std::string& out) {
    const UnicodeClasses& u = classes();
    auto word = [&] { return class_text(u.word, n.icase, widen_); };
    auto non_word = [&] { return class_text(u.non_word, n.icase, widen_); };
    auto known = [](Side s) { return s == Side::Word || s == Side::NonWord; };
    if (known(left) && known(right)) {
      // Fixed by the neighbours: always (different kinds) or never (same kind).
      if (left == right) out += "[^\\x00-\\x{10FFFF}]";
      return {};
    }
    if (left == Side::MatchEdge && known(right)) {
      // Look behind the start of the match: the text's start or a consumed character.
      out += right == Side::Word ? "(?:^|" + non_word() + ")" : word();
      return {};
    }
    if (right == Side::MatchEdge && known(left)) {
      out += left == Side::Word ? "(?:" + non_word() + "|$)" : word();
      return {};
    }
    return make_error("word boundary in a place its neighbours do not determine");
  }

  bool widen_;
};

}  // namespace

bool rule_word_char(char32_t c) {
  static const std::vector<std::pair<char32_t, char32_t>>& ranges = classes().word.ranges();
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(c, kMaxCodePoint));
  return it != ranges.begin() && std::prev(it)->second >= c;
}

namespace {

bool open_repetition(const Node& n) {
  // "Broad": more characters than any class of ASCII-only or digit-like members.
  constexpr std::size_t kBroad = 1000;
  if (n.kind == Kind::Repeat && n.max == -1 && !n.kids.empty()) {
    const Node& k = n.kids[0];
    if (k.kind == Kind::Dot || k.kind == Kind::Class) {
      std::size_t size = 0;
      for (auto [lo, hi] : k.set.ranges()) size += hi - lo + 1;
      if (size > kBroad) return true;
    }
  }
  return std::any_of(n.kids.begin(), n.kids.end(), open_repetition);
}

// Required factors (see required_factors). A factor is a string of tokens: an ASCII
// byte stands for itself compared without case, and three bytes that no ASCII text holds
// stand for what a literal alone cannot say.
using Strings = std::vector<std::string>;

// Bounds that keep the derivation small: sets beyond them say nothing instead.
constexpr std::size_t kMaxExactStrings = 64;
constexpr std::size_t kMaxFactorTokens = 32;
constexpr std::size_t kMaxClassTokens = 8;

bool plain_token(char t) {
  auto b = static_cast<unsigned char>(t);
  return b < 0x80 && b != ' ' && !(b >= '\t' && b <= '\r');
}

// The token a character of the pattern gives, if any. In case-insensitive mode "k" and
// "s" also match U+212A and U+017F, which a byte comparison without case would miss.
std::optional<char> token_of(char32_t c, bool icase) {
  if (c >= 0x80) return std::nullopt;
  char lower = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  if (icase && lower == 's') return kFactorFoldS;
  if (icase && lower == 'k') return kFactorFoldK;
  return lower;
}

// How rare a token is in ordinary text, roughly its share of the bytes of English prose;
// a string's weight is the product of its tokens'. Only used to choose among factors.
double token_weight(char t) {
  // The rarest letters are counted as more common than they are: a letter is rarely
  // worth marking alone (every "x" of "oxygen" would be looked at).
  static constexpr double kLetters[26] = {.065, .012, .023, .035, .10,  .018, .016, .05,  .06,
                                          .002, .006, .033, .02,  .057, .06,  .016, .002, .05,
                                          .05,  .075, .023, .008, .02,  .002, .016, .002};
  if (t == kFactorGap) return 1;
  if (t == kFactorFoldS) return kLetters['s' - 'a'];
  if (t == kFactorFoldK) return kLetters['k' - 'a'];
  if (t >= 'a' && t <= 'z') return kLetters[t - 'a'];
  if (t >= '0' && t <= '9') return .005;
  switch (t) {
    case ' ': return .15;
    case '.':
    case ',':
    case '\n': return .02;
    case ';':
    case ':':
    case '\'':
    case '-':
    case '"': return .003;
    case '(':
    case ')':
    case '!':
    case '?':
    case '/': return .001;
    default: return .00005;
  }
}

// Where a factor is looked for, and how often that place turns up in ordinary text: its
// rarest byte when that is rare enough (kRareByte) to mark alone, else its rarest run of
// two or three adjacent plain bytes. Adjacent bytes turn up together far more often than
// the product of their shares says (kRunCorrelation per byte after the first).
std::pair<FactorAnchor, double> anchor_of(std::string_view factor) {
  constexpr double kRareByte = .001;
  constexpr double kRunCorrelation = 10;
  constexpr std::size_t kLongestRun = 3;
  FactorAnchor single{0, 1};
  double single_weight = 2;
  FactorAnchor run{0, 2};
  double run_weight = 2;
  for (std::size_t i = 0; i < factor.size(); ++i) {
    double w = 1;
    for (std::size_t size = 1; size <= kLongestRun && i + size <= factor.size(); ++size) {
      if (!plain_token(factor[i + size - 1])) break;
      w *= token_weight(factor[i + size - 1]) * (size > 1 ? kRunCorrelation : 1);
      if (size == 1 && w < single_weight) {
        single = {i, 1};
        single_weight = w;
      } else if (size > 1 && (w < run_weight || (w == run_weight && size > run.size))) {
        run = {i, size};
        run_weight = w;
      }
    }
  }
  if (single_weight <= kRareByte || run_weight >= single_weight) return {single, single_weight};
  return {run, run_weight};
}

// What searching for a set costs: how often its anchors turn up (an anchor shared by
// several strings is looked for once), then, to tell equal anchors apart, how often the
// strings themselves do.
double set_weight(const Strings& set) {
  std::vector<std::string> anchors;
  double anchor_sum = 0;
  double string_sum = 0;
  for (const std::string& s : set) {
    auto [anchor, weight] = anchor_of(s);
    std::string place = s.substr(anchor.at, anchor.size);
    if (std::find(anchors.begin(), anchors.end(), place) == anchors.end()) {
      anchors.push_back(place);
      anchor_sum += weight;
    }
    double w = 1;
    for (char t : s) w *= token_weight(t);
    string_sum += w;
  }
  constexpr double kTieBreak = 1e-3;
  return anchor_sum + kTieBreak * string_sum;
}

// A set every match contains one of: gaps at the ends say nothing and go; a set with an
// empty string (or one without a byte to look for) is no factor.
std::optional<Strings> as_factor(const Strings& exact) {
  Strings out;
  for (std::string s : exact) {
    while (!s.empty() && s.front() == kFactorGap) s.erase(s.begin());
    while (!s.empty() && s.back() == kFactorGap) s.pop_back();
    if (std::none_of(s.begin(), s.end(), plain_token)) return std::nullopt;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Strings> better(std::optional<Strings> a, std::optional<Strings> b) {
  if (!a) return b;
  if (!b) return a;
  return set_weight(*b) < set_weight(*a) ? b : a;
}

bool white_space_token(char t) { return t == ' ' || (t >= '\t' && t <= '\r'); }

// Every concatenation of one string of `a` and one of `b`, unless too many or too long,
// or unless a gap would meet a white-space byte (a gap is matched by skipping every
// white-space character, which only finds the right end when none follows it).
std::optional<Strings> concat(const Strings& a, const Strings& b) {
  if (a.size() * b.size() > kMaxExactStrings) return std::nullopt;
  Strings out;
  for (const std::string& x : a) {
    for (const std::string& y : b) {
      std::string s = x;
      std::string_view rest = y;
      if (!x.empty() && !y.empty()) {
        char left = x.back();
        char right = y.front();
        if ((left == kFactorGap && white_space_token(right)) ||
            (right == kFactorGap && white_space_token(left))) {
          return std::nullopt;
        }
        if (left == kFactorGap && right == kFactorGap) rest.remove_prefix(1);
      }
      s += rest;
      if (s.size() > kMaxFactorTokens) return std::nullopt;
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
  }
  return out;
}

struct FactorInfo {
  std::optional<Strings> exact;  // every text the node matches, if few and ASCII
  std::optional<Strings> must;   // a factor of the node, if it has one
};

bool is_space_class(const Node& n) {
  return n.kind == Kind::Class && n.rewrite && n.set == classes().space;
}

FactorInfo factor_info(const Node& n) {
  FactorInfo info;
  switch (n.kind) {
    case Kind::Literal: {
      auto t = token_of(n.set.ranges().front().first, n.icase);
      if (t) info.exact = Strings{std::string(1, *t)};
      return info;
    }
    case Kind::Class: {
      if (is_space_class(n)) {
        info.exact = Strings{std::string(1, kFactorGap)};
        return info;
      }
      std::size_t count = 0;
      for (auto [lo, hi] : n.set.ranges()) count += hi - lo + 1;
      if (count > kMaxClassTokens) return info;
      Strings out;
      for (auto [lo, hi] : n.set.ranges()) {
        for (char32_t c = lo; c <= hi; ++c) {
          auto t = token_of(c, n.icase);
          if (!t) return info;
          std::string s(1, *t);
          if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
        }
      }
      info.exact = std::move(out);
      return info;
    }
    case Kind::Dot: return info;
    case Kind::Begin:
    case Kind::End:
    case Kind::Boundary:
    case Kind::Flags: info.exact = Strings{""}; return info;
    case Kind::Group: return factor_info(n.kids[0]);
    case Kind::Repeat: {
      const Node& kid = n.kids[0];
      if (is_space_class(kid)) {
        // Any run of white space, empty or not: more than \s+ or \s? allow.
        info.exact = Strings{std::string(1, kFactorGap)};
        return info;
      }
      FactorInfo k = factor_info(kid);
      if (n.min == 0) {
        if (n.max == 1 && k.exact) {
          Strings out = *k.exact;
          if (std::find(out.begin(), out.end(), "") == out.end()) out.push_back("");
          info.exact = std::move(out);
        }
        return info;
      }
      if (n.max == n.min && n.min <= 3 && k.exact) {
        std::optional<Strings> out = Strings{""};
        for (int i = 0; i < n.min && out; ++i) out = concat(*out, *k.exact);
        info.exact = out;
      }
      info.must = better(k.must, k.exact ? as_factor(*k.exact) : std::nullopt);
      return info;
    }
    case Kind::Alt: {
      std::optional<Strings> exact = Strings{};
      std::optional<Strings> must = Strings{};
      for (const Node& kid : n.kids) {
        FactorInfo k = factor_info(kid);
        if (exact && k.exact && exact->size() + k.exact->size() <= kMaxExactStrings) {
          for (const std::string& s : *k.exact) {
            if (std::find(exact->begin(), exact->end(), s) == exact->end()) exact->push_back(s);
          }
        } else {
          exact.reset();
        }
        auto kid_must = better(k.must, k.exact ? as_factor(*k.exact) : std::nullopt);
        if (must && kid_must) {
          for (const std::string& s : *kid_must) {
            if (std::find(must->begin(), must->end(), s) == must->end()) must->push_back(s);
          }
        } else {
          must.reset();
        }
      }
      info.exact = exact;
      info.must = must;
      return info;
    }
    case Kind::Seq: {
      // Runs of consecutive nodes with known texts are concatenated; each run and each
      // node's own factor is a candidate, and the rarest wins.
      std::optional<Strings> best;
      Strings run{""};
      bool whole = true;
      auto flush = [&] {
        best = better(best, as_factor(run));
        run = Strings{""};
      };
      for (const Node& kid : n.kids) {
        FactorInfo k = factor_info(kid);
        best = better(best, k.must);
        if (!k.exact) {
          whole = false;
          flush();
          continue;
        }
        auto joined = concat(run, *k.exact);
        if (!joined) {
          whole = false;
          flush();
          joined = concat(run, *k.exact);
        }
        if (joined) run = std::move(*joined);
      }
      if (whole) info.exact = run;
      flush();
      info.must = best;
      return info;
    }
  }
  return info;
}

}  // namespace

bool has_open_repetition(std::string_view source) {
  auto tree = Parser(source).parse();
  return tree.ok() && open_repetition(tree.value());
}

FactorAnchor factor_anchor(std::string_view factor) { return anchor_of(factor).first; }

std::optional<std::vector<std::string>> required_factors(std::string_view source) {
  auto tree = Parser(source).parse();
  if (!tree) return std::nullopt;
  FactorInfo info = factor_info(tree.value());
  return better(info.must, info.exact ? as_factor(*info.exact) : std::nullopt);
}

Result<std::string> derive_re2_pattern(std::string_view source) {
  auto tree = Parser(source).parse();
  if (!tree) return std::move(tree).take_error();
  return Printer(/*widen=*/false).print(tree.value());
}

Result<std::string> derive_re2_prefilter(std::string_view source) {
  auto tree = Parser(source).parse();
  if (!tree) return std::move(tree).take_error();
  return Printer(/*widen=*/true).print(tree.value());
}

}  // namespace vantorel
