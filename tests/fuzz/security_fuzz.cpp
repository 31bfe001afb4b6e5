// libFuzzer harness for the protection engine: arbitrary bytes through normalisation (held
// to its step-by-step definition), the decoders and every check; then, on texts PCRE2 can judge,
// every rule's verdict (alone, in the one-pass set, the set's first match, and its factors found
// wherever it matches) against PCRE2 compiling the rule with our classes spelled out. A
// disagreement aborts, so libFuzzer keeps it as a finding. The same bytes are also read as
// a URL, parsed as the HTTP client parses it, and its host (a literal address, or a name
// given an address by a resolver stub: no DNS here) judged by the address check; as raw
// address bytes; and as an allow-list.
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

#include "protect/address.hpp"
#include "protect/engine.hpp"
#include "services/net.hpp"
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

using vantorel::IpAddress;

[[noreturn]] void address_fault(const char* what, const IpAddress& a) {
  std::fprintf(stderr, "address check: %s (%s)\n", what, vantorel::ip_text(a).c_str());
  std::abort();
}

// The verdict on `a` agrees with its class, names it, and an allow-list holding exactly
// it opens it, in its IPv4-mapped form too.
void judge_address(std::string_view url, const IpAddress& a) {
  if (vantorel::parse_ip_literal(vantorel::ip_text(a)) != a) address_fault("text round trip", a);
  const std::optional<std::string_view> why = vantorel::restricted_class(a);
  vantorel::Result<void> verdict = vantorel::check_address(url, a, nullptr);
  if (verdict.ok() == why.has_value()) address_fault("verdict differs from the class", a);
  if (!verdict && verdict.error().find(" resolves to " + vantorel::ip_text(a) + " (" +
                                       std::string(*why) + ")") == std::string::npos) {
    address_fault("refusal does not name the address", a);
  }
  vantorel::NetAllowList just{{vantorel::AddressRange{a, a.v4 ? 32u : 128u}}};
  if (!vantorel::check_address(url, a, &just)) address_fault("allowed address refused", a);
  if (a.v4) {
    IpAddress mapped;
    mapped.v4 = false;
    mapped.bytes[10] = mapped.bytes[11] = 0xFF;
    std::copy(a.bytes.begin(), a.bytes.begin() + 4, mapped.bytes.begin() + 12);
    if (vantorel::restricted_class(mapped) != why) address_fault("mapped form judged apart", a);
    if (!just.allows(mapped)) address_fault("mapped form not allowed", a);
  }
}

// The resolver stub: a name's address made from its bytes, so that names reach every
// class of address.
IpAddress stub_resolve(std::string_view name) {
  std::uint64_t h = 1469598103934665603ull;
  IpAddress a;
  a.v4 = name.size() % 2 == 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) {
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    h ^= i;
    a.bytes[i] = static_cast<std::uint8_t>(h >> 56);
  }
  if (a.v4) std::fill(a.bytes.begin() + 4, a.bytes.end(), 0);
  return a;
}

void check_addresses(std::string_view text) {
  if (vantorel::Result<vantorel::ParsedUrl> url = vantorel::parse_url(text)) {
    if (vantorel::Result<vantorel::UrlHost> host = vantorel::url_host(*url)) {
      judge_address(text, host->address ? *host->address : stub_resolve(host->host));
    }
  }
  if (text.size() >= 4) {
    IpAddress raw;
    raw.v4 = text.size() < 16;
    std::copy_n(text.begin(), raw.v4 ? 4 : 16, raw.bytes.begin());
    judge_address("http://raw/", raw);
  }
  if (vantorel::Result<vantorel::NetAllowList> list = vantorel::parse_allow_list(text)) {
    for (const vantorel::AddressRange& range : list->ranges) {
      vantorel::Result<vantorel::AddressRange> again = vantorel::parse_address_range(range.text());
      if (!again || !(again->base == range.base) || again->prefix != range.prefix ||
          !range.contains(range.base)) {
        address_fault("range does not read back", range.base);
      }
    }
  }
}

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
  check_addresses(text);
#if VRL_HAVE_PCRE2
  compare_with_oracle(text);
  if (normalized != text) compare_with_oracle(normalized);
#endif
  return 0;
}
