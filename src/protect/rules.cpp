// The rule table, the building of the process-wide engine and the five checks.
//
// A check first runs its set's factor scan (FactorScan below): when no rule's required
// literal factor occurs in the text, no automaton rule can match and the check needs no
// automaton at all, which is the case for most ordinary text. Otherwise it runs the
// quick pass: one RE2::Set over every rule of the set in its
// prefilter form (derive_re2_prefilter), whose Unicode classes are widened by all
// non-ASCII characters. The widened classes are a few ranges each instead of hundreds, so
// the pass compiles in a few milliseconds; it matches wherever the exact rules match,
// and on ASCII text (most text a program reads) it decides exactly as they do. When the
// text holds non-ASCII characters and a widened rule would decide the verdict, the exact
// stage decides instead.
//
// The exact stage, built on its first use, is the rules' exact forms in RE2::Set passes.
// RE2's lazy DFA tracks the partial matches of all rules of a pass at once, and rules
// with an open-ended repetition (".*", "[^>]+", "\w+") keep theirs alive across any
// amount of text, so the number of automaton states grows as the product over such
// rules. hpp_pollution's window (".{1,200}") is the worst of them and has a scan of its
// own; without it the payload rules stay within the quick pass's memory budget on every
// hostile text tried (bench/security_bench.cpp). Should a pass run out of memory anyway,
// the exact stage splits a set with more than kOpenRulesPerPass such rules into passes of
// kOpenRulesPerPass each, and a pass that still cannot finish falls back to its rules
// compiled one by one (RE2 then falls back from its DFA to an exact NFA simulation): an
// unfinished pass never counts as "no match".
// Tests: tests/unit/protect_engine_test.cpp, protect_oracle_test.cpp.
#include <emmintrin.h>  // SSE2, part of every x86-64 processor
#include <immintrin.h>  // SSSE3 and AVX2, used where the processor has them
#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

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
static_assert(std::size(kPayloadRules) <= kMaxRulesPerSet);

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
// attack (the quick passes, the rarely used exact passes and per-rule patterns).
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
  const __m128i equals = _mm_set1_epi8('=');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i newline = _mm_set1_epi8('\n');
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    // Sixteen bytes without any of the three at a time.
    while (pos + 16 <= text.size()) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + pos));
      __m128i hit =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, equals), _mm_cmpeq_epi8(v, ampersand)),
                       _mm_cmpeq_epi8(v, newline));
      int mask = _mm_movemask_epi8(hit);
      if (mask != 0) {
        pos += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        break;
      }
      pos += 16;
    }
    if (pos >= text.size()) break;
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

// A refusal while compiling a set lazily: the table is fixed and every set is compiled
// by the tests, so this is a defect of the program, reported as building would.
[[noreturn]] void build_failed(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

// Whether the text holds one of the characters at which the payload rules' open-ended
// repetitions start ("'[^']*", "<svg[^>]+", "{{.*", "`[^`]*", "${.*", "/*.*").
bool has_open_starts(std::string_view text) {
  const __m128i quote = _mm_set1_epi8('\'');
  const __m128i angle = _mm_set1_epi8('<');
  const __m128i brace = _mm_set1_epi8('{');
  const __m128i backtick = _mm_set1_epi8('`');
  const __m128i dollar = _mm_set1_epi8('$');
  const __m128i star = _mm_set1_epi8('*');
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, angle)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, backtick))),
        _mm_or_si128(_mm_cmpeq_epi8(v, dollar), _mm_cmpeq_epi8(v, star)));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (std::string_view("'<{`$*").find(text[i]) != std::string_view::npos) return true;
  }
  return false;
}

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (_mm_movemask_epi8(block) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

// The literal prefilter of a rule set. Every automaton rule has factors (strings one of
// which each of its matches contains, see required_factors); when no factor of any rule
// occurs in a text, no automaton rule matches it and the set's passes are skipped. On
// ordinary text that is one vector scan instead of an automaton step per byte.
//
// A factor is looked for at its anchor (factor_anchor): a rare byte, or a run of two or
// three adjacent bytes; a run holding a byte that another factor's anchor already marks
// is anchored there instead, since that byte is looked at anyway. A scan marks, 16 bytes
// at a time, the positions holding an anchor byte (a set lookup by nibbles) or the start
// of an anchor run (runs dealt into 8 buckets, each position tested against each
// bucket's bytes by nibbles, as in the Teddy literal matcher), and checks the whole
// factor around each marked position, letters without case. The scan is linear: each
// position is marked at most once, a marked position is checked against the factors
// whose next byte is there, and a text that marks too many places ends the scan.
class FactorScan {
 public:
  void add(std::size_t rule, std::string_view factor) {
    factors_.push_back({std::string(factor), 0, rule});
  }

  // A set with a rule that has no factor cannot be prefiltered.
  void disable() { usable_ = false; }
  bool usable() const { return usable_; }

  // Anchors every factor and fills the tables; called once all are added.
  void finish() {
    if (factors_.size() > std::numeric_limits<std::uint16_t>::max()) usable_ = false;
    if (!usable_) return;
    std::vector<FactorAnchor> anchors;
    for (const Factor& f : factors_) {
      anchors.push_back(factor_anchor(f.tokens));
      if (anchors.back().size == 1) add_to(singles_, key(f.tokens[anchors.back().at]));
    }
    std::vector<std::string> runs;  // the distinct anchor runs, as keys
    for (std::size_t i = 0; i < factors_.size(); ++i) {
      Factor& f = factors_[i];
      FactorAnchor anchor = anchors[i];
      for (std::size_t j = 0; j < f.tokens.size() && anchor.size > 1; ++j) {
        if (plain_byte(f.tokens[j]) && singles_.has[key(f.tokens[j])]) anchor = {j, 1};
      }
      f.anchor = anchor.at;
      auto index = static_cast<std::uint16_t>(i);
      unsigned first = key(f.tokens[anchor.at]);
      if (anchor.size == 1) {
        SingleEntry entry{-1, false, index};
        std::size_t j = anchor.at + 1;
        entry.gap_next = j < f.tokens.size() && f.tokens[j] == kFactorGap;
        if (entry.gap_next) ++j;
        if (j < f.tokens.size() && plain_byte(f.tokens[j])) entry.next = f.tokens[j];
        by_single_[first].push_back(entry);
        continue;
      }
      std::string run;
      for (std::size_t j = 0; j < anchor.size; ++j) {
        run += static_cast<char>(key(f.tokens[anchor.at + j]));
      }
      if (std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(run);
      unsigned pair = (first << 7) | key(f.tokens[anchor.at + 1]);
      if (pair_slot_.empty()) pair_slot_.resize(std::size_t{1} << 14);
      if (pair_slot_[pair] == 0) {
        by_pair_.emplace_back();
        pair_slot_[pair] = static_cast<std::uint16_t>(by_pair_.size());
      }
      by_pair_[pair_slot_[pair] - 1].push_back(index);
      first_has_[first] = true;
    }
    for (unsigned k = 0; k < 128; ++k) {
      std::vector<SingleEntry>& entries = by_single_[k];
      if (entries.empty()) continue;
      std::sort(entries.begin(), entries.end(), entry_before);
      std::vector<std::uint16_t>& starts = single_starts_[k];
      starts.assign(kEntrySlots + 1, 0);
      std::size_t e = 0;
      for (std::size_t slot = 0; slot <= kEntrySlots; ++slot) {
        while (e < entries.size() && entry_slot(entries[e]) < slot) ++e;
        starts[slot] = static_cast<std::uint16_t>(e);
      }
    }
    // Runs with the same first bytes share a bucket, so that a bucket mixes few bytes. A
    // run of two takes any third byte, so runs of two and of three get buckets apart.
    std::sort(runs.begin(), runs.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::size_t twos = static_cast<std::size_t>(std::count_if(
        runs.begin(), runs.end(), [](const std::string& r) { return r.size() == 2; }));
    std::size_t two_buckets = twos == 0 ? 0
                              : twos == runs.size()
                                  ? kBuckets
                                  : std::max<std::size_t>(1, kBuckets * twos / runs.size());
    for (std::size_t i = 0; i < runs.size(); ++i) {
      std::size_t b =
          i < twos ? i * two_buckets / twos
                   : two_buckets + (i - twos) * (kBuckets - two_buckets) / (runs.size() - twos);
      auto bucket = static_cast<std::uint8_t>(1u << b);
      for (std::size_t at = 0; at < 3; ++at) {
        if (at < runs[i].size()) {
          // The vector scan reads bytes as they are: a letter stands for both its cases.
          auto k = static_cast<unsigned char>(runs[i][at]);
          nibbles_[at][0][k & 0xF] |= bucket;
          nibbles_[at][1][k >> 4] |= bucket;
          if (k >= 'a' && k <= 'z') nibbles_[at][1][(k - 0x20) >> 4] |= bucket;
        } else {
          for (auto& entry : nibbles_[at][0]) entry |= bucket;
          for (auto& entry : nibbles_[at][1]) entry |= bucket;
        }
      }
    }
  }

  // Whether a factor of some rule may occur in `text` (UTF-8 or not, see matches_of):
  // true when one does, or when the text marks so many places that a look at each would
  // cost more than the set's passes (text made of anchor bytes); false proves that none
  // does.
  bool any(std::string_view text) const {
    static const bool wide = __builtin_cpu_supports("avx2");
    static const bool vector = __builtin_cpu_supports("ssse3");
    auto budget = static_cast<std::ptrdiff_t>(text.size() / kLooksPerByte + kLooksAtLeast);
    if (wide) return any_avx2(text, budget);
    return vector ? any_ssse3(text, budget) : any_from(text, 0, budget);
  }

  // Whether the scan one byte at a time and the vector scans the processor has give the
  // same answer on `text` with no limit on looks (for tests).
  bool scans_agree(std::string_view text) const {
    auto unlimited = [] { return std::numeric_limits<std::ptrdiff_t>::max(); };
    std::ptrdiff_t budget = unlimited();
    bool bytewise = any_from(text, 0, budget);
    if (__builtin_cpu_supports("ssse3") && any_ssse3(text, budget = unlimited()) != bytewise) {
      return false;
    }
    return !__builtin_cpu_supports("avx2") || any_avx2(text, budget = unlimited()) == bytewise;
  }

  // Whether a factor of `rule` occurs in `text`: what the prefilter decides for one rule
  // (tests compare it with the rule's matches).
  bool admits(std::size_t rule, std::string_view text) const {
    for (const Factor& f : factors_) {
      if (f.rule != rule) continue;
      for (std::size_t p = 0; p < text.size(); ++p) {
        if (matches_at(f, text, p)) return true;
      }
    }
    return false;
  }

 private:
  static constexpr unsigned kBuckets = 8;
  // The looks (a marked place, a factor checked there) a text may cost before the scan
  // gives up: ordinary prose costs well under one per 20 bytes (mostly its ";" and ":").
  static constexpr std::size_t kLooksPerByte = 4;
  static constexpr std::size_t kLooksAtLeast = 1024;
  static constexpr int kEnd = -2;  // no byte: the end of the text

  struct Factor {
    std::string tokens;
    std::size_t anchor;  // index of the anchor byte in `tokens`
    std::size_t rule;
  };
  // A factor anchored on one byte, with the plain byte that follows the anchor (after a
  // gap with `gap_next`), checked before the whole factor; -1 when something else does.
  // Kept small: a common anchor byte such as ";" is shared by dozens of factors.
  struct SingleEntry {
    std::int16_t next;
    bool gap_next;
    std::uint16_t factor;
  };
  // The entries of an anchor byte are sorted by slot: those without a next byte, then
  // by next byte those that follow the anchor directly, then those after a gap; the
  // entries of slot i start at single_starts_[key][i].
  static constexpr std::size_t kEntrySlots = 1 + 128 + 128;
  static std::size_t entry_slot(const SingleEntry& e) {
    return e.next < 0 ? 0 : 1 + (e.gap_next ? 128 : 0) + static_cast<std::size_t>(e.next);
  }
  static bool entry_before(const SingleEntry& a, const SingleEntry& b) {
    return entry_slot(a) < entry_slot(b);
  }
  // A set of 7-bit keys as a nibble table: bit h of `lo[l]` is set when key 16h + l is in.
  struct KeySet {
    alignas(16) std::uint8_t lo[16] = {};
    bool has[128] = {};
  };

  static bool plain_byte(char t) {
    auto b = static_cast<unsigned char>(t);
    return b < 0x80 && b != ' ' && !(b >= '\t' && b <= '\r');
  }
  // A byte's key: its lower case for a letter, the byte itself for the rest of ASCII,
  // none (0x100) for bytes of non-ASCII characters, which no factor starts with.
  static unsigned key_of_byte(unsigned char b) {
    return b >= 0x80 ? 0x100u : static_cast<unsigned char>(lower(b));
  }
  static unsigned key(char c) { return key_of_byte(static_cast<unsigned char>(c)); }
  static void add_to(KeySet& set, unsigned k) {
    set.lo[k & 0xF] |= static_cast<std::uint8_t>(1u << (k >> 4));
    // The vector scan reads bytes as they are: a letter stands for both its cases.
    if (k >= 'a' && k <= 'z') set.lo[k & 0xF] |= static_cast<std::uint8_t>(1u << ((k - 0x20) >> 4));
    set.has[k] = true;
  }
  static char lower(unsigned char b) {
    return static_cast<char>(b >= 'A' && b <= 'Z' ? b + 0x20 : b);
  }

  static bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }
  // Whether the character at `pos` is White_Space; moves `pos` past it.
  static bool unicode_space(std::string_view text, std::size_t& pos) {
    return u_isUWhiteSpace(static_cast<UChar32>(utf8_decode(text, pos)));
  }

  // The end of the run of White_Space characters that starts at `q`.
  static std::size_t skip_space(std::string_view text, std::size_t q) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    while (q < text.size()) {
      std::size_t next = q + 1;
      if (s[q] < 0x80) {
        if (!ascii_space(s[q])) break;
      } else {
        next = q;
        if (!unicode_space(text, next)) break;
      }
      q = next;
    }
    return q;
  }

  // Whether `f`'s anchor byte is at `p` and the rest of `f` around it.
  static bool matches_at(const Factor& f, std::string_view text, std::size_t p) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    if (lower(s[p]) != f.tokens[f.anchor]) return false;
    std::size_t q = p + 1;
    for (std::size_t j = f.anchor + 1; j < f.tokens.size(); ++j) {
      char t = f.tokens[j];
      if (t == kFactorGap) {
        q = skip_space(text, q);
      } else if (t == kFactorFoldS || t == kFactorFoldK) {
        std::string_view other = t == kFactorFoldS ? "\u017f" : "\u212a";
        if (q < n && lower(s[q]) == (t == kFactorFoldS ? 's' : 'k')) {
          ++q;
        } else if (text.substr(q, other.size()) == other) {
          q += other.size();
        } else {
          return false;
        }
      } else if (q < n && lower(s[q]) == t) {
        ++q;
      } else {
        return false;
      }
    }
    q = p;  // the end of what is left of the text, going backwards
    for (std::size_t j = f.anchor; j-- > 0;) {
      char t = f.tokens[j];
      if (t == kFactorGap) {
        while (q > 0) {
          if (s[q - 1] < 0x80) {
            if (!ascii_space(s[q - 1])) break;
            --q;
            continue;
          }
          std::size_t start = q - 1;
          while (start > 0 && q - start < 4 && (s[start] & 0xC0) == 0x80) --start;
          std::size_t next = start;
          if (!unicode_space(text, next) || next != q) break;
          q = start;
        }
      } else if (t == kFactorFoldS || t == kFactorFoldK) {
        std::string_view other = t == kFactorFoldS ? "\u017f" : "\u212a";
        if (q > 0 && lower(s[q - 1]) == (t == kFactorFoldS ? 's' : 'k')) {
          --q;
        } else if (q >= other.size() && text.substr(q - other.size(), other.size()) == other) {
          q -= other.size();
        } else {
          return false;
        }
      } else if (q > 0 && lower(s[q - 1]) == t) {
        --q;
      } else {
        return false;
      }
    }
    return true;
  }

  // Whether a factor anchored at `p` occurs there. Each look spends `budget`.
  bool hit_at(std::string_view text, std::size_t p, std::ptrdiff_t& budget) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    unsigned first = key_of_byte(s[p]);
    if (first >= 0x80) return false;
    --budget;
    const std::vector<SingleEntry>& entries = by_single_[first];
    if (!entries.empty()) {
      // What follows the anchor, right after it and after a run of white space (a byte of
      // a non-ASCII character is no entry's next byte).
      int adjacent = p + 1 < n ? lower(s[p + 1]) : kEnd;
      std::size_t q = skip_space(text, p + 1);
      int after_gap = q == n ? kEnd : lower(s[q]);
      const std::vector<std::uint16_t>& starts = single_starts_[first];
      auto check = [&](std::size_t slot) {
        for (std::size_t e = starts[slot]; e < starts[slot + 1]; ++e) {
          --budget;
          if (matches_at(factors_[entries[e].factor], text, p)) return true;
        }
        return false;
      };
      if (check(0)) return true;
      if (adjacent >= 0 && adjacent < 0x80 && check(1 + static_cast<std::size_t>(adjacent))) {
        return true;
      }
      if (after_gap >= 0 && after_gap < 0x80 && check(129 + static_cast<std::size_t>(after_gap))) {
        return true;
      }
    }
    if (p + 1 >= n) return false;
    unsigned second = key_of_byte(s[p + 1]);
    if (second >= 0x80) return false;
    if (pair_slot_.empty()) return false;
    std::uint16_t slot = pair_slot_[(first << 7) | second];
    if (slot == 0) return false;
    for (std::uint16_t f : by_pair_[slot - 1]) {
      --budget;
      if (matches_at(factors_[f], text, p)) return true;
    }
    return false;
  }

  // The scan one byte at a time from `from`.
  bool any_from(std::string_view text, std::size_t from, std::ptrdiff_t& budget) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t p = from; p < text.size(); ++p) {
      unsigned k = key_of_byte(s[p]);
      if (k < 0x80 && (singles_.has[k] || first_has_[k]) && hit_at(text, p, budget)) return true;
      if (budget < 0) return true;
    }
    return false;
  }

  // For 16 bytes, what `lo` and `hi` give their low and high nibbles, and-ed: bytes of
  // 0x80 and above (high nibble 8 and up) get 0 from every table.
  __attribute__((target("ssse3"), always_inline)) static __m128i by_nibbles(__m128i v, __m128i lo,
                                                                            __m128i hi) {
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    __m128i l = _mm_and_si128(v, low_nibble);
    __m128i h = _mm_and_si128(_mm_srli_epi16(v, 4), low_nibble);
    return _mm_and_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
  }

  __attribute__((target("ssse3"))) bool any_ssse3(std::string_view text,
                                                  std::ptrdiff_t& budget) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const __m128i zero = _mm_setzero_si128();
    // Bit h for high nibble h < 8: a single key's bit in `singles_.lo`.
    const __m128i high_bit = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m128i singles = load(singles_.lo);
    std::size_t i = 0;
    for (; i + 18 <= n; i += 16) {
      __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
      __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
      __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2));
      __m128i single = by_nibbles(v0, singles, high_bit);
      __m128i run =
          _mm_and_si128(_mm_and_si128(by_nibbles(v0, load(nibbles_[0][0]), load(nibbles_[0][1])),
                                      by_nibbles(v1, load(nibbles_[1][0]), load(nibbles_[1][1]))),
                        by_nibbles(v2, load(nibbles_[2][0]), load(nibbles_[2][1])));
      unsigned unmarked =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(single, run), zero)));
      unsigned marked = ~unmarked & 0xFFFFu;
      while (marked != 0) {
        if (hit_at(text, i + static_cast<std::size_t>(__builtin_ctz(marked)), budget)) return true;
        marked &= marked - 1;
      }
      if (budget < 0) return true;
    }
    return any_from(text, i, budget);
  }

  // The same 32 bytes at a time (the tables in both 16-byte lanes).
  __attribute__((target("avx2"), always_inline)) static __m256i by_nibbles(__m256i v, __m256i lo,
                                                                           __m256i hi) {
    const __m256i low_nibble = _mm256_set1_epi8(0x0F);
    __m256i l = _mm256_and_si256(v, low_nibble);
    __m256i h = _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble);
    return _mm256_and_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
  }
  __attribute__((target("avx2"), always_inline)) static __m256i load2(const std::uint8_t* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  }

  __attribute__((target("avx2"))) bool any_avx2(std::string_view text,
                                                std::ptrdiff_t& budget) const {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const __m256i zero = _mm256_setzero_si256();
    alignas(16) static constexpr std::uint8_t kHighBit[16] = {1, 2, 4, 8, 16, 32, 64, 128};
    const __m256i high_bit = load2(kHighBit);
    const __m256i singles = load2(singles_.lo);
    const __m256i lo0 = load2(nibbles_[0][0]), hi0 = load2(nibbles_[0][1]);
    const __m256i lo1 = load2(nibbles_[1][0]), hi1 = load2(nibbles_[1][1]);
    const __m256i lo2 = load2(nibbles_[2][0]), hi2 = load2(nibbles_[2][1]);
    std::size_t i = 0;
    for (; i + 34 <= n; i += 32) {
      __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
      __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1));
      __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 2));
      __m256i single = by_nibbles(v0, singles, high_bit);
      __m256i run =
          _mm256_and_si256(_mm256_and_si256(by_nibbles(v0, lo0, hi0), by_nibbles(v1, lo1, hi1)),
                           by_nibbles(v2, lo2, hi2));
      auto marked = ~static_cast<unsigned>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_or_si256(single, run), zero)));
      while (marked != 0) {
        if (hit_at(text, i + static_cast<std::size_t>(__builtin_ctz(marked)), budget)) return true;
        marked &= marked - 1;
      }
      if (budget < 0) return true;
    }
    return any_from(text, i, budget);
  }

  __attribute__((target("ssse3"), always_inline)) static __m128i load(const std::uint8_t* table) {
    return _mm_load_si128(reinterpret_cast<const __m128i*>(table));
  }

  bool usable_ = true;
  std::vector<Factor> factors_;
  KeySet singles_;  // keys of single-byte anchors
  std::vector<SingleEntry> by_single_[128];
  std::vector<std::uint16_t> single_starts_[128];    // factors by their anchor byte's key
  std::vector<std::vector<std::uint16_t>> by_pair_;  // factors by their anchor pair
  std::vector<std::uint16_t> pair_slot_;  // 1 + index in by_pair_ by the pair's keys, or 0
  bool first_has_[128] = {};              // first keys of anchor runs
  // Anchor runs in buckets, by nibble: bit b of nibbles_[k][0][l] is set when a run of
  // bucket b has at its k-th byte a key whose low nibble is l ([1]: high nibble).
  alignas(16) std::uint8_t nibbles_[3][2][16] = {};
};

}  // namespace

struct SecurityEngine::CompiledSet {
  struct Pass {
    std::unique_ptr<re2::RE2::Set> set;
    std::vector<std::size_t> rule_of;  // set index -> rule index
  };

  std::vector<Rule> rules;
  std::vector<Matcher> matchers;        // per rule
  std::vector<std::string> prefilters;  // per rule, derive_re2_prefilter
  std::vector<bool> widened;            // the prefilter differs from the exact form
  FactorScan factors;                   // proves most ordinary text matches no rule

  // Which of `sources` go into a pass: all Automaton rules, or those of `group`.
  Pass compile_pass(const std::vector<std::size_t>& group, bool prefilter) const {
    Pass pass;
    pass.set = std::make_unique<re2::RE2::Set>(rule_options(kSetMaxMem), re2::RE2::UNANCHORED);
    for (std::size_t k : group) {
      std::string error;
      if (pass.set->Add(prefilter ? prefilters[k] : rules[k].re2_source, &error) < 0) {
        build_failed("RASP: bad regex in rule '" + std::string(rules[k].name) + "': " + error);
      }
      pass.rule_of.push_back(k);
    }
    // The pass's program must fit its budget; a failure here is a defect of the table or
    // of the budget, found by every test run.
    if (!pass.set->Compile()) build_failed("RASP: a rule set exceeds its memory budget");
    return pass;
  }

  std::vector<std::size_t> automaton_rules() const {
    std::vector<std::size_t> all;
    for (std::size_t k = 0; k < rules.size(); ++k) {
      if (matchers[k] == Matcher::Automaton) all.push_back(k);
    }
    return all;
  }

  // How a stage's rules are dealt out over passes: all in one, or the open-ended ones in
  // passes of kOpenRulesPerPass, the others together.
  std::vector<std::vector<std::size_t>> groups(bool split) const {
    std::vector<std::size_t> open;
    std::vector<std::size_t> closed;
    for (std::size_t k : automaton_rules()) {
      (has_open_repetition(rules[k].source) ? open : closed).push_back(k);
    }
    std::vector<std::vector<std::size_t>> out;
    if (!split || open.size() <= kOpenRulesPerPass) {
      out.push_back(automaton_rules());
      return out;
    }
    std::size_t open_passes = (open.size() + kOpenRulesPerPass - 1) / kOpenRulesPerPass;
    out.resize(open_passes);
    for (std::size_t n = 0; n < open.size(); ++n) out[n % open_passes].push_back(open[n]);
    if (!closed.empty()) out.push_back(closed);
    return out;
  }

  enum Stage { kQuickOne, kQuickSplit, kExact, kStageCount };

  const std::vector<Pass>& passes(Stage stage) const {
    std::call_once(stage_once_[stage], [&] {
      for (const auto& group : groups(stage != kQuickOne)) {
        stages_[stage].push_back(compile_pass(group, stage != kExact));
      }
    });
    return stages_[stage];
  }

  const re2::RE2& single(std::size_t k) const {
    std::call_once(singles_once_, [&] {
      for (const Rule& rule : rules) {
        singles_.push_back(std::make_unique<re2::RE2>(rule.re2_source, rule_options(kRuleMaxMem)));
        if (!singles_.back()->ok()) {
          build_failed("RASP: bad regex in rule '" + std::string(rule.name) +
                       "': " + singles_.back()->error());
        }
      }
    });
    return *singles_.at(k);
  }

  // Adds the rules decided by a scan of their own, in rule order, and keeps only the
  // lowest with `first_only`. `out` is sorted.
  void add_scanned(std::string_view text, bool first_only, std::vector<std::size_t>& out) const {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      if (matchers[i] != Matcher::ParamWindow) continue;
      if (first_only && !out.empty() && out.front() < i) break;
      if (param_window_match(text)) out.push_back(i);
    }
    std::sort(out.begin(), out.end());
    if (first_only && out.size() > 1) out.resize(1);
  }

  // Runs `stage`'s passes, lowest rules first. A pass that cannot finish (its automaton
  // out of memory) sets `unfinished` if given, else its rules are decided one by one.
  std::vector<std::size_t> run(Stage stage, std::string_view text, bool first_only,
                               bool* unfinished) const {
    std::vector<std::size_t> out;
    for (const Pass& pass : passes(stage)) {
      if (first_only && !out.empty() && pass.rule_of.front() > out.front()) continue;
      std::vector<int> hits;
      re2::RE2::Set::ErrorInfo info{re2::RE2::Set::kNoError};
      bool matched = pass.set->Match(text, &hits, &info);
      if (matched && !hits.empty()) {
        for (int hit : hits) out.push_back(pass.rule_of[static_cast<std::size_t>(hit)]);
      } else if (matched || info.kind != re2::RE2::Set::kNoError) {
        if (unfinished != nullptr) {
          *unfinished = true;
          return {};
        }
        for (std::size_t i : pass.rule_of) {
          if (re2::RE2::PartialMatch(text, single(i))) out.push_back(i);
        }
      }
      std::sort(out.begin(), out.end());
    }
    return out;
  }

  // Indexes of the rules matching `text` (valid UTF-8; `ascii` when it is all ASCII),
  // ascending; with `first_only`, at most the lowest one.
  // What the factor scan says of a text: no factor of any rule is there (so no automaton
  // rule matches), or one may be.
  enum class Found : std::uint8_t { Nothing, Maybe };
  Found find_factors(std::string_view text) const {
    return factors.usable() && !factors.any(text) ? Found::Nothing : Found::Maybe;
  }

  // Whether a rule decided by a scan of its own may match `text`: each (hpp_pollution's
  // "word=") needs a "=".
  bool scanned_may_match(std::string_view text) const {
    return std::find(matchers.begin(), matchers.end(), Matcher::ParamWindow) != matchers.end() &&
           text.find('=') != std::string_view::npos;
  }

  std::vector<std::size_t> match(std::string_view text, bool first_only, bool ascii) const {
    return match(text, first_only, ascii, find_factors(text));
  }

  // The same when the factor scan has looked at the text already.
  std::vector<std::size_t> match(std::string_view text, bool first_only, bool ascii,
                                 Found found) const {
    if (found == Found::Nothing) {
      std::vector<std::size_t> out;
      add_scanned(text, first_only, out);
      return out;
    }
    // The payload rules' open-ended repetitions start at a few characters; without them
    // in the text at most a handful of partial matches stay alive, and one pass over all
    // rules stays fast. With them, random mixes of rule fragments made one pass build a
    // new automaton state every few bytes (1.5 s per megabyte), while passes of
    // kOpenRulesPerPass such rules kept to milliseconds.
    bool split = has_open_starts(text);
    bool unfinished = false;
    std::vector<std::size_t> out =
        run(split ? kQuickSplit : kQuickOne, text, first_only, &unfinished);
    if (unfinished) return match_exact(text, first_only);
    if (!ascii) {
      // A widened rule's hit may be a non-ASCII character its exact class excludes. The
      // exact hits are among the quick ones, so an exact rule that hits first decides.
      bool in_doubt = first_only ? !out.empty() && widened[out.front()]
                                 : std::any_of(out.begin(), out.end(),
                                               [&](std::size_t k) { return widened[k]; });
      if (in_doubt) return match_exact(text, first_only);
    }
    add_scanned(text, first_only, out);
    return out;
  }

  std::vector<std::size_t> match_exact(std::string_view text, bool first_only) const {
    std::vector<std::size_t> out = run(kExact, text, first_only, nullptr);
    add_scanned(text, first_only, out);
    return out;
  }

 private:
  mutable std::once_flag stage_once_[kStageCount];
  mutable std::vector<Pass> stages_[kStageCount];
  mutable std::once_flag singles_once_;
  mutable std::vector<std::unique_ptr<re2::RE2>> singles_;
};

namespace {

std::span<const RuleSpec> rule_table(RuleSetId set) {
  switch (set) {
    case RuleSetId::Path: return kPathRules;
    case RuleSetId::Write: return kWriteRules;
    case RuleSetId::Url: return kUrlRules;
    case RuleSetId::Payload: return kPayloadRules;
    case RuleSetId::Header: return kHeaderRules;
  }
  return {};
}

}  // namespace

std::size_t rule_count(RuleSetId set) { return rule_table(set).size(); }

std::string_view rule_name(RuleSetId set, std::size_t index) { return rule_table(set)[index].name; }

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

// `r` of the rule table: one rule with its derived forms. The engine compiles them with
// RE2 when a check first needs them (CompiledSet).
Result<Rule> r(const RuleSpec& spec, std::string& prefilter) {
  auto bad = [&](std::string_view why) {
    return make_error("RASP: bad regex in rule '" + std::string(spec.name) +
                      "': " + std::string(why));
  };
  auto derived = derive_re2_pattern(spec.pattern);
  if (!derived) return bad(derived.error());
  auto widened = derive_re2_prefilter(spec.pattern);
  if (!widened) return bad(widened.error());
  prefilter = std::move(widened.value());
  return Rule{spec.name, spec.category, spec.pattern, std::move(derived.value()), nullptr};
}

Result<std::unique_ptr<SecurityEngine::CompiledSet>> compile_rules(
    std::span<const RuleSpec> specs) {
  auto set = std::make_unique<SecurityEngine::CompiledSet>();
  for (const RuleSpec& spec : specs) {
    std::string prefilter;
    auto rule = r(spec, prefilter);
    if (!rule) return std::move(rule).take_error();
    set->widened.push_back(prefilter != rule->re2_source);
    if (spec.matcher == Matcher::Automaton) {
      auto factors = required_factors(spec.pattern);
      if (!factors) set->factors.disable();
      for (const std::string& factor : factors.value_or(std::vector<std::string>{})) {
        set->factors.add(set->rules.size(), factor);
      }
    }
    set->prefilters.push_back(std::move(prefilter));
    set->matchers.push_back(spec.matcher);
    set->rules.push_back(std::move(rule.value()));
  }
  set->factors.finish();
  return set;
}

using SetResult = Result<std::unique_ptr<SecurityEngine::CompiledSet>>;
SetResult compile_path_rules() { return compile_rules(kPathRules); }
SetResult compile_write_rules() { return compile_rules(kWriteRules); }
SetResult compile_url_rules() { return compile_rules(kUrlRules); }
SetResult compile_payload_rules() { return compile_rules(kPayloadRules); }
SetResult compile_header_rules() { return compile_rules(kHeaderRules); }

// In RuleSetId order.
SetResult (*const kSetBuilders[kRuleSetCount])() = {
    compile_path_rules,    compile_write_rules,  compile_url_rules,
    compile_payload_rules, compile_header_rules,
};

// Text handed to RE2 must be valid UTF-8 for its classes to mean what they say; the
// services only pass valid text, anything else is read with U+FFFD for bad bytes.
struct CheckedText {
  std::string repaired;
  std::string_view text;
  bool ascii;
};

CheckedText checked_text(std::string_view text) {
  CheckedText out{{}, text, is_ascii(text)};
  if (!out.ascii && !utf8_valid(text)) {
    // Text handed to RE2 must be valid UTF-8 for its classes to mean what they say; the
    // services only pass valid text, anything else is read with U+FFFD for bad bytes.
    out.repaired = utf8_repaired(text);
    out.text = out.repaired;
  }
  return out;
}

}  // namespace

SecurityEngine::SecurityEngine() = default;
SecurityEngine::~SecurityEngine() = default;

Result<std::unique_ptr<SecurityEngine>> SecurityEngine::create() {
  std::unique_ptr<SecurityEngine> engine(new SecurityEngine());
  for (std::size_t i = 0; i < kRuleSetCount; ++i) {
    auto built = kSetBuilders[i]();
    if (!built) return std::move(built).take_error();
    std::call_once(engine->set_once_[i], [&] { engine->sets_[i] = std::move(built.value()); });
  }
  return engine;
}

const SecurityEngine& SecurityEngine::global() {
  // Made once; concurrent first callers wait on the static's initialisation. The engine
  // is never destroyed, so threads still running while the process exits can use it.
  static const SecurityEngine* const engine = new SecurityEngine();
  return *engine;
}

const SecurityEngine::CompiledSet& SecurityEngine::compiled(RuleSetId set) const {
  std::size_t i = static_cast<std::size_t>(set);
  std::call_once(set_once_[i], [&] {
    auto built = kSetBuilders[i]();
    if (!built) build_failed(built.error());
    sets_[i] = std::move(built.value());
  });
  return *sets_[i];
}

std::span<const Rule> SecurityEngine::rules(RuleSetId set) const { return compiled(set).rules; }

bool SecurityEngine::rule_matches(RuleSetId set, std::size_t index, std::string_view text) const {
  const CompiledSet& rules = compiled(set);
  const re2::RE2& pattern = rules.single(index);
  CheckedText checked = checked_text(text);
  return re2::RE2::PartialMatch(checked.text, pattern);
}

bool SecurityEngine::factor_scans_agree(RuleSetId set, std::string_view text) const {
  const CompiledSet& rules = compiled(set);
  if (!rules.factors.usable()) return true;
  CheckedText checked = checked_text(text);
  return rules.factors.scans_agree(checked.text);
}

bool SecurityEngine::factors_admit(RuleSetId set, std::size_t index, std::string_view text) const {
  const CompiledSet& rules = compiled(set);
  if (!rules.factors.usable() || rules.matchers.at(index) != Matcher::Automaton) return true;
  CheckedText checked = checked_text(text);
  return rules.factors.admits(index, checked.text);
}

namespace {

// The rules of `set` matching `text`, which may not be UTF-8. The factor scan reads such
// text as its repaired form reads (factors are made of ASCII bytes, valid ſ and K, and
// white space; a repair only puts U+FFFD, none of these, in place of bad bytes), so when
// it finds no factor and no scanned rule can match, the text needs no check of its own.
std::vector<std::size_t> matches_of(const SecurityEngine::CompiledSet& rules, std::string_view text,
                                    bool first_only) {
  auto found = rules.find_factors(text);
  if (found == SecurityEngine::CompiledSet::Found::Nothing && !rules.scanned_may_match(text)) {
    return {};
  }
  CheckedText checked = checked_text(text);
  return rules.match(checked.text, first_only, checked.ascii, found);
}

}  // namespace

std::vector<std::size_t> SecurityEngine::all_matches(RuleSetId set, std::string_view text) const {
  return matches_of(compiled(set), text, /*first_only=*/false);
}

std::optional<std::size_t> SecurityEngine::first_match(RuleSetId set, std::string_view text) const {
  auto hits = matches_of(compiled(set), text, /*first_only=*/true);
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

std::optional<std::size_t> SecurityEngine::first_match_valid(RuleSetId set, std::string_view text,
                                                             bool ascii) const {
  auto hits = compiled(set).match(text, /*first_only=*/true, ascii);
  if (hits.empty()) return std::nullopt;
  return hits.front();
}

Refusal SecurityEngine::check_path(std::string_view path) const { return check_path(path, path); }

Refusal SecurityEngine::check_path(std::string_view form, std::string_view shown) const {
  auto hit = first_match(RuleSetId::Path, form);
  if (!hit) return std::nullopt;
  return refusal_message(RuleSetId::Path, *hit, shown);
}

std::string SecurityEngine::refusal_message(RuleSetId set, std::size_t index,
                                            std::string_view inspected) const {
  const Rule& rule = rules(set)[index];
  switch (set) {
    case RuleSetId::Path:
      return refusal(rule.category, "'" + std::string(inspected) + "'", rule.name);
    case RuleSetId::Write: return refusal(rule.category, "write content", rule.name);
    case RuleSetId::Url:
      // Quoting the URL as inspected would print the very credentials url_creds and
      // url_api_key exist to catch (and any rule can fire on a URL that carries some).
      return refusal(rule.category, "URL '" + redact_url(inspected) + "'", rule.name);
    case RuleSetId::Payload: return refusal(rule.category, "payload", rule.name);
    case RuleSetId::Header: return refusal(rule.category, "header", rule.name);
  }
  return refusal(rule.category, "payload", rule.name);
}

std::optional<std::size_t> SecurityEngine::first_outside(RuleSetId set, std::string_view text,
                                                         std::optional<std::size_t> first,
                                                         const RuleMask& skip) const {
  if (!first || !skip.test(*first)) return first;
  // The rule that decides without a policy is taken out: the next one that matches does
  // (found by the full passes, which only text that matched anyway pays for).
  for (std::size_t index : all_matches(set, text)) {
    if (!skip.test(index)) return index;
  }
  return std::nullopt;
}

std::optional<std::size_t> SecurityEngine::first_match_except(RuleSetId set, std::string_view text,
                                                              const RuleMask& skip) const {
  return first_outside(set, text, first_match(set, text), skip);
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
  return refusal_message(RuleSetId::Write, *hit, content);
}

Refusal SecurityEngine::check_url(std::string_view url) const {
  auto hit = first_match(RuleSetId::Url, url);
  if (!hit) return std::nullopt;
  return refusal_message(RuleSetId::Url, *hit, url);
}

Refusal SecurityEngine::check_payload(std::string_view data) const {
  auto hit = first_match(RuleSetId::Payload, data);
  if (!hit) return std::nullopt;
  return payload_refusal(*hit);
}

Refusal SecurityEngine::payload_refusal(std::size_t index) const {
  return refusal_message(RuleSetId::Payload, index, {});
}

Refusal SecurityEngine::check_headers(std::string_view header) const {
  auto hit = first_match(RuleSetId::Header, header);
  if (!hit) return std::nullopt;
  return refusal_message(RuleSetId::Header, *hit, header);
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
