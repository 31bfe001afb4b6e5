// Differential tests: every rule's verdict from the engine (its one-pass set and its
// per-rule RE2 form) against PCRE2 compiling the rule as written, on attack strings and
// near misses for every rule, on Unicode neighbours of those strings, and on random text.
//
// Two oracles, both PCRE2 with UTF, UCP and DOLLAR_ENDONLY, "." stopping at line feed:
//  - `as_written`: the original pattern. PCRE2's own \w counts every number (No, Nl) and
//    no marks or connector punctuation but "_", and its \s takes U+180E; on texts without
//    such characters its verdict must equal ours.
//  - `defined`: the pattern with \w \d \s spelled out as our classes and \b as the
//    look-around it means. It must agree on every text.
// Texts use only characters assigned in Unicode 14 (PCRE2 10.42's tables).
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "../support/rule_samples.hpp"
#include "protect/engine.hpp"
#include "support/utf8.hpp"

#if VRL_HAVE_PCRE2
#include "../support/pcre2_oracle.hpp"
#endif

namespace vantorel {
namespace {

using namespace std::string_literals;

const SecurityEngine& engine() { return SecurityEngine::global(); }

constexpr RuleSetId kSets[] = {RuleSetId::Path, RuleSetId::Write, RuleSetId::Url,
                               RuleSetId::Payload, RuleSetId::Header};

using Sample = RuleSample;
const auto& kSamples = kRuleSamples;

// Characters put next to the rules' keywords: non-ASCII letters (with the case-folding
// oddities), digits, marks, connector punctuation, join controls, numbers that are not
// digits, white space inside and outside White_Space, and ASCII neighbours.
const char32_t kNeighbours[] = {
    U'a',   U'Z',   U'_',   U'7',   U' ',   U'\n',  U'\t',  U'\'',   U'=',   U'-',    U'/',
    U'<',   U'>',   U'&',   U'%',   U'\\',  U'\0',  U'{',   U'}',    U'*',   0x00E9,  0x00DF,
    0x03A3, 0x03C2, 0x044F, 0x4E2D, 0x01C5, 0x017F, 0x212A, 0x0130,  0x0131, 0x0663,  0xFF13,
    0x096F, 0x0301, 0x0903, 0x20DD, 0x203F, 0x200C, 0x200D, 0x00B2,  0x00BD, 0x216B,  0x217B,
    0x00A0, 0x2003, 0x3000, 0x0085, 0x2028, 0x180E, 0xFFFD, 0x1F600, 0xFF33, 0x1D7CE, 0x10400,
};

std::string utf8(char32_t c) {
  std::string out;
  utf8_append(out, c);
  return out;
}

#if VRL_HAVE_PCRE2

using oracle::defined_pattern;
using oracle::Pcre;

// The oracle's verdict; a text PCRE2 cannot decide fails the test.
bool verdict(const Pcre& re, std::string_view text) {
  std::optional<bool> v = re.matches(text);
  if (!v) ADD_FAILURE() << "PCRE2 could not decide on " << testing::PrintToString(text);
  return v.value_or(false);
}

// Characters on which PCRE2's own \w \s differ from ours.
bool outside_pcre_definitions(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = utf8_decode(text, pos);
    int8_t type = u_charType(static_cast<UChar32>(c));
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK ||
        type == U_COMBINING_SPACING_MARK || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER ||
        (type == U_CONNECTOR_PUNCTUATION && c != U'_') || c == 0x200C || c == 0x200D ||
        c == 0x180E) {
      return true;
    }
  }
  return false;
}

struct RuleOracle {
  std::unique_ptr<Pcre> as_written;
  std::unique_ptr<Pcre> defined;
};

class SecurityOracle : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (RuleSetId set : kSets) {
      auto& oracles = oracles_[static_cast<std::size_t>(set)];
      for (const Rule& rule : engine().rules(set)) {
        std::string source(rule.source);
        oracles.push_back(
            {std::make_unique<Pcre>(source), std::make_unique<Pcre>(defined_pattern(source))});
      }
    }
  }
  static void TearDownTestSuite() {
    for (auto& o : oracles_) o.clear();
  }

  static RuleOracle& oracle(RuleSetId set, std::size_t i) {
    return oracles_[static_cast<std::size_t>(set)][i];
  }

  // Every rule of `set` on `text`: the set pass, the first match and each rule on its
  // own against both oracles. Returns the number of disagreements found.
  static int compare_set(RuleSetId set, std::string_view text) {
    int failures = 0;
    auto rules = engine().rules(set);
    auto hits = engine().all_matches(set, text);
    bool comparable = !outside_pcre_definitions(text);
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < rules.size(); ++i) {
      bool expected = verdict(*oracle(set, i).defined, text);
      if (expected && !first) first = i;
      if (expected && !engine().factors_admit(set, i, text)) {
        ADD_FAILURE() << rules[i].name << " matches " << testing::PrintToString(std::string(text))
                      << " but none of its factors is found there";
        ++failures;
      }
      bool in_set = std::find(hits.begin(), hits.end(), i) != hits.end();
      bool alone = engine().rule_matches(set, i, text);
      if (in_set != expected || alone != expected) {
        ADD_FAILURE() << rules[i].name << " on " << testing::PrintToString(std::string(text))
                      << ": oracle " << expected << ", set pass " << in_set << ", alone " << alone;
        ++failures;
      }
      if (comparable && verdict(*oracle(set, i).as_written, text) != expected) {
        ADD_FAILURE() << rules[i].name << " as written disagrees on "
                      << testing::PrintToString(std::string(text));
        ++failures;
      }
    }
    if (!engine().factor_scans_agree(set, text)) {
      ADD_FAILURE() << "factor scans differ on " << testing::PrintToString(std::string(text));
      ++failures;
    }
    if (engine().first_match(set, text) != first) {
      ADD_FAILURE() << "first match differs on " << testing::PrintToString(std::string(text));
      ++failures;
    }
    return failures;
  }

  static std::optional<RuleSetId> find_rule(std::string_view name, std::size_t& index) {
    for (RuleSetId set : kSets) {
      auto rules = engine().rules(set);
      for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].name == name) {
          index = i;
          return set;
        }
      }
    }
    return std::nullopt;
  }

  // The samples of the rules of one set: the pieces random texts are made of.
  static std::vector<const Sample*> samples_of(RuleSetId set) {
    std::vector<const Sample*> pool;
    for (const Sample& sample : kSamples) {
      std::size_t index = 0;
      if (find_rule(sample.rule, index) == set) pool.push_back(&sample);
    }
    return pool;
  }

  static inline std::vector<RuleOracle> oracles_[kRuleSetCount];
};

TEST_F(SecurityOracle, EveryPatternCompilesInPcre2) {
  for (RuleSetId set : kSets) {
    auto rules = engine().rules(set);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(oracle(set, i).as_written->error(), "") << rules[i].name;
      EXPECT_EQ(oracle(set, i).defined->error(), "") << rules[i].name;
    }
  }
}

TEST_F(SecurityOracle, EveryRuleCatchesItsAttackAndPassesItsNearMiss) {
  std::size_t covered = 0;
  for (RuleSetId set : kSets) covered += engine().rules(set).size();
  ASSERT_EQ(std::size(kSamples), covered) << "one sample per rule";
  for (const Sample& sample : kSamples) {
    std::size_t index = 0;
    auto set = find_rule(sample.rule, index);
    ASSERT_TRUE(set.has_value()) << sample.rule;
    EXPECT_TRUE(engine().rule_matches(*set, index, sample.hit)) << sample.rule;
    EXPECT_TRUE(verdict(*oracle(*set, index).as_written, sample.hit)) << sample.rule;
    EXPECT_FALSE(engine().rule_matches(*set, index, sample.miss)) << sample.rule;
    EXPECT_FALSE(verdict(*oracle(*set, index).as_written, sample.miss)) << sample.rule;
    compare_set(*set, sample.hit);
    compare_set(*set, sample.miss);
  }
}

// Unicode 14 assigned, not a surrogate: characters PCRE2 10.42 knows.
bool known_to_pcre2(char32_t c) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  return u_charType(static_cast<UChar32>(c)) != U_UNASSIGNED && age[0] <= 14;
}

TEST_F(SecurityOracle, NeighboursOfEveryAttack) {
  std::mt19937 rng(7);
  int failures = 0;
  for (const Sample& sample : kSamples) {
    std::size_t index = 0;
    auto set = find_rule(sample.rule, index);
    ASSERT_TRUE(set.has_value());
    for (const std::string* base : {&sample.hit, &sample.miss}) {
      // Every character boundary of the text, with neighbours inserted there or put in
      // place of the next character.
      std::vector<std::size_t> cuts;
      for (std::size_t pos = 0; pos < base->size(); utf8_decode(*base, pos)) cuts.push_back(pos);
      cuts.push_back(base->size());
      for (std::size_t k = 0; k < cuts.size(); ++k) {
        std::size_t cut = cuts[k];
        // Every prefix and suffix too: keywords at the text's edges.
        failures += compare_set(*set, base->substr(0, cut));
        failures += compare_set(*set, base->substr(cut));
        for (int tries = 0; tries < 3; ++tries) {
          char32_t c = kNeighbours[rng() % std::size(kNeighbours)];
          failures += compare_set(*set, base->substr(0, cut) + utf8(c) + base->substr(cut));
          if (k + 1 < cuts.size()) {
            failures +=
                compare_set(*set, base->substr(0, cut) + utf8(c) + base->substr(cuts[k + 1]));
          }
        }
      }
    }
    if (failures > 20) FAIL() << "stopping after " << failures << " disagreements";
  }
}

// Random texts made of pieces of the samples of one set, neighbour characters and
// random Unicode characters.
std::string random_text(std::mt19937& rng, const std::vector<const Sample*>& pool,
                        std::size_t pieces) {
  std::string out;
  for (std::size_t i = 0; i < pieces; ++i) {
    switch (rng() % 4) {
      case 0:
      case 1: {
        const Sample* s = pool[rng() % pool.size()];
        const std::string& from = rng() % 3 == 0 ? s->miss : s->hit;
        std::size_t start = rng() % (from.size() + 1);
        std::size_t len = rng() % 12;
        std::string piece = from.substr(start, len);
        // Keep whole characters: drop a cut-off sequence at either end.
        if (utf8_valid(piece)) out += piece;
        break;
      }
      case 2: out += utf8(kNeighbours[rng() % std::size(kNeighbours)]); break;
      default: {
        char32_t c;
        do {
          c = static_cast<char32_t>(rng() % (rng() % 2 ? 0x3000 : 0x20000));
        } while (!known_to_pcre2(c) || (c >= 0xD800 && c <= 0xDFFF));
        out += utf8(c);
      }
    }
  }
  return out;
}

TEST_F(SecurityOracle, RandomTexts) {
  std::mt19937 rng(11);
  int failures = 0;
  for (RuleSetId set : kSets) {
    std::vector<const Sample*> pool = samples_of(set);
    for (int n = 0; n < 1500 && failures < 20; ++n) {
      failures += compare_set(set, random_text(rng, pool, 1 + rng() % 10));
    }
    // Texts of several vector blocks, for the factor scan's block loops.
    for (int n = 0; n < 200 && failures < 20; ++n) {
      failures += compare_set(set, random_text(rng, pool, 20 + rng() % 60));
    }
  }
}

// Text that is not UTF-8 is judged as its repaired form (bad bytes read as U+FFFD), also
// where the factor scan reads the text before it is repaired.
TEST_F(SecurityOracle, TextsThatAreNotUtf8AreJudgedAsRepaired) {
  const std::string bad[] = {"\x80", "\xbf",         "\xc3", "\xe2\x84",
                             "\xc5", "\xed\xa0\x80", "\xff", "\xf4\x90\x80\x80"};
  std::mt19937 rng(13);
  int failures = 0;
  for (RuleSetId set : kSets) {
    std::vector<const Sample*> pool = samples_of(set);
    for (int n = 0; n < 1500 && failures < 20; ++n) {
      std::string text;
      for (std::size_t k = 1 + rng() % 6; k > 0; --k) {
        text += random_text(rng, pool, 1 + rng() % 4);
        text += bad[rng() % std::size(bad)];
      }
      std::string repaired;
      for (std::size_t pos = 0; pos < text.size();) utf8_append(repaired, utf8_decode(text, pos));
      if (engine().all_matches(set, text) != engine().all_matches(set, repaired) ||
          engine().first_match(set, text) != engine().first_match(set, repaired)) {
        ADD_FAILURE() << testing::PrintToString(text);
        ++failures;
      }
    }
  }
}

// hpp_pollution's window is decided by a scan of its own: texts of "word=", "&word="
// and filler around the 200-character limit, with line feeds and non-ASCII neighbours.
TEST_F(SecurityOracle, ParameterWindow) {
  std::mt19937 rng(5);
  const std::string pieces[] = {
      "a=",     "\u00e9=", "\u0301=", "\u0663=", "&b=",     "&\u00e9=", "&=",
      "&",      "=",       "\n",      " ",       "\u00b2=", "x",        "==",
      "\u4e2d", "&&a=",    "-=",      "&-=",     "&a-=",    "\u203f=",  "&\u200d="};
  int failures = 0;
  for (int n = 0; n < 3000 && failures < 20; ++n) {
    std::string text;
    std::size_t filler = 190 + rng() % 20;
    std::size_t parts = 1 + rng() % 8;
    for (std::size_t i = 0; i < parts; ++i) {
      text += pieces[rng() % std::size(pieces)];
      if (rng() % 3 == 0) {
        // Filler of one-, two- and three-byte characters: the window counts characters.
        const char* unit[] = {"y", "\u00e9", "\u4e2d"};
        const char* fill = unit[rng() % 3];
        for (std::size_t k = rng() % 2 ? filler : rng() % 8; k > 0; --k) text += fill;
      }
    }
    failures += compare_set(RuleSetId::Payload, text);
  }
  // The exact limits: 200 characters between "=" and "&" pass, 201 do not.
  std::string at_limit = "a=" + std::string(199, 'y') + "\u00e9&b=";
  std::string beyond = "a=" + std::string(200, 'y') + "\u00e9&b=";
  EXPECT_EQ(engine().check_payload(at_limit),
            "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'");
  EXPECT_EQ(engine().check_payload(beyond), std::nullopt);
  compare_set(RuleSetId::Payload, at_limit);
  compare_set(RuleSetId::Payload, beyond);
}

#else

TEST(SecurityOracle, NeedsPcre2) { GTEST_SKIP() << "built without PCRE2"; }

#endif

}  // namespace
}  // namespace vantorel
