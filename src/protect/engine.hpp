// The runtime protection engine: five fixed sets of attack rules, the normalisation that
// brings outside text into one canonical form, and the five checks the file and network
// services run before they act. One engine per process, built on first use, then read-only.
//
// Matching runs in time linear in the text: a vector scan for the rules' required literal
// factors clears most ordinary text; any other text is matched by one RE2::Set pass over
// the set's rules with their Unicode classes widened to every non-ASCII character, which
// is exact on ASCII text and confirmed by the exact passes otherwise (see
// rules.cpp; hpp_pollution's 200-character window has a scan of its own), and
// the lowest matching rule wins. The rules are written for a Perl-style engine with
// Unicode-aware \d \w \s \b; regex.cpp derives the forms RE2 compiles. A set
// is compiled on its first check.
// Tests: tests/unit/protect_engine_test.cpp (rules, checks, messages),
// protect_normalize_test.cpp (decoders), protect_oracle_test.cpp (PCRE2 differential).
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace re2 {
class RE2;
}

namespace vantorel {

enum class Category : std::uint8_t {
  SqlInjection,
  CrossSiteScripting,
  CommandInjection,
  PathTraversal,
  LdapInjection,
  XxeInjection,
  TemplateInjection,
  HeaderInjection,
  LogInjection,
  ShellUpload,
  Ssrf,
  SensitiveFile,
  CredentialLeak,
  ProtocolSmuggling,
  DirectoryListing,
  NullByte,
  OpenRedirect,
};
inline constexpr std::size_t kCategoryCount = 17;

// The category's name as refusal messages show it ("Ssrf", "PathTraversal").
std::string_view category_name(Category category);

// Which of the five rule sets a rule belongs to.
enum class RuleSetId : std::uint8_t { Path, Write, Url, Payload, Header };
inline constexpr std::size_t kRuleSetCount = 5;

struct Rule {
  std::string_view name;
  Category category;
  // The pattern as the rule table writes it (Perl syntax, Unicode classes).
  std::string_view source;
  // The equivalent pattern handed to RE2 (see derive_re2_pattern).
  std::string re2_source;
  // Compiled by compile_rule; the engine compiles its rules' patterns when it first needs
  // one alone, and leaves this empty.
  std::shared_ptr<const re2::RE2> pattern;
};

// The text `normalize` gives for input whose percent-encoding does not settle within
// kDecodePasses passes. It holds "../" so that path and URL checks refuse it.
inline constexpr std::string_view kDepthExceededText{"RASP_ENCODING_DEPTH_EXCEEDED \0 ../", 34};
inline constexpr int kDecodePasses = 8;

// A check's verdict: nothing when the operation may go on, else the refusal message.
using Refusal = std::optional<std::string>;

// Rules of one set by their index (the largest set, the payload rules, has 62): the
// rules a policy takes out of a check.
inline constexpr std::size_t kMaxRulesPerSet = 64;
using RuleMask = std::bitset<kMaxRulesPerSet>;

class SecurityEngine {
 public:
  // The process-wide engine, made on the first call (concurrent first callers wait for
  // it); each rule set is built on its first use. A rule that does not compile stops the
  // process with "RASP: bad regex in rule '{}': {}".
  static const SecurityEngine& global();

  // Builds a fresh engine with every set derived; the error is the "RASP: bad regex ..."
  // message.
  static Result<std::unique_ptr<SecurityEngine>> create();

  SecurityEngine(const SecurityEngine&) = delete;
  SecurityEngine& operator=(const SecurityEngine&) = delete;
  ~SecurityEngine();

  // Canonical form of outside text: percent-decoding to a fixed point (at most
  // kDecodePasses passes, else kDepthExceededText), NUL removal, white-space runs to
  // one space, full Unicode lower-casing, full-width folding, HTML entities.
  // Invalid UTF-8 in the input is read as U+FFFD. Never fails.
  std::string normalize(std::string_view input) const;
  // The same, one step after another as listed above: the definition `normalize` is
  // tested against (it takes one pass where it can).
  static std::string normalize_stepwise(std::string_view input);

  // The three decoders `normalize` is made of. `url_decode` reads %XX as the character
  // U+00XX and %uXXXX as that scalar value; a "%" that starts no escape is kept.
  static std::string url_decode(std::string_view s);
  static std::string fold_fullwidth(std::string_view s);
  static std::string decode_html_entities(std::string_view s);

  // The five checks. Each inspects the text as given (callers normalise tainted text
  // first) and reports the first rule of its set that matches anywhere in it.
  // URLs quoted in messages have passwords and key values masked as "***".
  Refusal check_path(std::string_view path) const;
  // The same check on another form of a path (lexically tidied, resolved by the file
  // system), with the refusal quoting `shown`, the path as the program gave it.
  Refusal check_path(std::string_view form, std::string_view shown) const;
  Refusal check_write_content(std::string_view content) const;
  Refusal check_url(std::string_view url) const;
  Refusal check_payload(std::string_view data) const;
  Refusal check_headers(std::string_view header) const;
  // check_payload(normalize(text)) for text that came from outside, with the normalised
  // form kept in a buffer of the calling thread that later calls reuse.
  Refusal check_incoming(std::string_view text) const;

  // A check's decision with some rules taken out (a policy's exclusions): the first rule
  // of `set` outside `skip` that matches `text`. The rules keep their order, so taking
  // out the rule that matched first lets the next matching one decide.
  std::optional<std::size_t> first_match_except(RuleSetId set, std::string_view text,
                                                const RuleMask& skip) const;
  // The same for the payload rules on normalize(text), as check_incoming judges it.
  std::optional<std::size_t> first_incoming_match_except(std::string_view text,
                                                         const RuleMask& skip) const;
  // The refusal message of rule `index` of `set`, exactly as the set's check words it;
  // `inspected` is the text path and URL refusals quote.
  std::string refusal_message(RuleSetId set, std::size_t index, std::string_view inspected) const;

  // Introspection, for tests and tools.
  std::span<const Rule> rules(RuleSetId set) const;
  // Index of the first rule of `set` matching `text`, if any (the checks' decision).
  std::optional<std::size_t> first_match(RuleSetId set, std::string_view text) const;
  // Indexes of every rule of `set` matching `text`, ascending, from the set passes
  // (falling back to rule-by-rule matching for a pass that could not complete).
  std::vector<std::size_t> all_matches(RuleSetId set, std::string_view text) const;
  // Whether the set's factor scan lets `text` through to the automata for rule
  // `index` (it must wherever the rule matches); true for a set without one.
  bool factors_admit(RuleSetId set, std::size_t index, std::string_view text) const;
  // Whether the factor scan gives the same answer one byte at a time and with each vector
  // instruction set the processor has.
  bool factor_scans_agree(RuleSetId set, std::string_view text) const;
  // Whether one rule matches, matched on its own (the exact fallback path).
  bool rule_matches(RuleSetId set, std::size_t index, std::string_view text) const;

  // One rule set with its automata (rules.cpp).
  struct CompiledSet;

 private:
  SecurityEngine();
  const CompiledSet& compiled(RuleSetId set) const;
  // first_match on text known to be valid UTF-8 (`ascii`: and all ASCII).
  std::optional<std::size_t> first_match_valid(RuleSetId set, std::string_view text,
                                               bool ascii) const;
  Refusal payload_refusal(std::size_t rule) const;
  // Among the rules that match, in order, the first that `skip` does not hold.
  std::optional<std::size_t> first_outside(RuleSetId set, std::string_view text,
                                           std::optional<std::size_t> first,
                                           const RuleMask& skip) const;

  // Each set is derived and compiled on its first use (create() builds all at once), so
  // a program that only reads files never pays for the URL or header rules.
  mutable std::once_flag set_once_[kRuleSetCount];
  mutable std::unique_ptr<CompiledSet> sets_[kRuleSetCount];
};

// The number of rules of a set and their names in check order, read from the rule table
// without building anything (a policy names rules before any check is made).
std::size_t rule_count(RuleSetId set);
std::string_view rule_name(RuleSetId set, std::size_t index);

// Compiles one rule: derives its RE2 form and compiles it. The error is the message
// "RASP: bad regex in rule '{name}': {reason}".
Result<Rule> compile_rule(std::string_view name, Category category, std::string_view source);

// Rewrites a Perl-style rule pattern into an RE2 pattern with the same matches-anywhere
// verdict on every text: \d \w \s (inside and outside brackets) become explicit Unicode
// classes, and each \b becomes a consumed neighbour or text edge where that is exact
// for its place in the pattern. A \b in any other place is refused with a reason.
Result<std::string> derive_re2_pattern(std::string_view source);
// The same with every \d \w \s class (and the word classes a \b becomes) widened by all
// non-ASCII characters: it matches wherever the exact form does and decides exactly like
// it on ASCII text, with classes of a few ranges instead of hundreds.
Result<std::string> derive_re2_prefilter(std::string_view source);

// Literal factors of a rule, for a prefilter that proves a text cannot match: a set of
// strings such that every text the pattern matches contains one of them, or nothing
// when the pattern has none. Bytes below 0x80 stand for themselves compared without
// case (letters in lower case); kFactorGap stands for any run of White_Space characters,
// empty or not, and never stands next to a white-space byte, so that skipping the whole
// run finds its end; the fold tokens stand for "s" or U+017F and for "k" or U+212A,
// which case-insensitive "s" and "k" also match.
inline constexpr char kFactorGap = '\x80';
inline constexpr char kFactorFoldS = '\x81';
inline constexpr char kFactorFoldK = '\x82';
std::optional<std::vector<std::string>> required_factors(std::string_view source);

// Where a prefilter looks for a factor: the `size` (1 to 3) plain bytes (ASCII, not
// white space) starting at `at`, the rarest place of it.
struct FactorAnchor {
  std::size_t at;
  std::size_t size;
};
FactorAnchor factor_anchor(std::string_view factor);

// Whether the pattern repeats "." or a broad class without bound ("\w+", "[^>]*", ".*"):
// such a rule keeps a partial match alive across any amount of text.
bool has_open_repetition(std::string_view source);

// Whether `c` is a word character as the rules' \w and \b read it: a letter, a mark, a
// decimal digit, a connector punctuation or a join control.
bool rule_word_char(char32_t c);

// The path with "." and empty segments removed and each ".." applied to the segment
// before it, as the operating system would read it were no segment a link. A ".." with
// nothing before it stays in a relative path and is dropped after the root.
std::string lexical_path(std::string_view path);

// Masks the secrets a URL may carry (the password of a user-info part, the value of an
// api-key/token/secret/password/passwd/auth parameter) with "***".
std::string redact_url(std::string_view url);

}  // namespace vantorel
