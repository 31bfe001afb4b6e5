// Applying a protection policy to the checks: which rules are out for a check, what a
// match does in each mode, and the report lines with their per-rule limit.
//
// Without a policy a check is the engine's own: same rules, same messages, same cost
// (one mask test on a match). With one, a check whose first matching rule is excluded
// asks the engine for every matching rule and lets the next one decide, and a match at a
// point in report mode is written to standard error instead of refusing the operation.
// Tests: tests/unit/protect_policy_test.cpp; tests/programs/policy/.
#include <atomic>

#include "protect/policy.hpp"
#include "support/output.hpp"

namespace vantorel {

namespace {

// Whether `file` is `dir` or lies below it (both absolute and tidied; "/" holds all).
bool is_under(std::string_view file, std::string_view dir) {
  if (dir == "/") return !file.empty() && file.front() == '/';
  return file.size() >= dir.size() && file.compare(0, dir.size(), dir) == 0 &&
         (file.size() == dir.size() || file[dir.size()] == '/');
}

// Report lines are diagnostics: what the program printed before them comes first.
void write_to_stderr(const std::string& line) { write_diagnostic(line + "\n"); }

// The process's policy and report log are made once and never freed: actors may still be
// checking while the process exits.
std::atomic<const Policy*> g_policy{nullptr};

ReportLog& process_log() {
  static ReportLog* const log = new ReportLog();
  return *log;
}

}  // namespace

RuleMask Policy::excluded(CheckPoint point, RuleSetId set, std::string_view file) const {
  const PointPolicy& rules = at(point);
  RuleMask mask = rules.excluded[set];
  if (file.empty()) return mask;
  for (const ScopedExclusion& scoped : rules.scoped) {
    for (const std::string& dir : scoped.prefixes) {
      if (is_under(file, dir)) {
        mask |= scoped.rules[set];
        break;
      }
    }
  }
  return mask;
}

bool Policy::scopes_files() const {
  for (const PointPolicy& point : points) {
    if (!point.scoped.empty()) return true;
  }
  return false;
}

void install_policy(Policy policy) {
  g_policy.store(new Policy(std::move(policy)), std::memory_order_release);
}

const Policy* installed_policy() { return g_policy.load(std::memory_order_acquire); }

std::vector<std::string> ReportLog::admit(RuleSetId set, std::size_t index, std::string line,
                                          Clock::time_point now) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  RuleState& rule = rules_[static_cast<std::size_t>(set)][index];
  if (!rule.seen || now - rule.window_start >= kWindow) {
    if (rule.held > 0) out.push_back(held_note(set, index, rule.held));
    rule = RuleState{true, now, 0, 0};
  }
  if (rule.shown < kLinesPerWindow) {
    ++rule.shown;
    out.push_back(std::move(line));
  } else {
    ++rule.held;
  }
  return out;
}

std::vector<std::string> ReportLog::finish() {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (std::size_t set = 0; set < kRuleSetCount; ++set) {
    for (std::size_t index = 0; index < kMaxRulesPerSet; ++index) {
      RuleState& rule = rules_[set][index];
      if (rule.held == 0) continue;
      out.push_back(held_note(static_cast<RuleSetId>(set), index, rule.held));
      rule.held = 0;
    }
  }
  return out;
}

std::string ReportLog::held_note(RuleSetId set, std::size_t index, std::uint64_t held) {
  return "RASP REPORT: " + std::to_string(held) + " more " + (held == 1 ? "match" : "matches") +
         " of rule '" + std::string(rule_name(set, index)) + "' not shown (at most " +
         std::to_string(kLinesPerWindow) + " lines a minute per rule)";
}

std::string report_line(const SecurityEngine& engine, const Inspection& what, std::size_t rule) {
  const Rule& matched = engine.rules(what.set)[rule];
  // The path or URL is the program's: escaped, it cannot end the line and forge the next.
  std::string subject = what.subject_is_url ? redact_url(what.subject) : std::string(what.subject);
  return "RASP REPORT [" + std::string(category_name(matched.category)) + "]: '" +
         std::string(check_point_name(what.point)) + " " + escape_controls(subject) +
         "' matched rule '" + std::string(matched.name) + "'";
}

Verdict inspect(const SecurityEngine& engine, const Policy* policy, const Inspection& what,
                ReportLog& log, void (*write)(const std::string& line)) {
  RuleMask skip =
      policy != nullptr ? policy->excluded(what.point, what.set, what.file) : RuleMask{};
  std::optional<std::size_t> hit = what.incoming
                                       ? engine.first_incoming_match_except(what.text, skip)
                                       : engine.first_match_except(what.set, what.text, skip);
  if (!hit) return {};
  if (policy == nullptr || policy->at(what.point).mode == PolicyMode::Enforce) {
    return {Outcome::Refused, engine.refusal_message(what.set, *hit, what.inspected)};
  }
  for (const std::string& line :
       log.admit(what.set, *hit, report_line(engine, what, *hit), ReportLog::Clock::now())) {
    write(line);
  }
  return {Outcome::Reported, {}};
}

Verdict inspect(const Inspection& what) {
  return inspect(SecurityEngine::global(), installed_policy(), what, process_log(),
                 write_to_stderr);
}

void finish_policy_reports() {
  if (installed_policy() == nullptr) return;
  for (const std::string& line : process_log().finish()) write_to_stderr(line);
}

}  // namespace vantorel
