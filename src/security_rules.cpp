// The rule table, the building of the process-wide engine and the five checks.
//
// A rule set is matched by RE2::Set passes, each answering "which of its rules match" in
// one linear scan; the check takes the lowest index over all passes. RE2's lazy DFA
// tracks the partial matches of all rules of a pass at once, and rules with an open-ended
// repetition (".*", "[^>]+", "\w+") keep theirs alive across any amount of text, so the
// number of automaton states grows as the product over such rules. With all 21 of the
// payload set's in one pass, text mixing their fragments needed a new state every few
// bytes (over a second per megabyte, 3 s with only those rules); so a set with more than
// kOpenRulesPerPass of them gives them passes of their own, kOpenRulesPerPass each,
// while its other rules share one pass. Measured: 4 passes, tens of milliseconds per MB
// of such text, under 10 ms per MB of ordinary text (bench/security_bench.cpp).
//
// Every rule is also compiled on its own. These are the exact fallback for a pass whose
// automaton runs out of its memory budget: a pass that could not finish never counts as
// "no match".
// Tests: tests/unit/security_engine_test.cpp, security_oracle_test.cpp.
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "security.hpp"
#include "utf8.hpp"

namespace vantorel {
namespace {

// How a rule is evaluated inside its set's pass.
enum class Matcher : std::uint8_t {
  Automaton,  // matched by one of its set's RE2::Set passes
  // hpp_pollution's "\w+=.{1,200}&\w+=". An automaton for the 200-character window
  // must follow every "word=" inside the window at once, so adversarial text makes
  // RE2's lazy DFA build a new state per byte (seconds per megabyte). A scan that keeps
  // only the latest "word=" decides the same thing in one pass (see param_window_match).
  ParamWindow,
};

struct RuleSpec {
  std::string_view name;
  Category category;
  std::string_view pattern;
  Matcher matcher = Matcher::Automaton;
};

// The rules, in the order the checks try them. The patterns are kept exactly as written
// for a Perl-style engine; derive_re2_pattern gives the form RE2 compiles.
// ssrf_metadata's host-name alternative is the best-known cloud metadata host.
constexpr RuleSpec kPathRules[] = {
    {"path_traversal_dotdot", Category::PathTraversal, R"re((?i)\.\.[/\\])re"},
    {"path_traversal_encoded", Category::PathTraversal, R"re((?i)(%2e%2e[/\\%]|%252e%252e))re"},
    {"path_traversal_backslash", Category::PathTraversal, R"re(\\\\)re"},
    {"null_byte", Category::NullByte, R"re(\x00|%00)re"},
    {"etc_shadow", Category::SensitiveFile,
     R"re((?i)/etc/(shadow|passwd|master\.passwd|sudoers))re"},
    {"etc_ssh", Category::SensitiveFile, R"re((?i)/etc/ssh/)re"},
    {"ssh_keys", Category::SensitiveFile,
     R"re((?i)(\.ssh/(id_|authorized_keys|known_hosts)|\.pem$))re"},
    {"env_files", Category::SensitiveFile, R"re((?i)(\.env|\.envrc|\.env\.\w+)$)re"},
    {"git_directory", Category::SensitiveFile, R"re((?i)/\.git(/|$))re"},
    {"proc_self", Category::SensitiveFile, R"re((?i)/proc/self/)re"},
    {"windows_sam", Category::SensitiveFile, R"re((?i)(\\system32\\config\\sam|\\repair\\sam))re"},
    {"docker_socket", Category::SensitiveFile, R"re((?i)/var/run/docker\.sock)re"},
    {"kube_config", Category::SensitiveFile, R"re((?i)(\.kube/config|/serviceaccount/token))re"},
    {"aws_credentials", Category::SensitiveFile, R"re((?i)(\.aws/(credentials|config)))re"},
    {"glob_injection", Category::DirectoryListing, R"re([*?])re"},
};
static_assert(std::size(kPathRules) == 15);

constexpr RuleSpec kWriteRules[] = {
    {"php_shell", Category::ShellUpload,
     R"re((?i)(<\?php|<\?=|eval\s*\(|system\s*\(|exec\s*\(|passthru\s*\(|shell_exec\s*\())re"},
    {"python_shell", Category::ShellUpload,
     R"re((?i)(import\s+os\s*;|__import__|subprocess\.\w+|os\.system\s*\())re"},
    {"perl_shell", Category::ShellUpload, R"re((?i)(#!/usr/bin/perl|use\s+socket))re"},
    {"jsp_shell", Category::ShellUpload,
     R"re((?i)(runtime\.getruntime\(\)\.exec|processbuilder|<%@?\s*page))re"},
    {"bash_reverse", Category::ShellUpload,
     R"re((?i)(/bin/(ba)?sh\s+-[ic]|/dev/tcp/|nc\s+(-e|-c)\s))re"},
    {"powershell_exec", Category::ShellUpload,
     R"re((?i)(powershell\s+-e|invoke-expression|iex\s*\(|new-object\s+net\.))re"},
    {"sql_in_file", Category::SqlInjection,
     R"re((?i)(drop\s+table|insert\s+into|update\s+\w+\s+set|delete\s+from|;\s*select\s))re"},
    {"xss_in_file", Category::CrossSiteScripting,
     R"re((?i)(<script[\s>]|javascript\s*:|on(load|error|click|mouseover)\s*=))re"},
};
static_assert(std::size(kWriteRules) == 8);

constexpr RuleSpec kUrlRules[] = {
    {"ssrf_localhost", Category::Ssrf, R"re((?i)(localhost|127\.0\.0\.\d|0\.0\.0\.0|\[::1?\]))re"},
    {"ssrf_private_a", Category::Ssrf, R"re((?i)(10\.\d{1,3}\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_b", Category::Ssrf, R"re((?i)(172\.(1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_private_c", Category::Ssrf, R"re((?i)(192\.168\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_link_local", Category::Ssrf, R"re((?i)(169\.254\.\d{1,3}\.\d{1,3}))re"},
    {"ssrf_metadata", Category::Ssrf,
     R"re((?i)(metadata\.google\.internal|169\.254\.169\.254|100\.100\.100\.200))re"},
    {"ssrf_file_proto", Category::Ssrf, R"re((?i)^file://)re"},
    {"ssrf_gopher", Category::Ssrf, R"re((?i)^gopher://)re"},
    {"ssrf_dict", Category::Ssrf, R"re((?i)^dict://)re"},
    {"ssrf_decimal_ip", Category::Ssrf, R"re((?i)https?://\d{8,10}(/|$))re"},
    {"ssrf_hex_ip", Category::Ssrf, R"re((?i)https?://0x[0-9a-f]{4,}(/|$))re"},
    {"ssrf_octal_ip", Category::Ssrf, R"re((?i)https?://0\d{2,}\.)re"},
    {"url_creds", Category::CredentialLeak, R"re(://[^@/]+:[^@/]+@)re"},
    {"url_api_key", Category::CredentialLeak,
     R"re((?i)(api[_-]?key|token|secret|password|passwd|auth)=[^&]{8,})re"},
    {"open_redirect", Category::OpenRedirect,
     R"re((?i)(redirect|return|next|url|goto|target)\s*=\s*https?://)re"},
    {"url_traversal", Category::PathTraversal, R"re((?i)(\.\./|%2e%2e%2f|\.\.%2f|%2e%2e/))re"},
};
static_assert(std::size(kUrlRules) == 16);

constexpr RuleSpec kPayloadRules[] = {
    {"sqli_or_true", Category::SqlInjection,
     R"re((?i)(\bor\b\s+[\d']+\s*=\s*[\d']|'\s*or\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_and_true", Category::SqlInjection,
     R"re((?i)(\band\b\s+[\d']+\s*=\s*[\d']|'\s*and\s+'[^']*'\s*=\s*'[^']*'))re"},
    {"sqli_union", Category::SqlInjection, R"re((?i)\bunion\s+(all\s+)?select\b)re"},
    {"sqli_stacked", Category::SqlInjection,
     R"re((?i);\s*(select|insert|update|delete|drop|alter|create|exec|truncate)\b)re"},
    {"sqli_comment", Category::SqlInjection, R"re((?i)('--|'#|'\s*/\*))re"},
    {"sqli_inline_comment", Category::SqlInjection,
     R"re((?i)(s\s*/\*.*\*/\s*e\s*l|/\*.*\*/\s*select|select\s*/\*.*\*/))re"},
    {"sqli_mysql_version", Category::SqlInjection,
     R"re((?i)/\*!\d{0,5}\s*(select|union|drop|insert|update|delete))re"},
    {"sqli_sleep", Category::SqlInjection,
     R"re((?i)(sleep\s*\(\s*\d|waitfor\s+delay|benchmark\s*\(\s*\d|pg_sleep\s*\())re"},
    {"sqli_extractvalue", Category::SqlInjection,
     R"re((?i)(extractvalue|updatexml|xmltype)\s*\()re"},
    {"sqli_hex", Category::SqlInjection,
     R"re((?i)(0x[0-9a-f]{8,}|char\s*\(\s*\d+(\s*,\s*\d+)+\)))re"},
    {"sqli_schema", Category::SqlInjection,
     R"re((?i)(information_schema|sys\.tables|sysobjects|pg_catalog|sqlite_master))re"},
    {"sqli_functions", Category::SqlInjection,
     R"re((?i)(load_file\s*\(|into\s+(out|dump)file|utl_http))re"},
    {"sqli_tautology", Category::SqlInjection,
     R"re((?i)(\b1\s*=\s*1\b|'[^']+'\s*=\s*'[^']+'\s*--|'\s*like\s*'))re"},
    {"sqli_quote_pairs", Category::SqlInjection, R"re('\s*(;|--|#)\s*')re"},
    {"sqli_xp_cmdshell", Category::SqlInjection, R"re((?i)xp_cmdshell)re"},
    {"sqli_conditional", Category::SqlInjection,
     R"re((?i)(case\s+when\s+.+\s+then\s+|if\s*\(\s*(select|exists)))re"},
    {"xss_script_tag", Category::CrossSiteScripting, R"re((?i)<script[\s>])re"},
    {"xss_script_close", Category::CrossSiteScripting, R"re((?i)</script)re"},
    {"xss_event_handler", Category::CrossSiteScripting,
     R"re((?i)\bon(load|error|click|mouseover|focus|blur|submit|change|input|keyup|keydown|mouseenter|mouseout|mousemove|dblclick|contextmenu|drag|drop|paste)\s*=)re"},
    {"xss_javascript_uri", Category::CrossSiteScripting, R"re((?i)javascript\s*:)re"},
    {"xss_data_uri", Category::CrossSiteScripting, R"re((?i)data\s*:\s*text/html)re"},
    {"xss_vbscript", Category::CrossSiteScripting, R"re((?i)vbscript\s*:)re"},
    {"xss_svg_onload", Category::CrossSiteScripting, R"re((?i)<svg[^>]+onload\s*=)re"},
    {"xss_img_onerror", Category::CrossSiteScripting, R"re((?i)<img[^>]+onerror\s*=)re"},
    {"xss_iframe", Category::CrossSiteScripting, R"re((?i)<iframe[\s>])re"},
    {"xss_object_embed", Category::CrossSiteScripting, R"re((?i)<(object|embed|applet)[\s>])re"},
    {"xss_expression", Category::CrossSiteScripting, R"re((?i)expression\s*\()re"},
    {"xss_import", Category::CrossSiteScripting, R"re((?i)@import\s)re"},
    {"xss_base_tag", Category::CrossSiteScripting, R"re((?i)<base[\s>])re"},
    {"xss_dom_sink", Category::CrossSiteScripting,
     R"re((?i)(document\.(cookie|write|location|referrer)|window\.location|eval\s*\())re"},
    {"xss_innerhtml", Category::CrossSiteScripting, R"re((?i)innerhtml\s*=)re"},
    {"xss_style_behavior", Category::CrossSiteScripting,
     R"re((?i)(behavior\s*:|moz-binding\s*:|-ms-behavior\s*:))re"},
    {"xss_angular_expr", Category::CrossSiteScripting, R"re(\{\{.*\}\})re"},
    {"xss_polyglot", Category::CrossSiteScripting,
     R"re((?i)<[^\w]*s[^\w]*c[^\w]*r[^\w]*i[^\w]*p[^\w]*t)re"},
    {"cmdi_pipe", Category::CommandInjection,
     R"re([|;`]\s*(cat|ls|id|whoami|uname|wget|curl|nc|ncat|bash|sh|cmd|powershell)\b)re"},
    {"cmdi_subshell", Category::CommandInjection,
     R"re(\$\(\s*(cat|ls|id|whoami|uname|wget|curl)\b)re"},
    {"cmdi_backtick", Category::CommandInjection,
     R"re(`[^`]*(cat|ls|id|whoami|uname|wget|curl)[^`]*`)re"},
    {"cmdi_semicolon", Category::CommandInjection,
     R"re(;\s*(rm|mv|cp|chmod|chown|kill|shutdown|reboot|mkfs|dd)\b)re"},
    {"cmdi_ampersand", Category::CommandInjection,
     R"re(&&\s*(rm|cat|wget|curl|bash|sh|python|perl|ruby)\b)re"},
    {"cmdi_newline", Category::CommandInjection,
     R"re((%0a|%0d|\\n|\\r)\s*(cat|ls|id|whoami|rm)\b)re"},
    {"cmdi_reverse_shell", Category::CommandInjection,
     R"re((?i)(/dev/tcp/|mkfifo|nc\s+-\w*e\s))re"},
    {"cmdi_brace", Category::CommandInjection, R"re(\{[a-z,]+\}.*\b(bash|sh|cmd)\b)re"},
    {"cmdi_ifs", Category::CommandInjection, R"re(\$\{IFS\}|\$\{PATH\}|\$\{HOME\})re"},
    {"cmdi_oneliner", Category::CommandInjection,
     R"re((?i)(python[23]?\s+-c\s*'|ruby\s+-e\s*'|perl\s+-e\s*'))re"},
    {"ldap_wildcard", Category::LdapInjection, R"re(\(\*\)|\*\)\(&)re"},
    {"ldap_injection", Category::LdapInjection,
     R"re((?i)(\)\s*\(\s*\||\)\s*\(\s*&|\\[0-9a-f]{2}))re"},
    {"xxe_entity", Category::XxeInjection,
     R"re((?i)(<!entity\s|<!doctype\s[^>]*(system|public)\s))re"},
    {"xxe_xinclude", Category::XxeInjection, R"re((?i)(<xi:include|xmlns:xi\s*=))re"},
    {"xxe_parameter", Category::XxeInjection, R"re((?i)(<!entity\s+%\s+\w+))re"},
    {"ssti_jinja", Category::TemplateInjection, R"re(\{\{.*\}\})re"},
    {"ssti_mako", Category::TemplateInjection, R"re((?i)(\$\{.*\}|<%.*%>))re"},
    {"ssti_freemarker", Category::TemplateInjection, R"re((?i)(<#assign|<#if|<@|\$\{[^}]+\}))re"},
    {"ssti_erb", Category::TemplateInjection, R"re(<%=.*%>)re"},
    {"ssti_twig", Category::TemplateInjection, R"re(\{%[- ]*(if|for|set|include|block)\b)re"},
    {"ssti_velocity", Category::TemplateInjection, R"re(#\s*(set|if|foreach|macro)\b)re"},
    {"http_smuggle", Category::ProtocolSmuggling,
     R"re((?i)(transfer-encoding\s*:\s*chunked.*content-length|content-length.*transfer-encoding\s*:\s*chunked))re"},
    {"crlf_injection", Category::ProtocolSmuggling,
     R"re((%0d%0a|\\r\\n)\s*(set-cookie|location|http/))re"},
    {"hpp_pollution", Category::SqlInjection, R"re((?i)\w+=.{1,200}&\w+=)re", Matcher::ParamWindow},
    {"sqli_no_space", Category::SqlInjection, R"re((?i)(select\(|union\(select|from\(select))re"},
    {"sqli_comment_space", Category::SqlInjection, R"re((?i)select(/\*.*\*/)+\w)re"},
    {"sqli_procedure", Category::SqlInjection, R"re((?i)procedure\s+analyse\s*\()re"},
    {"sqli_oob_unc", Category::SqlInjection, R"re((?i)load_file\s*\(\s*'\\\\\\\\)re"},
};
static_assert(std::size(kPayloadRules) == 62);

constexpr RuleSpec kHeaderRules[] = {
    {"header_crlf", Category::HeaderInjection, R"re((%0d|%0a|\\r|\\n))re"},
    {"header_injection", Category::HeaderInjection, R"re((?i)(set-cookie|location|http/)\s*:)re"},
    {"header_xss", Category::CrossSiteScripting, R"re((?i)(<script|javascript\s*:))re"},
    {"log_injection", Category::LogInjection,
     R"re((%0d|%0a|\\r|\\n).*(info|warn|error|debug|fatal)\b)re"},
    {"log_ansi_escape", Category::LogInjection, R"re(\x1b\[)re"},
    {"host_header", Category::Ssrf,
     R"re((?i)^host:\s*(localhost|127\.|10\.|192\.168\.|172\.(1[6-9]|2\d|3[01])\.))re"},
    {"xff_spoof", Category::Ssrf, R"re((?i)x-forwarded-for:\s*(127\.|10\.|192\.168\.))re"},
};
static_assert(std::size(kHeaderRules) == 7);

// Memory budget of each compiled automaton (RE2's default). RE2 fills its DFA cache
// lazily and only as far as the texts need; the budget bounds the engine's memory under
// attack (eight passes and the rarely used per-rule patterns).
constexpr std::int64_t kMaxMem = 8 << 20;
constexpr std::int64_t kRuleMaxMem = kMaxMem;
constexpr std::int64_t kSetMaxMem = kMaxMem;
constexpr std::size_t kOpenRulesPerPass = 7;

re2::RE2::Options rule_options(std::int64_t max_mem) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_max_mem(max_mem);
  return options;
}

// Text handed to RE2 must be valid UTF-8 for its classes to mean what they say; the
// services only pass valid text, anything else is read with U+FFFD for bad bytes.
std::string repair_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) utf8_append(out, utf8_decode(text, pos));
  return out;
}

std::string refusal(Category category, std::string_view middle, std::string_view rule) {
  std::string msg = "RASP BLOCKED [";
  msg += category_name(category);
  msg += "]: ";
  msg += middle;
  msg += " matched rule '";
  msg += rule;
  msg += '\'';
  return msg;
}

// hpp_pollution, "\w+=.{1,200}&\w+=", decided in one pass. A match needs a "word="
// ending at e and a "&word=" starting at j, with 1 to 200 characters and no line feed
// between them. If any "word=" qualifies for a given "&", the latest one ending at or
// before j - 1 does too (it is nearer and its gap lies inside the other's), so only the
// latest two ends need remembering (the latest may end right at j). Only "=", "&" and
// line feeds need a look; characters are counted only when the byte distance leaves the
// character count in doubt.
bool param_window_match(std::string_view text) {
  constexpr std::size_t kMinGap = 1;
  constexpr std::size_t kMaxGap = 200;
  constexpr std::size_t kNone = std::string_view::npos;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t anchor = kNone;       // byte just after the latest "word="
  std::size_t prev_anchor = kNone;  // the same for the one before it
  std::size_t last_newline = kNone;
  auto chars_between = [&](std::size_t from, std::size_t to) {
    std::size_t apart = to - from;
    if (apart <= kMaxGap) return apart;           // one byte or more per character
    if (apart > 4 * kMaxGap) return kMaxGap + 1;  // four bytes at most
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) count += (bytes[i] & 0xC0) != 0x80;
    return count;
  };
  auto word_before = [&](std::size_t pos) {
    std::size_t start = pos;
    while (start > 0 && pos - start < 4 && (bytes[start - 1] & 0xC0) == 0x80) --start;
    if (start == 0) return false;
    --start;
    return rule_word_char(utf8_decode(text, start));
  };
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    unsigned char b = bytes[pos];
    if (b == '&') {
      std::size_t end = anchor == pos ? prev_anchor : anchor;
      if (end == kNone || (last_newline != kNone && last_newline >= end)) continue;
      std::size_t gap = chars_between(end, pos);
      if (gap < kMinGap || gap > kMaxGap) continue;
      // "&" must be followed by one or more word characters and "=".
      std::size_t ahead = pos + 1;
      bool word_run = false;
      while (ahead < text.size()) {
        char32_t next = utf8_decode(text, ahead);
        if (rule_word_char(next)) {
          word_run = true;
          continue;
        }
        if (next == U'=' && word_run) return true;
        break;
      }
    } else if (b == '=') {
      if (word_before(pos)) {
        prev_anchor = anchor;
        anchor = pos + 1;
      }
    } else if (b == '\n') {
      last_newline = pos;
    }
  }
  return false;
}

}  // namespace

struct SecurityEngine::CompiledSet {
  struct Pass {
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<std::size_t> rule_of;  // set index -> rule index
  };

  std::vector<Rule> rules;
  std::vector<Matcher> matchers;  // per rule
  std::vector<Pass> passes;       // together, every Automaton rule once

  // Indexes of the rules matching `text` (valid UTF-8), ascending; with `first_only`,
  // at most the lowest one.
  std::vector<std::size_t> match(std::string_view text, bool first_only) const {
    std::vector<std::size_t> out;
    for (const Pass& pass : passes) {
      if (first_only && !out.empty() && pass.rule_of.front() > out.front()) continue;
      std::vector<int> hits;
      re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
      bool matched = pass.set->Match(text, &hits, &info);
      if (matched && !hits.empty()) {
        for (int hit : hits) out.push_back(pass.rule_of[static_cast<std::size_t>(hit)]);
      } else if (matched || info.kind != re2::RE2::Set::kNoError) {
        // The automaton ran out of memory (or contradicted itself): an unfinished pass is
        // no verdict, so decide its rules one by one. A single RE2 falls back from its
        // DFA to an exact NFA simulation instead of giving up.
        for (std::size_t i : pass.rule_of) {
          if (re2::RE2::PartialMatch(text, *rules[i].pattern)) out.push_back(i);
        }
      }
      std::sort(out.begin(), out.end());
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (matchers[i] != Matcher::ParamWindow) continue;
      if (first_only && !out.empty() && out.front() < i) break;
      if (param_window_match(text)) out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    if (first_only && out.size() > 1) out.resize(1);
    return out;
  }
};

std::string_view category_name(Category category) {
  switch (category) {
    case Category::SqlInjection: return "SqlInjection";
    case Category::CrossSiteScripting: return "CrossSiteScripting";
    case Category::CommandInjection: return "CommandInjection";
    case Category::PathTraversal: return "PathTraversal";
    case Category::LdapInjection: return "LdapInjection";
    case Category::XxeInjection: return "XxeInjection";
    case Category::TemplateInjection: return "TemplateInjection";
    case Category::HeaderInjection: return "HeaderInjection";
    case Category::LogInjection: return "LogInjection";
    case Category::ShellUpload: return "ShellUpload";
    case Category::Ssrf: return "Ssrf";
    case Category::SensitiveFile: return "SensitiveFile";
    case Category::CredentialLeak: return "CredentialLeak";
    case Category::ProtocolSmuggling: return "ProtocolSmuggling";
    case Category::DirectoryListing: return "DirectoryListing";
    case Category::NullByte: return "NullByte";
    case Category::OpenRedirect: return "OpenRedirect";
  }
  return "?";
}

Result<Rule> compile_rule(std::string_view name, Category category, std::string_view source) {
  auto bad = [&](std::string_view why) {
    return make_error("RASP: bad regex in rule '" + std::string(name) + "': " + std::string(why));
  };
  auto derived = derive_re2_pattern(source);
  if (!derived) return bad(derived.error());
  auto re = std::make_shared<const re2::RE2>(derived.value(), rule_options(kRuleMaxMem));
  if (!re->ok()) return bad(re->error());
  return Rule{name, category, source, std::move(derived.value()), std::move(re)};
}

namespace {

// `r` of the rule table: one compiled rule.
Result<Rule> r(const RuleSpec& spec) {
  return compile_rule(spec.name, spec.category, spec.pattern);
}

Result<std::vector<Rule>> compile_rules(std::span<const RuleSpec> specs) {
  std::vector<Rule> rules;
  rules.reserve(specs.size());
  for (const RuleSpec& spec : specs) {
    auto rule = r(spec);
    if (!rule) return std::move(rule).take_error();
    rules.push_back(std::move(rule.value()));
  }
  return rules;
}

Result<std::vector<Rule>> compile_path_rules() { return compile_rules(kPathRules); }
Result<std::vector<Rule>> compile_write_rules() { return compile_rules(kWriteRules); }
Result<std::vector<Rule>> compile_url_rules() { return compile_rules(kUrlRules); }
Result<std::vector<Rule>> compile_payload_rules() { return compile_rules(kPayloadRules); }
Result<std::vector<Rule>> compile_header_rules() { return compile_rules(kHeaderRules); }

struct SetSource {
  std::span<const RuleSpec> specs;
  Result<std::vector<Rule>> (*compile)();
};

// In RuleSetId order.
const SetSource kSetSources[kRuleSetCount] = {
    {kPathRules, compile_path_rules},     {kWriteRules, compile_write_rules},
    {kUrlRules, compile_url_rules},       {kPayloadRules, compile_payload_rules},
    {kHeaderRules, compile_header_rules},
};

}  // namespace

SecurityEngine::SecurityEngine() = default;
SecurityEngine::~SecurityEngine() = default;

Result<std::unique_ptr<SecurityEngine>> SecurityEngine::create() {
  std::unique_ptr<SecurityEngine> engine(new SecurityEngine());
  for (std::size_t i = 0; i < kRuleSetCount; ++i) {
    auto rules = kSetSources[i].compile();
    if (!rules) return std::move(rules).take_error();
    auto compiled = std::make_unique<CompiledSet>();
    compiled->rules = std::move(rules.value());
    // Which pass each rule joins: the open-ended ones dealt out over passes of their own
    // when there are too many for one, the others together.
    std::vector<std::size_t> open;
    std::vector<std::size_t> closed;
    for (std::size_t k = 0; k < compiled->rules.size(); ++k) {
      Matcher matcher = kSetSources[i].specs[k].matcher;
      compiled->matchers.push_back(matcher);
      if (matcher != Matcher::Automaton) continue;
      (has_open_repetition(compiled->rules[k].source) ? open : closed).push_back(k);
    }
    std::vector<std::vector<std::size_t>> groups;
    if (open.size() <= kOpenRulesPerPass) {
      groups.emplace_back();
      for (std::size_t k = 0; k < compiled->rules.size(); ++k) {
        if (compiled->matchers[k] == Matcher::Automaton) groups.back().push_back(k);
      }
    } else {
      std::size_t open_passes = (open.size() + kOpenRulesPerPass - 1) / kOpenRulesPerPass;
      groups.resize(open_passes);
      for (std::size_t n = 0; n < open.size(); ++n) groups[n % open_passes].push_back(open[n]);
      if (!closed.empty()) groups.push_back(closed);
    }
    for (const auto& group : groups) {
      CompiledSet::Pass pass;
      pass.set = std::make_unique<re2::RE2::Set>(rule_options(kSetMaxMem), re2::RE2::UNANCHORED);
      for (std::size_t k : group) {
        const Rule& rule = compiled->rules[k];
        std::string error;
        if (pass.set->Add(rule.re2_source, &error) < 0) {
          return make_error("RASP: bad regex in rule '" + std::string(rule.name) + "': " + error);
        }
        pass.rule_of.push_back(k);
      }
      // The pass's program must fit its budget; a failure here is a defect of the table
      // or of the budget, found by every test run.
      if (!pass.set->Compile()) {
        return make_error("RASP: rule set " + std::to_string(i) + " exceeds its memory budget");
      }
      compiled->passes.push_back(std::move(pass));
    }
    engine->sets_[i] = std::move(compiled);
  }
  return engine;
}

const SecurityEngine& SecurityEngine::global() {
  // Built once; concurrent first callers wait on the static's initialisation. The engine
  // is never destroyed, so threads still running while the process exits can use it.
  static const SecurityEngine* const engine = [] {
    auto built = create();
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      std::fflush(stderr);
      std::abort();
    }
    return std::move(built).value().release();
  }();
  return *engine;
}

std::span<const Rule> SecurityEngine::rules(RuleSetId set) const {
  return sets_[static_cast<std::size_t>(set)]->rules;
}

bool SecurityEngine::rule_matches(RuleSetId set, std::size_t index, std::string_view text) const {
  const Rule& rule = sets_[static_cast<std::size_t>(set)]->rules.at(index);
  if (utf8_valid(text)) return re2::RE2::PartialMatch(text, *rule.pattern);
  return re2::RE2::PartialMatch(repair_utf8(text), *rule.pattern);
}

std::vector<std::size_t> SecurityEngine::all_matches(RuleSetId set, std::string_view text) const {
  const CompiledSet& compiled = *sets_[static_cast<std::size_t>(set)];
  if (utf8_valid(text)) return compiled.match(text, /*first_only=*/false);
  return compiled.match(repair_utf8(text), /*first_only=*/false);
}

std::optional<std::size_t> SecurityEngine::first_match(RuleSetId set, std::string_view text) const {
  const CompiledSet& compiled = *sets_[static_cast<std::size_t>(set)];
  auto hits = utf8_valid(text) ? compiled.match(text, /*first_only=*/true)
                               : compiled.match(repair_utf8(text), /*first_only=*/true);
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

Refusal SecurityEngine::check_path(std::string_view path) const { return check_path(path, path); }

Refusal SecurityEngine::check_path(std::string_view form, std::string_view shown) const {
  auto hit = first_match(RuleSetId::Path, form);
  if (!hit) return std::nullopt;
  const Rule& rule = rules(RuleSetId::Path)[*hit];
  return refusal(rule.category, "'" + std::string(shown) + "'", rule.name);
}

std::string lexical_path(std::string_view path) {
  bool absolute = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (out.empty()) out = ".";
  return out;
}

Refusal SecurityEngine::check_write_content(std::string_view content) const {
  auto hit = first_match(RuleSetId::Write, content);
  if (!hit) return std::nullopt;
  const Rule& rule = rules(RuleSetId::Write)[*hit];
  return refusal(rule.category, "write content", rule.name);
}

Refusal SecurityEngine::check_url(std::string_view url) const {
  auto hit = first_match(RuleSetId::Url, url);
  if (!hit) return std::nullopt;
  const Rule& rule = rules(RuleSetId::Url)[*hit];
  // Quoting the URL as inspected would print the very credentials url_creds and
  // url_api_key exist to catch (and any rule can fire on a URL that carries some).
  return refusal(rule.category, "URL '" + redact_url(url) + "'", rule.name);
}

Refusal SecurityEngine::check_payload(std::string_view data) const {
  auto hit = first_match(RuleSetId::Payload, data);
  if (!hit) return std::nullopt;
  const Rule& rule = rules(RuleSetId::Payload)[*hit];
  return refusal(rule.category, "payload", rule.name);
}

Refusal SecurityEngine::check_headers(std::string_view header) const {
  auto hit = first_match(RuleSetId::Header, header);
  if (!hit) return std::nullopt;
  const Rule& rule = rules(RuleSetId::Header)[*hit];
  return refusal(rule.category, "header", rule.name);
}

std::string redact_url(std::string_view url) {
  constexpr std::string_view kMask = "***";
  // User-info: after "://", up to the next "/", the part before the last "@" is the
  // user-info; everything after its first ":" is the password. Taking the last "@"
  // covers both readings of a user-info that itself holds an "@".
  std::string step;
  std::size_t copied = 0;
  for (std::size_t at = url.find("://"); at != std::string_view::npos;
       at = url.find("://", at + 3)) {
    std::size_t start = at + 3;
    if (start < copied) continue;
    std::size_t end = url.find('/', start);
    if (end == std::string_view::npos) end = url.size();
    std::size_t last_at = url.substr(start, end - start).rfind('@');
    if (last_at == std::string_view::npos) continue;
    last_at += start;
    std::size_t colon = url.substr(start, last_at - start).find(':');
    if (colon == std::string_view::npos || start + colon + 1 == last_at) continue;
    std::size_t secret = start + colon + 1;
    step.append(url.substr(copied, secret - copied));
    step.append(kMask);
    copied = last_at;
  }
  step.append(url.substr(copied));

  // Key parameters: the value after "name=" runs to the next "&". The names are found
  // the way url_api_key finds them (case-insensitive, anywhere), whatever the value's
  // length, so no key value is ever printed.
  static const re2::RE2 key_name(R"((?i)(?:api[_-]?key|token|secret|password|passwd|auth)=)",
                                 rule_options(kRuleMaxMem));
  std::string out;
  std::string_view rest = step;
  re2::StringPiece input(rest.data(), rest.size());
  re2::StringPiece found;
  std::size_t pos = 0;
  while (pos <= rest.size() &&
         key_name.Match(input, pos, rest.size(), re2::RE2::UNANCHORED, &found, 1)) {
    std::size_t value = static_cast<std::size_t>(found.data() - rest.data()) + found.size();
    std::size_t value_end = rest.find('&', value);
    if (value_end == std::string_view::npos) value_end = rest.size();
    out.append(rest.substr(pos, value - pos));
    if (value_end > value) out.append(kMask);
    pos = value_end;
  }
  if (pos < rest.size()) out.append(rest.substr(pos));
  return out;
}

}  // namespace vantorel
