// Reading a protection policy: the file, its TOML (toml++), and what its keys mean.
//
// The format, every key optional:
//   mode = "report"                     every check point's mode unless it sets its own
//   exclude = ["rule", ...]             rules off at every check point
//   [[under]]                           rules off at the file check points (path, read,
//   paths = ["docs", "/usr/share/doc"]  write) for files under these directories
//   exclude = ["rule", ...]
//   [read]                              one check point: path, read, write, url, send,
//   mode = "enforce"                    receive or header
//   exclude = ["rule", ...]
//   [[read.under]]                      (file check points only)
//   paths = [...]
//   exclude = [...]
//   net_allow = ["127.0.0.0/8", ...]    address ranges the HTTP client may reach although
//                                       they are loopback, private, link-local...
// A rule named for a point must be one the point's checks use; anything unknown is an
// error, so that no line of a policy is silently without effect.
#include "protect/policy.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "support/file_io.hpp"

// toml++ as a header-only library (a compiled program links statically and Debian ships
// only a shared build), reporting parse errors as values, without its printers.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr CheckPoint kAllPoints[] = {CheckPoint::Path,  CheckPoint::Read, CheckPoint::Write,
                                     CheckPoint::Url,   CheckPoint::Send, CheckPoint::Receive,
                                     CheckPoint::Header};
constexpr CheckPoint kFilePoints[] = {CheckPoint::Path, CheckPoint::Read, CheckPoint::Write};
static_assert(std::size(kAllPoints) == kCheckPointCount);

constexpr RuleSetId kAllSets[] = {RuleSetId::Path, RuleSetId::Write, RuleSetId::Url,
                                  RuleSetId::Payload, RuleSetId::Header};

// toml++ walks nested tables recursively, while parsing and when freeing them, and a file
// of kMaxPolicyBytes can open a table for every two bytes ("a.a.a.a ... = 1"). Under
// AddressSanitizer such a file of the largest size overflows the usual 8 MB stack
// (measured: it needs between 16 and 24 MB), so the walk runs on a thread with this much
// stack, of which only the pages the walk reaches are ever used.
constexpr std::size_t kParseStackBytes = std::size_t{64} << 20;

struct Failure {
  std::uint32_t line;
  std::string what;
};
using Status = std::optional<Failure>;

// Text from the file as a message quotes it (toml++'s own descriptions quote the
// character they stopped at, whatever it is).
std::string in_quotes(std::string_view text) { return "'" + escape_controls(text) + "'"; }

std::uint32_t line_of(const toml::node& node) { return node.source().begin.line; }

// A table's entries in the order the file gives them (toml++ keeps them sorted by key):
// the first mistake in the file is the one reported, and the summary follows the file.
std::vector<std::pair<const toml::key*, const toml::node*>> in_file_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto&& [key, node] : t) out.emplace_back(&key, &node);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    const toml::source_position& x = a.first->source().begin;
    const toml::source_position& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return out;
}

std::optional<CheckPoint> point_named(std::string_view name) {
  for (CheckPoint point : kAllPoints) {
    if (check_point_name(point) == name) return point;
  }
  return std::nullopt;
}

// "read", or "path, read or write".
std::string points_text(std::span<const CheckPoint> points, std::string_view last_joint) {
  std::string out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i > 0) out += i + 1 == points.size() ? last_joint : ", ";
    out += check_point_name(points[i]);
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// What the file says, while it is read.
struct Draft {
  std::optional<PolicyMode> default_mode;
  std::array<std::optional<PolicyMode>, kCheckPointCount> modes{};
  Policy policy;
  std::vector<std::string> relaxations;  // the summary's exclusions, in file order
};

class PolicyReader {
 public:
  explicit PolicyReader(fs::path base_dir) : base_dir_(std::move(base_dir)) {}

  Status read(const toml::table& root, Draft& draft) {
    for (auto [key, node] : in_file_order(root)) {
      std::string_view name = key->str();
      Status failed;
      if (name == "mode") {
        failed = read_mode(*node, draft.default_mode);
      } else if (name == "exclude") {
        failed = read_exclusions(*node, kAllPoints, draft, "everywhere");
      } else if (name == "under") {
        failed = read_scoped(*node, kFilePoints, draft, "under");
      } else if (name == "net_allow") {
        failed = read_net_allow(*node, draft);
      } else if (auto point = point_named(name)) {
        if (!node->is_table()) {
          return Failure{key->source().begin.line,
                         in_quotes(name) + " must be a table ([" + std::string(name) + "])"};
        }
        failed = read_point(*point, *node->as_table(), draft);
      } else if (node->is_table()) {
        return Failure{key->source().begin.line,
                       "unknown check point " + in_quotes(name) +
                           " (check points: " + points_text(kAllPoints, ", ") + ")"};
      } else {
        return Failure{key->source().begin.line,
                       "unknown key " + in_quotes(name) +
                           " (keys: mode, exclude, under, net_allow and the " + "check points " +
                           points_text(kAllPoints, ", ") + ")"};
      }
      if (failed) return failed;
    }
    return std::nullopt;
  }

 private:
  Status read_point(CheckPoint point, const toml::table& table, Draft& draft) {
    const std::string at = "at " + std::string(check_point_name(point));
    const CheckPoint points[] = {point};
    for (auto [key, node] : in_file_order(table)) {
      std::string_view name = key->str();
      Status failed;
      if (name == "mode") {
        failed = read_mode(*node, draft.modes[static_cast<std::size_t>(point)]);
      } else if (name == "exclude") {
        failed = read_exclusions(*node, points, draft, at);
      } else if (name == "under" && is_file_point(point)) {
        failed = read_scoped(*node, points, draft, std::string(check_point_name(point)) + ".under");
      } else if (name == "under") {
        return Failure{key->source().begin.line, "'under' is only for the file check points " +
                                                     points_text(kFilePoints, " and ")};
      } else {
        return Failure{key->source().begin.line, "unknown key " + in_quotes(name) + " in [" +
                                                     std::string(check_point_name(point)) +
                                                     "] (keys: mode, exclude" +
                                                     (is_file_point(point) ? ", under)" : ")")};
      }
      if (failed) return failed;
    }
    return std::nullopt;
  }

  static Status read_mode(const toml::node& node, std::optional<PolicyMode>& out) {
    const auto* text = node.as_string();
    if (text == nullptr) return Failure{line_of(node), R"('mode' must be "enforce" or "report")"};
    const std::string& mode = text->get();
    if (mode == "enforce") {
      out = PolicyMode::Enforce;
    } else if (mode == "report") {
      out = PolicyMode::Report;
    } else {
      return Failure{line_of(node),
                     "unknown mode " + in_quotes(mode) + " (modes: enforce, report)"};
    }
    return std::nullopt;
  }

  // A list of rule names, each one a rule some of `points` checks.
  static Status read_rules(const toml::node& node, std::span<const CheckPoint> points,
                           RuleSelection& out, std::vector<std::string>& names) {
    const auto* list = node.as_array();
    if (list == nullptr) return Failure{line_of(node), "'exclude' must be an array of rule names"};
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr) {
        return Failure{line_of(item), "'exclude' must be an array of rule names"};
      }
      const std::string& name = text->get();
      std::optional<std::pair<RuleSetId, std::size_t>> found;
      for (RuleSetId set : kAllSets) {
        for (std::size_t i = 0; i < rule_count(set) && !found; ++i) {
          if (rule_name(set, i) == name) found = std::pair{set, i};
        }
      }
      if (!found) return Failure{line_of(item), "unknown rule " + in_quotes(name)};
      auto [set, index] = *found;
      bool used = std::any_of(points.begin(), points.end(),
                              [set = set](CheckPoint p) { return point_uses(p, set); });
      if (!used) {
        return Failure{line_of(item), "rule " + in_quotes(name) + " is not checked at " +
                                          points_text(points, " or ")};
      }
      out[set].set(index);
      names.push_back(name);
    }
    return std::nullopt;
  }

  static Status read_exclusions(const toml::node& node, std::span<const CheckPoint> points,
                                Draft& draft, std::string_view where) {
    RuleSelection rules;
    std::vector<std::string> names;
    if (Status failed = read_rules(node, points, rules, names)) return failed;
    for (CheckPoint point : points) {
      RuleSelection& excluded = draft.policy.points[static_cast<std::size_t>(point)].excluded;
      for (RuleSetId set : kAllSets) {
        if (point_uses(point, set)) excluded[set] |= rules[set];
      }
    }
    if (!names.empty()) {
      draft.relaxations.push_back("off " + std::string(where) + ": " + joined(names));
    }
    return std::nullopt;
  }

  // Address ranges ("10.1.0.0/16") the HTTP client may connect to.
  static Status read_net_allow(const toml::node& node, Draft& draft) {
    const auto* list = node.as_array();
    constexpr const char* kShape = "'net_allow' must be an array of address ranges";
    if (list == nullptr) return Failure{line_of(node), kShape};
    std::vector<std::string> texts;
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr) return Failure{line_of(item), kShape};
      Result<AddressRange> range = parse_address_range(text->get());
      if (!range) return Failure{line_of(item), range.error()};
      draft.policy.net_allow.push_back(*range);
      texts.push_back(range->text());
    }
    if (!texts.empty()) draft.relaxations.push_back("connections allowed to " + joined(texts));
    return std::nullopt;
  }

  // An array of tables, each with the directories and the rules off for files under them.
  Status read_scoped(const toml::node& node, std::span<const CheckPoint> points, Draft& draft,
                     const std::string& key) {
    const auto* entries = node.as_array();
    if (entries == nullptr || entries->empty() || !entries->is_array_of_tables()) {
      return Failure{line_of(node),
                     in_quotes(key) + " must be an array of tables ([[" + key + "]])"};
    }
    for (const toml::node& entry : *entries) {
      ScopedExclusion scoped;
      std::vector<std::string> names;
      bool has_paths = false;
      bool has_rules = false;
      for (auto [k, value] : in_file_order(*entry.as_table())) {
        Status failed;
        if (k->str() == "paths") {
          has_paths = true;
          failed = read_prefixes(*value, scoped.prefixes);
        } else if (k->str() == "exclude") {
          has_rules = true;
          failed = read_rules(*value, points, scoped.rules, names);
        } else {
          return Failure{k->source().begin.line, "unknown key " + in_quotes(k->str()) +
                                                     " in an entry of " + in_quotes(key) +
                                                     " (keys: paths, exclude)"};
        }
        if (failed) return failed;
      }
      if (!has_paths) {
        return Failure{line_of(entry), "an entry of " + in_quotes(key) + " needs 'paths'"};
      }
      if (!has_rules) {
        return Failure{line_of(entry), "an entry of " + in_quotes(key) + " needs 'exclude'"};
      }
      if (!names.empty()) {
        draft.relaxations.push_back("off at " + points_text(points, " and ") + " under " +
                                    escape_controls(joined(scoped.prefixes)) + ": " +
                                    joined(names));
      }
      for (CheckPoint point : points) {
        ScopedExclusion own = scoped;
        for (RuleSetId set : kAllSets) {
          if (!point_uses(point, set)) own.rules[set].reset();
        }
        draft.policy.points[static_cast<std::size_t>(point)].scoped.push_back(std::move(own));
      }
    }
    return std::nullopt;
  }

  // Directories as absolute paths with every link resolved (as far as they exist), as
  // the file services resolve the files they touch.
  Status read_prefixes(const toml::node& node, std::vector<std::string>& out) const {
    const auto* list = node.as_array();
    if (list == nullptr || list->empty()) {
      return Failure{line_of(node), "'paths' must be a non-empty array of directories"};
    }
    for (const toml::node& item : *list) {
      const auto* text = item.as_string();
      if (text == nullptr) {
        return Failure{line_of(item), "'paths' must be a non-empty array of directories"};
      }
      const std::string& given = text->get();
      if (given.empty()) return Failure{line_of(item), "an empty path in 'paths'"};
      if (path_has_nul(given)) {
        return Failure{line_of(item), "a path with a NUL character in 'paths'"};
      }
      std::error_code ec;
      fs::path full = fs::weakly_canonical(base_dir_ / given, ec);
      if (ec) {
        return Failure{line_of(item),
                       "cannot resolve " + in_quotes(given) + ": " + os_error_text(ec.value())};
      }
      std::string resolved = full.string();
      while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
      out.push_back(std::move(resolved));
    }
    return std::nullopt;
  }

  fs::path base_dir_;
};

// The line of the first byte beyond ASCII. toml++ 3.3 decides whether a character outside
// a string is white space with a table that reaches its "unreachable" marker for most of
// U+00A1..U+0499 (undefined behaviour), and telling where its strings are would mean
// parsing TOML a second time; so a policy is ASCII, and a path that needs another
// character spells it as an escape ("/srv/caf\u00e9") in a double-quoted string.
std::optional<std::uint32_t> line_of_non_ascii(std::string_view text) {
  std::uint32_t line = 1;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return line;
    if (c == '\n') ++line;
  }
  return std::nullopt;
}

// Everything of a parse that touches toml++'s tree, run on the deep-stack thread.
std::optional<Result<Policy>> parse_on_this_thread(std::string_view text, std::string_view file,
                                                   const fs::path& base_dir) {
  auto fail = [&](std::uint32_t line, const std::string& what) {
    return Result<Policy>(make_error(std::string(file) + ":" + std::to_string(line) + ": " + what));
  };
  if (auto line = line_of_non_ascii(text)) {
    return fail(*line,
                "a character beyond ASCII (a policy is ASCII; in a path write it as an "
                "escape such as \\u00e9 in a double-quoted string)");
  }
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    return fail(parsed.error().source().begin.line, escape_controls(parsed.error().description()));
  }
  Draft draft;
  PolicyReader reader(base_dir);
  if (Status failed = reader.read(parsed.table(), draft)) return fail(failed->line, failed->what);

  Policy& policy = draft.policy;
  std::vector<CheckPoint> reporting;
  for (CheckPoint point : kAllPoints) {
    auto i = static_cast<std::size_t>(point);
    policy.points[i].mode =
        draft.modes[i].value_or(draft.default_mode.value_or(PolicyMode::Enforce));
    if (policy.points[i].mode == PolicyMode::Report) reporting.push_back(point);
  }
  std::vector<std::string> parts;
  if (reporting.size() == kCheckPointCount) {
    parts.push_back("report at every check point");
  } else if (!reporting.empty()) {
    parts.push_back("report at " + points_text(reporting, ", "));
  }
  parts.insert(parts.end(), draft.relaxations.begin(), draft.relaxations.end());
  for (const std::string& part : parts) {
    if (!policy.summary.empty()) policy.summary += "; ";
    policy.summary += part;
  }
  if (policy.summary.empty()) policy.summary = "relaxes nothing";
  return Result<Policy>(std::move(policy));
}

template <typename F>
bool run_on_deep_stack(F& work) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, kParseStackBytes) == 0;
  pthread_t thread;
  ok = ok && pthread_create(
                 &thread, &attr,
                 +[](void* arg) -> void* {
                   (*static_cast<F*>(arg))();
                   return nullptr;
                 },
                 &work) == 0;
  pthread_attr_destroy(&attr);
  if (ok) pthread_join(thread, nullptr);
  return ok;
}

}  // namespace

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u{";
      if (u >= 0x10) out += kHex[u >> 4];
      out += kHex[u & 0xF];
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view check_point_name(CheckPoint point) {
  switch (point) {
    case CheckPoint::Path: return "path";
    case CheckPoint::Read: return "read";
    case CheckPoint::Write: return "write";
    case CheckPoint::Url: return "url";
    case CheckPoint::Send: return "send";
    case CheckPoint::Receive: return "receive";
    case CheckPoint::Header: return "header";
  }
  return "?";
}

bool point_uses(CheckPoint point, RuleSetId set) {
  switch (point) {
    case CheckPoint::Path: return set == RuleSetId::Path;
    case CheckPoint::Write: return set == RuleSetId::Write || set == RuleSetId::Payload;
    case CheckPoint::Url: return set == RuleSetId::Url;
    case CheckPoint::Header: return set == RuleSetId::Header;
    case CheckPoint::Read:
    case CheckPoint::Send:
    case CheckPoint::Receive: return set == RuleSetId::Payload;
  }
  return false;
}

bool is_file_point(CheckPoint point) {
  return point == CheckPoint::Path || point == CheckPoint::Read || point == CheckPoint::Write;
}

Result<Policy> parse_policy(std::string_view text, std::string_view file,
                            const fs::path& base_dir) {
  if (text.size() > kMaxPolicyBytes) {
    return make_error(std::string(file) + ":0: the file is larger than " +
                      std::to_string(kMaxPolicyBytes) + " bytes");
  }
  std::optional<Result<Policy>> parsed;
  auto work = [&] { parsed = parse_on_this_thread(text, file, base_dir); };
  if (!run_on_deep_stack(work)) {
    return make_error(std::string(file) + ":0: cannot start a thread to read it");
  }
  Result<Policy> out = std::move(*parsed);
  if (out) {
    out->file = std::string(file);
    out->text = std::string(text);
  }
  return out;
}

Result<Policy> load_policy(const PolicySource& source, const fs::path& base_dir) {
  if (source.text) return parse_policy(*source.text, source.file, base_dir);
  Result<std::string> text = read_file_bytes(source.file, kMaxPolicyBytes);
  if (!text) {
    std::string why = text.error() == kFileTooLargeText
                          ? "the file is larger than " + std::to_string(kMaxPolicyBytes) + " bytes"
                          : "cannot read the file: " + text.error();
    return make_error(source.file + ":0: " + why);
  }
  return parse_policy(*text, source.file, base_dir);
}

Result<std::optional<Policy>> policy_for_run(const std::optional<PolicySource>& given) {
  std::optional<PolicySource> source = given;
  if (!source) {
    const char* named = std::getenv(kPolicyVariable);
    if (named != nullptr && *named != '\0') source = PolicySource{named, std::nullopt};
  }
  if (!source) return std::optional<Policy>();
  std::error_code ec;
  fs::path base_dir = fs::current_path(ec);
  if (ec || base_dir.empty()) base_dir = ".";
  Result<Policy> loaded = load_policy(*source, base_dir);
  if (!loaded) return make_error("[X] Policy error: " + loaded.error());
  return std::optional<Policy>(std::move(loaded).value());
}

std::string Policy::announcement() const {
  return "[v] Protection policy " + file + ": " + summary;
}

}  // namespace vantorel
