// libFuzzer harness for protection policies: arbitrary bytes read as a policy file. An
// error must be one line that names the file and a line; a policy that reads must read
// the same way again, take out only rules that exist at points that check them, scope
// only file checks, and check texts at every point in both modes with report lines of
// one line each. Anything else aborts, so libFuzzer keeps it as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protect/policy.hpp"

namespace {

using namespace vantorel;

constexpr CheckPoint kPoints[] = {CheckPoint::Path,  CheckPoint::Read, CheckPoint::Write,
                                  CheckPoint::Url,   CheckPoint::Send, CheckPoint::Receive,
                                  CheckPoint::Header};
constexpr RuleSetId kSets[] = {RuleSetId::Path, RuleSetId::Write, RuleSetId::Url,
                               RuleSetId::Payload, RuleSetId::Header};
constexpr std::string_view kFile = "fuzz.toml";

[[noreturn]] void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void one_line(std::string_view what, std::string_view line) {
  if (line.find('\n') != std::string_view::npos) fail(what, line);
}

void check_report(const std::string& line) {
  one_line("report line holds a line feed", line);
  if (line.rfind("RASP REPORT", 0) != 0) fail("report line", line);
}

// Texts every point's rules have something to say about.
constexpr std::string_view kTexts[] = {
    "docs/`ls`/../x*",
    "http://127.0.0.1/?next=http://x",
    "q=1 UNION SELECT pw {{7*7}} #set x <!DOCTYPE html PUBLIC \"x\" >",
    "%0d%0aSet-Cookie: a=1",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Policy> read = parse_policy(text, kFile, "/nonexistent-vantorel-base");
  if (!read) {
    one_line("error holds a line feed", read.error());
    std::string_view error = read.error();
    if (error.rfind(std::string(kFile) + ":", 0) != 0) fail("error without the file", error);
    std::size_t colon = error.find(':', kFile.size() + 1);
    if (colon == std::string_view::npos || colon == kFile.size() + 1)
      fail("error without a line", error);
    for (std::size_t i = kFile.size() + 1; i < colon; ++i) {
      if (error[i] < '0' || error[i] > '9') fail("error without a line", error);
    }
    return 0;
  }
  const Policy& policy = read.value();
  one_line("announcement holds a line feed", policy.announcement());
  Result<Policy> again = parse_policy(policy.text, kFile, "/nonexistent-vantorel-base");
  if (!again || again->summary != policy.summary) fail("reads differently again", policy.summary);

  for (CheckPoint point : kPoints) {
    if (!policy.at(point).scoped.empty() && !is_file_point(point)) {
      fail("scoped exclusion at", check_point_name(point));
    }
    for (RuleSetId set : kSets) {
      RuleMask out = policy.excluded(point, set, "/");
      for (std::size_t i = 0; i < kMaxRulesPerSet; ++i) {
        if (out.test(i) && (i >= rule_count(set) || !point_uses(point, set))) {
          fail("excluded a rule the point does not check", check_point_name(point));
        }
      }
    }
  }

  ReportLog log;
  for (CheckPoint point : kPoints) {
    for (RuleSetId set : kSets) {
      if (!point_uses(point, set)) continue;
      for (std::string_view sample : kTexts) {
        Inspection what{.point = point,
                        .set = set,
                        .text = sample,
                        .inspected = sample,
                        .subject = sample,
                        .subject_is_url = point == CheckPoint::Url,
                        .file = "/usr/share/doc/x"};
        Verdict verdict = inspect(SecurityEngine::global(), &policy, what, log, check_report);
        if (verdict.outcome == Outcome::Refused) one_line("refusal", verdict.refusal);
      }
    }
  }
  return 0;
}
