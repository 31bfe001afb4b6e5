// The protection policy applied to the checks: where its exclusions reach, how a file is
// placed under a directory, what each mode does with a match, the limit on report lines,
// and what the sample policy of docs/policies/ keeps refusing. Reading errors, the
// announcement and the command line are covered end to end (tests/policy/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../support/rule_samples.hpp"
#include "protect/policy.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

const SecurityEngine& engine() { return SecurityEngine::global(); }

constexpr CheckPoint kPoints[] = {CheckPoint::Path,  CheckPoint::Read, CheckPoint::Write,
                                  CheckPoint::Url,   CheckPoint::Send, CheckPoint::Receive,
                                  CheckPoint::Header};

// A directory of its own for the test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vrl-policy-XXXXXX").string();
    path_ = fs::path(::mkdtemp(pattern.data()));
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Policy parsed(std::string_view text, const fs::path& base = "/") {
  Result<Policy> policy = parse_policy(text, "test.toml", base);
  EXPECT_TRUE(policy.ok()) << (policy.ok() ? "" : policy.error());
  return policy.ok() ? std::move(policy).value() : Policy{};
}

std::size_t index_of(RuleSetId set, std::string_view name) {
  for (std::size_t i = 0; i < rule_count(set); ++i) {
    if (rule_name(set, i) == name) return i;
  }
  ADD_FAILURE() << "no rule " << name;
  return 0;
}

std::optional<RuleSetId> set_of(std::string_view name) {
  for (RuleSetId set :
       {RuleSetId::Path, RuleSetId::Write, RuleSetId::Url, RuleSetId::Payload, RuleSetId::Header}) {
    for (std::size_t i = 0; i < rule_count(set); ++i) {
      if (rule_name(set, i) == name) return set;
    }
  }
  return std::nullopt;
}

// The points at which `rule` (of `set`) is out for `file`.
std::vector<CheckPoint> points_without(const Policy& policy, RuleSetId set, std::string_view rule,
                                       std::string_view file = {}) {
  std::vector<CheckPoint> out;
  for (CheckPoint point : kPoints) {
    if (policy.excluded(point, set, file).test(index_of(set, rule))) out.push_back(point);
  }
  return out;
}

using Points = std::vector<CheckPoint>;

TEST(PolicyExclusions, ReachExactlyTheirCheckPoints) {
  Policy policy = parsed(R"(
exclude = ["cmdi_backtick", "etc_shadow"]
[[under]]
paths = ["/srv/docs"]
exclude = ["xxe_entity", "glob_injection"]
[send]
exclude = ["sqli_union"]
[write]
exclude = ["php_shell"]
[[read.under]]
paths = ["/srv/src"]
exclude = ["ssti_velocity"]
)");
  const std::string docs = "/srv/docs/a.html";
  const std::string src = "/srv/src/a.h";
  struct Case {
    RuleSetId set;
    std::string_view rule;
    std::string_view file;
    Points expected;
  };
  const Case cases[] = {
      // Everywhere: every point that checks the rule, whatever the file.
      {RuleSetId::Payload,
       "cmdi_backtick",
       "",
       {CheckPoint::Read, CheckPoint::Write, CheckPoint::Send, CheckPoint::Receive}},
      {RuleSetId::Path, "etc_shadow", docs, {CheckPoint::Path}},
      // Top-level [[under]]: the file points that check the rule, for files under the
      // directory only.
      {RuleSetId::Payload, "xxe_entity", docs, {CheckPoint::Read, CheckPoint::Write}},
      {RuleSetId::Path, "glob_injection", docs, {CheckPoint::Path}},
      {RuleSetId::Payload, "xxe_entity", src, {}},
      {RuleSetId::Payload, "xxe_entity", "", {}},
      // One point.
      {RuleSetId::Payload, "sqli_union", docs, {CheckPoint::Send}},
      {RuleSetId::Write, "php_shell", "", {CheckPoint::Write}},
      {RuleSetId::Payload, "ssti_velocity", src, {CheckPoint::Read}},
      {RuleSetId::Payload, "ssti_velocity", docs, {}},
      // Nothing spills over to the rule of the same index in another set.
      {RuleSetId::Payload, "sqli_or_true", docs, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(points_without(policy, c.set, c.rule, c.file), c.expected) << c.rule << " " << c.file;
  }
}

TEST(PolicyExclusions, ModesDefaultToTheTopLevelOne) {
  Policy reporting = parsed("mode = \"report\"\n[read]\nmode = \"enforce\"\n");
  Policy plain = parsed("[url]\nmode = \"report\"\n");
  for (CheckPoint point : kPoints) {
    EXPECT_EQ(reporting.at(point).mode,
              point == CheckPoint::Read ? PolicyMode::Enforce : PolicyMode::Report);
    EXPECT_EQ(plain.at(point).mode,
              point == CheckPoint::Url ? PolicyMode::Report : PolicyMode::Enforce);
  }
}

// A file is under a directory when its resolved path is the directory or lies below it;
// the policy's directories are resolved when it is read (relative ones against the base).
TEST(PolicyExclusions, DirectoriesAreResolvedAndMatchedBySegment) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "real" / "docs");
  fs::create_directory_symlink(tmp.path() / "real", tmp.path() / "link");
  const std::string real = fs::canonical(tmp.path() / "real").string();
  Policy policy = parsed(R"(
[[read.under]]
paths = ["link/docs/", "missing/caf\u00e9", "/"]
exclude = ["cmdi_backtick"]
[[write.under]]
paths = ["link/docs"]
exclude = ["php_shell"]
)",
                         tmp.path());
  ASSERT_EQ(policy.at(CheckPoint::Read).scoped.size(), 1u);
  const auto& prefixes = policy.at(CheckPoint::Read).scoped[0].prefixes;
  EXPECT_EQ(prefixes, (std::vector<std::string>{
                          real + "/docs",
                          fs::weakly_canonical(tmp.path()).string() + "/missing/caf\u00e9", "/"}));
  EXPECT_TRUE(policy.scopes_files());
  struct Case {
    std::string file;
    bool under;
  };
  const Case cases[] = {
      {real + "/docs", true},
      {real + "/docs/a.md", true},
      {real + "/docs/sub/a.md", true},
      {real + "/docsx/a.md", false},
      {real + "/doc", false},
      {real + "/a.md", false},
      {"", false},
  };
  const std::size_t php = index_of(RuleSetId::Write, "php_shell");
  for (const Case& c : cases) {
    EXPECT_EQ(policy.excluded(CheckPoint::Write, RuleSetId::Write, c.file).test(php), c.under)
        << c.file;
  }
  // "/" holds every absolute path.
  EXPECT_TRUE(policy.excluded(CheckPoint::Read, RuleSetId::Payload, "/etc/x")
                  .test(index_of(RuleSetId::Payload, "cmdi_backtick")));
  EXPECT_FALSE(parsed("[read]\nexclude = [\"cmdi_backtick\"]\n").scopes_files());
}

// Report lines written by the checks of a test.
std::vector<std::string> g_written;
void keep_line(const std::string& line) { g_written.push_back(line); }

Verdict check(const Policy* policy, const Inspection& what) {
  ReportLog log;
  return inspect(engine(), policy, what, log, keep_line);
}

TEST(PolicyInspect, WithoutAPolicyEveryCheckIsTheEngines) {
  for (const RuleSample& sample : kRuleSamples) {
    std::optional<RuleSetId> set = set_of(sample.rule);
    ASSERT_TRUE(set) << sample.rule;
    for (const std::string* text : {&sample.hit, &sample.miss}) {
      Refusal expected;
      switch (*set) {
        case RuleSetId::Path: expected = engine().check_path(*text); break;
        case RuleSetId::Write: expected = engine().check_write_content(*text); break;
        case RuleSetId::Url: expected = engine().check_url(*text); break;
        case RuleSetId::Payload: expected = engine().check_payload(*text); break;
        case RuleSetId::Header: expected = engine().check_headers(*text); break;
      }
      Verdict got = check(
          nullptr, {.point = CheckPoint::Read, .set = *set, .text = *text, .inspected = *text});
      EXPECT_EQ(got.outcome, expected ? Outcome::Refused : Outcome::Pass) << *text;
      EXPECT_EQ(got.refusal, expected.value_or("")) << *text;
      if (*set == RuleSetId::Payload) {
        Verdict incoming = check(
            nullptr, {.point = CheckPoint::Read, .set = *set, .text = *text, .incoming = true});
        EXPECT_EQ(incoming.refusal, engine().check_incoming(*text).value_or("")) << *text;
      }
    }
  }
}

TEST(PolicyInspect, TheNextMatchingRuleDecidesWhenTheFirstIsOut) {
  // "{{7*7}}" matches xss_angular_expr and, later in the set, ssti_jinja (same pattern);
  // "a=1&b=2 UNION SELECT x" matches sqli_union and hpp_pollution.
  struct Case {
    std::string_view policy;
    std::string_view text;
    std::string expected;
  };
  const Case cases[] = {
      {"exclude = [\"xss_angular_expr\"]", "{{7*7}}",
       "RASP BLOCKED [TemplateInjection]: payload matched rule 'ssti_jinja'"},
      {"exclude = [\"xss_angular_expr\", \"ssti_jinja\"]", "{{7*7}}", ""},
      {"[send]\nexclude = [\"sqli_union\"]", "a=1&b=2 UNION SELECT x",
       "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'"},
      {"[receive]\nexclude = [\"sqli_union\"]", "a=1&b=2 UNION SELECT x",
       "RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_union'"},
  };
  for (const Case& c : cases) {
    Policy policy = parsed(c.policy);
    Verdict got =
        check(&policy, {.point = CheckPoint::Send, .set = RuleSetId::Payload, .text = c.text});
    EXPECT_EQ(got.refusal, c.expected) << c.policy;
    EXPECT_EQ(got.outcome, c.expected.empty() ? Outcome::Pass : Outcome::Refused) << c.policy;
  }
}

TEST(PolicyInspect, ReportModeLetsTheOperationGoOnAndNamesWhatMatched) {
  Policy policy = parsed(
      "mode = \"report\"\n[path]\nmode = \"enforce\"\n[read]\nexclude = "
      "[\"cmdi_backtick\"]\n");
  struct Case {
    Inspection what;
    Outcome outcome;
    std::string line;  // the report line, or the refusal
  };
  const Case cases[] = {
      {{.point = CheckPoint::Url,
        .set = RuleSetId::Url,
        .text = "http://u:hunter2@127.0.0.1/?token=abcdefghij",
        .inspected = "http://u:hunter2@127.0.0.1/?token=abcdefghij",
        .subject = "http://u:hunter2@127.0.0.1/?token=abcdefghij",
        .subject_is_url = true},
       Outcome::Reported,
       "RASP REPORT [Ssrf]: 'url http://u:***@127.0.0.1/?token=***' matched rule 'ssrf_localhost'"},
      {{.point = CheckPoint::Read,
        .set = RuleSetId::Payload,
        .text = "`build tools` then #set x",
        .incoming = true,
        .subject = "docs/a\nRASP.md"},
       Outcome::Reported,
       "RASP REPORT [TemplateInjection]: 'read docs/a\\u{a}RASP.md' matched rule "
       "'ssti_velocity'"},
      {{.point = CheckPoint::Header,
        .set = RuleSetId::Header,
        .text = "x-forwarded-for: 10.0.0.1",
        .subject = "connection 3"},
       Outcome::Reported,
       "RASP REPORT [Ssrf]: 'header connection 3' matched rule 'xff_spoof'"},
      {{.point = CheckPoint::Path,
        .set = RuleSetId::Path,
        .text = "../x",
        .inspected = "../x",
        .subject = "../x"},
       Outcome::Refused,
       "RASP BLOCKED [PathTraversal]: '../x' matched rule 'path_traversal_dotdot'"},
  };
  for (const Case& c : cases) {
    g_written.clear();
    Verdict got = check(&policy, c.what);
    EXPECT_EQ(got.outcome, c.outcome) << c.line;
    if (c.outcome == Outcome::Reported) {
      EXPECT_EQ(g_written, std::vector<std::string>{c.line});
    } else {
      EXPECT_EQ(got.refusal, c.line);
      EXPECT_TRUE(g_written.empty());
    }
  }
}

TEST(PolicyReports, FiveLinesPerRuleAMinuteThenACount) {
  ReportLog log;
  const auto t0 = ReportLog::Clock::time_point{} + std::chrono::hours(1);
  auto admit = [&](std::string_view rule, std::chrono::seconds at) {
    RuleSetId set = *set_of(rule);
    return log.admit(set, index_of(set, rule), "line of " + std::string(rule), t0 + at);
  };
  using Lines = std::vector<std::string>;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(admit("cmdi_backtick", std::chrono::seconds(i)), Lines{"line of cmdi_backtick"});
  }
  EXPECT_EQ(admit("cmdi_backtick", std::chrono::seconds(10)), Lines{});
  EXPECT_EQ(admit("cmdi_backtick", std::chrono::seconds(59)), Lines{});
  // Another rule has lines of its own.
  EXPECT_EQ(admit("xxe_entity", std::chrono::seconds(30)), Lines{"line of xxe_entity"});
  // A new window: the count of what was held back, then the line.
  EXPECT_EQ(admit("cmdi_backtick", std::chrono::seconds(60)),
            (Lines{"RASP REPORT: 2 more matches of rule 'cmdi_backtick' not shown (at most 5 "
                   "lines a minute per rule)",
                   "line of cmdi_backtick"}));
  for (int i = 0; i < 5; ++i) admit("cmdi_backtick", std::chrono::seconds(61));
  EXPECT_EQ(log.finish(), Lines{"RASP REPORT: 1 more match of rule 'cmdi_backtick' not shown (at "
                                "most 5 lines a minute per rule)"});
  EXPECT_EQ(log.finish(), Lines{});
}

// The sample policy relaxes the checks of text read from the system's documentation and
// source directories only: every attack of the rule tests, at every check point that
// uses its rule, about a file anywhere else, meets exactly the verdict it meets without
// a policy, and as written it is refused.
TEST(PolicySample, EveryAttackIsStillRefusedOutsideItsDirectories) {
  TempDir tmp;
  Result<Policy> sample =
      load_policy({VRL_SOURCE_DIR "/docs/policies/docs-and-source.toml", std::nullopt}, tmp.path());
  ASSERT_TRUE(sample.ok()) << sample.error();
  const std::string file = (tmp.path() / "data" / "input.txt").string();
  for (const RuleSample& sample_attack : kRuleSamples) {
    RuleSetId set = *set_of(sample_attack.rule);
    for (CheckPoint point : kPoints) {
      if (!point_uses(point, set)) continue;
      for (bool incoming : {false, true}) {
        if (incoming && set != RuleSetId::Payload) continue;
        Inspection what{.point = point,
                        .set = set,
                        .text = sample_attack.hit,
                        .incoming = incoming,
                        .inspected = sample_attack.hit,
                        .subject = file,
                        .file = is_file_point(point) ? std::string_view(file) : ""};
        g_written.clear();
        Verdict with = check(&sample.value(), what);
        Verdict without = check(nullptr, what);
        EXPECT_EQ(with.outcome, without.outcome)
            << sample_attack.rule << " at " << check_point_name(point);
        EXPECT_EQ(with.refusal, without.refusal) << sample_attack.rule;
        if (!incoming) {
          EXPECT_EQ(with.outcome, Outcome::Refused) << sample_attack.rule;
        }
        EXPECT_TRUE(g_written.empty());
      }
    }
  }
}

}  // namespace
}  // namespace vantorel
