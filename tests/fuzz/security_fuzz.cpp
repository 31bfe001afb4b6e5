// libFuzzer harness for the protection engine: arbitrary bytes through normalisation (held
// to its step-by-step definition), the decoders and every check; then, on texts PCRE2 can judge,
// every rule's verdict (alone, in the one-pass set, the set's first match, and its factors found
// wherever it matches) against PCRE2 compiling the rule with our classes spelled out. A
// disagreement aborts, so libFuzzer keeps it as a finding.
//
// The oracle is tests/support/pcre2_oracle.hpp, shared with the unit tests.
#include <unicode/uchar.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

#if VRL_HAVE_PCRE2
#include "../support/pcre2_oracle.hpp"
#endif

namespace {

using vantorel::RuleSetId;
using vantorel::SecurityEngine;

const SecurityEngine& engine() { return SecurityEngine::global(); }

constexpr RuleSetId kSets[] = {RuleSetId::Path, RuleSetId::Write, RuleSetId::Url,
                               RuleSetId::Payload, RuleSetId::Header};

#if VRL_HAVE_PCRE2

// Backtracking steps PCRE2 may take on one text. Some rules backtrack quadratically in
// PCRE2 (the reason the engine is RE2); a text that needs more is not compared.
constexpr std::uint32_t kOracleMatchLimit = 2000000;

using vantorel::oracle::defined_pattern;
using vantorel::oracle::Pcre;

const std::vector<std::unique_ptr<Pcre>>& oracles(RuleSetId set) {
  static const auto all = [] {
    std::vector<std::vector<std::unique_ptr<Pcre>>> by_set(vantorel::kRuleSetCount);
    for (RuleSetId s : kSets) {
      for (const vantorel::Rule& rule : engine().rules(s)) {
        auto re = std::make_unique<Pcre>(defined_pattern(rule.source), kOracleMatchLimit);
        if (!re->error().empty()) {
          std::fprintf(stderr, "oracle pattern does not compile: %s\n", re->error().c_str());
          std::abort();
        }
        by_set[static_cast<std::size_t>(s)].push_back(std::move(re));
      }
    }
    return by_set;
  }();
  return all[static_cast<std::size_t>(set)];
}

// Valid UTF-8 of characters assigned in Unicode 14 (PCRE2 10.42's tables), no surrogates.
bool judgeable(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t before = pos;
    char32_t c = vantorel::utf8_decode(text, pos);
    if (c == 0xFFFD && text.substr(before, pos - before) != "\xEF\xBF\xBD") return false;
    UVersionInfo age;
    u_charAge(static_cast<UChar32>(c), age);
    if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED || age[0] > 14) return false;
  }
  return true;
}

[[noreturn]] void disagree(std::string_view what, std::string_view rule, std::string_view text) {
  std::fprintf(stderr, "oracle disagreement: %.*s, rule %.*s, text of %zu bytes\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(rule.size()),
               rule.data(), text.size());
  std::abort();
}

void compare_with_oracle(std::string_view text) {
  if (!judgeable(text)) return;
  for (RuleSetId set : kSets) {
    auto rules = engine().rules(set);
    const auto& oracle = oracles(set);
    std::vector<std::size_t> hits = engine().all_matches(set, text);
    std::optional<std::size_t> first;
    bool decided = true;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      std::optional<bool> expected = oracle[i]->matches(text);
      if (!expected) {
        decided = false;
        continue;
      }
      if (*expected && !first) first = i;
      bool in_set = std::find(hits.begin(), hits.end(), i) != hits.end();
      if (in_set != *expected) disagree("set pass", rules[i].name, text);
      if (engine().rule_matches(set, i, text) != *expected) disagree("alone", rules[i].name, text);
      if (*expected && !engine().factors_admit(set, i, text)) {
        disagree("factor scan", rules[i].name, text);
      }
    }
    if (decided && engine().first_match(set, text) != first) disagree("first match", "", text);
  }
}

#endif  // VRL_HAVE_PCRE2

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const SecurityEngine& e = engine();
  std::string normalized = e.normalize(text);
  // The one-pass normalisation must equal its step-by-step definition, and the check of
  // outside text must decide as the payload check of its normal form does.
  if (normalized != SecurityEngine::normalize_stepwise(text)) {
    std::fprintf(stderr, "normalize differs from normalize_stepwise on %zu bytes\n", size);
    std::abort();
  }
  if (e.check_incoming(text) != e.check_payload(normalized)) {
    std::fprintf(stderr, "check_incoming differs from check_payload(normalize)\n");
    std::abort();
  }
  (void)SecurityEngine::url_decode(text);
  (void)SecurityEngine::fold_fullwidth(text);
  (void)SecurityEngine::decode_html_entities(text);
  (void)e.check_path(text);
  (void)e.check_path(normalized, text);
  (void)e.check_write_content(text);
  (void)e.check_url(text);
  (void)e.check_payload(text);
  (void)e.check_headers(text);
  (void)vantorel::redact_url(text);
#if VRL_HAVE_PCRE2
  compare_with_oracle(text);
  if (normalized != text) compare_with_oracle(normalized);
#endif
  return 0;
}
