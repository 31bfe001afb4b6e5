// The protection policy: what whoever runs a program relaxes of the fixed rules, given in
// a TOML file. Per check point a mode (enforce, or report: the operation goes ahead and a
// line on standard error names the rule) and rules taken out, at every check point, at
// one, or for the file check points only for files under given directories. The rules
// themselves never change; a policy only decides what their verdicts do.
//
// The policy is untrusted input: the file is bounded in size and ASCII, parsed by toml++
// on a thread whose stack holds the deepest nesting a file of that size can spell, and
// every mistake in it (an unknown key, check point, mode or rule) is an error with its
// line. Tests: tests/unit/protect_policy_test.cpp; tests/programs/policy/; tests/policy/;
// the policy fuzzer.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protect/address.hpp"
#include "protect/engine.hpp"
#include "support/result.hpp"

namespace vantorel {

// Where the services consult the engine. A point uses one rule set, except text written,
// which meets the write rules and then the payload rules.
enum class CheckPoint : std::uint8_t {
  Path,     // every path a file service is given (path rules)
  Read,     // a file's text once read (payload rules)
  Write,    // text about to be written to a file (write rules, then payload rules)
  Url,      // the URL of a request (URL rules)
  Send,     // a request's body, text sent on a connection (payload rules)
  Receive,  // a response's body, text received on a connection (payload rules)
  Header,   // text received on a connection, read as headers (header rules)
};
inline constexpr std::size_t kCheckPointCount = 7;

// The point's name in policy files and report lines ("path", "read", ...).
std::string_view check_point_name(CheckPoint point);
// Whether the point's checks use the rules of `set`.
bool point_uses(CheckPoint point, RuleSetId set);
// The points whose checks are about a file, where exclusions may be scoped by directory.
bool is_file_point(CheckPoint point);

enum class PolicyMode : std::uint8_t { Enforce, Report };

// Rules of every set.
struct RuleSelection {
  std::array<RuleMask, kRuleSetCount> sets{};
  RuleMask& operator[](RuleSetId set) { return sets[static_cast<std::size_t>(set)]; }
  const RuleMask& operator[](RuleSetId set) const { return sets[static_cast<std::size_t>(set)]; }
};

// Rules taken out for files under some directories: absolute paths with every link
// resolved, so that a file is matched by where it really is.
struct ScopedExclusion {
  std::vector<std::string> prefixes;
  RuleSelection rules;
};

struct PointPolicy {
  PolicyMode mode = PolicyMode::Enforce;
  RuleSelection excluded;
  std::vector<ScopedExclusion> scoped;
};

struct Policy {
  std::string file;  // as it was named (flag, variable, or the name baked in)
  std::string text;  // the file's content, which `compile` bakes into an executable
  std::array<PointPolicy, kCheckPointCount> points{};
  // Address ranges the HTTP client may connect to although they are restricted
  // (`net_allow`), added to those VANTOREL_NET_ALLOW opens.
  std::vector<AddressRange> net_allow;
  std::string summary;  // what the policy relaxes, in words

  const PointPolicy& at(CheckPoint point) const { return points[static_cast<std::size_t>(point)]; }
  // The rules of `set` taken out at `point` for `file` (a resolved absolute path; empty
  // when the check is about no file or the file cannot be resolved).
  RuleMask excluded(CheckPoint point, RuleSetId set, std::string_view file) const;
  // Whether some exclusion depends on where a file is.
  bool scopes_files() const;
  // "[v] Protection policy {file}: {summary}".
  std::string announcement() const;
};

// A policy file is written by hand; anything larger is a mistake or an attack.
inline constexpr std::size_t kMaxPolicyBytes = 64 * 1024;

// The environment variable that names a policy file when the command line names none.
inline constexpr const char* kPolicyVariable = "VANTOREL_POLICY";

// Where a run's policy comes from: a file, or text already at hand (baked into a compiled
// program) with the name of the file it came from.
struct PolicySource {
  std::string file;
  std::optional<std::string> text;
};

// Reads a policy. Relative directories in it are taken against `base_dir`. The error is
// "{file}:{line}: {what}"; line 0 stands for the file as a whole.
Result<Policy> parse_policy(std::string_view text, std::string_view file,
                            const std::filesystem::path& base_dir);
Result<Policy> load_policy(const PolicySource& source, const std::filesystem::path& base_dir);

// The policy a run starts with: `given` (what the command line names, or what a compiled
// program carries), else the file VANTOREL_POLICY names when it is set and not empty;
// none when neither is there. Directories are taken against the current directory. The
// error is the whole line "[X] Policy error: {file}:{line}: {what}".
Result<std::optional<Policy>> policy_for_run(const std::optional<PolicySource>& given);

// The policy every later check of the process consults. Installed once, before the
// program runs, and never changed or freed afterwards (threads may check while the
// process exits).
void install_policy(Policy policy);
const Policy* installed_policy();

// One check as a service makes it.
struct Inspection {
  CheckPoint point;
  RuleSetId set;
  std::string_view text;  // in its check form, or as received when `incoming`
  // Text from outside that the check normalises itself (check_incoming's way).
  bool incoming = false;
  // The text path and URL refusals quote.
  std::string_view inspected = {};
  // What a report line names besides the point: the path, the URL, the connection.
  std::string_view subject = {};
  bool subject_is_url = false;  // masked as refusals mask URLs
  // The file the check is about, resolved (file points, when the policy scopes files).
  std::string_view file = {};
};

enum class Outcome : std::uint8_t { Pass, Reported, Refused };
struct Verdict {
  Outcome outcome = Outcome::Pass;
  std::string refusal;  // the "RASP BLOCKED ..." message when refused
};

// Where report lines go; the installed policy's reports go to standard error.
class ReportLog {
 public:
  using Clock = std::chrono::steady_clock;
  // At most this many lines per rule in one window; the rest are counted and the count
  // is given when the window is over (at the next line of the rule, or at the end).
  static constexpr unsigned kLinesPerWindow = 5;
  static constexpr Clock::duration kWindow = std::chrono::minutes(1);

  // The lines to write for one more match of rule `index` of `set`: `line`, after a note
  // of the lines held back in the window that has ended; nothing while the window's lines
  // are used up.
  std::vector<std::string> admit(RuleSetId set, std::size_t index, std::string line,
                                 Clock::time_point now);
  // The notes of lines still held back; the counts start again from nothing.
  std::vector<std::string> finish();

 private:
  struct RuleState {
    bool seen = false;
    Clock::time_point window_start{};
    unsigned shown = 0;
    std::uint64_t held = 0;
  };
  static std::string held_note(RuleSetId set, std::size_t index, std::uint64_t held);

  std::mutex mutex_;  // guards rules_; reports come from every worker thread
  std::array<std::array<RuleState, kMaxRulesPerSet>, kRuleSetCount> rules_{};
};

// "RASP REPORT [{category}]: '{point} {subject}' matched rule '{rule}'".
std::string report_line(const SecurityEngine& engine, const Inspection& what, std::size_t rule);

// Runs one check under `policy` (none: the rules' verdict as it stands); reports go to
// `log` through `write`.
Verdict inspect(const SecurityEngine& engine, const Policy* policy, const Inspection& what,
                ReportLog& log, void (*write)(const std::string& line));
// The same with the process's engine, installed policy and standard error.
Verdict inspect(const Inspection& what);

// Writes the notes of report lines still held back to standard error (end of a run).
void finish_policy_reports();

// Control characters as "\u{hex}", so that a message or report line quoting text from a
// policy file or a program stays one line.
std::string escape_controls(std::string_view text);

}  // namespace vantorel
