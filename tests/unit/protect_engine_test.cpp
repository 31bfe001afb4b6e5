// The engine's rule table, its checks and their messages, and its construction.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "protect/engine.hpp"
#include "support/utf8.hpp"

namespace vantorel {
namespace {

using namespace std::string_literals;

// Runs first, while the engine does not exist yet: many threads ask for it at once.
TEST(SecurityEngineGlobal, ConcurrentFirstUseBuildsOneEngine) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const SecurityEngine*> seen(kThreads);
  std::vector<std::string> verdicts(kThreads);
  std::vector<std::string> normalized(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const SecurityEngine& engine = SecurityEngine::global();
      seen[i] = &engine;
      verdicts[i] = engine.check_payload("1 union select 2").value_or("none");
      // Characters whose tables are filled on first sight, by all threads at once.
      normalized[i] = engine.normalize("\u6570\u636e \u30c7\u30fc\u30bf \u0394\u0395\u03a3");
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(verdicts[i], "RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_union'");
    EXPECT_EQ(normalized[i], "\u6570\u636e \u30c7\u30fc\u30bf \u03b4\u03b5\u03c2");
  }
}

const SecurityEngine& engine() { return SecurityEngine::global(); }

struct Expected {
  std::string_view name;
  Category category;
};
struct ExpectedSet {
  RuleSetId set;
  std::vector<Expected> rules;
};

const ExpectedSet kTable[] = {
    {RuleSetId::Path,
     {
         {"path_traversal_dotdot", Category::PathTraversal},
         {"path_traversal_encoded", Category::PathTraversal},
         {"path_traversal_backslash", Category::PathTraversal},
         {"null_byte", Category::NullByte},
         {"etc_shadow", Category::SensitiveFile},
         {"etc_ssh", Category::SensitiveFile},
         {"ssh_keys", Category::SensitiveFile},
         {"env_files", Category::SensitiveFile},
         {"git_directory", Category::SensitiveFile},
         {"proc_self", Category::SensitiveFile},
         {"windows_sam", Category::SensitiveFile},
         {"docker_socket", Category::SensitiveFile},
         {"kube_config", Category::SensitiveFile},
         {"aws_credentials", Category::SensitiveFile},
         {"glob_injection", Category::DirectoryListing},
     }},
    {RuleSetId::Write,
     {
         {"php_shell", Category::ShellUpload},
         {"python_shell", Category::ShellUpload},
         {"perl_shell", Category::ShellUpload},
         {"jsp_shell", Category::ShellUpload},
         {"bash_reverse", Category::ShellUpload},
         {"powershell_exec", Category::ShellUpload},
         {"sql_in_file", Category::SqlInjection},
         {"xss_in_file", Category::CrossSiteScripting},
     }},
    {RuleSetId::Url,
     {
         {"ssrf_localhost", Category::Ssrf},
         {"ssrf_private_a", Category::Ssrf},
         {"ssrf_private_b", Category::Ssrf},
         {"ssrf_private_c", Category::Ssrf},
         {"ssrf_link_local", Category::Ssrf},
         {"ssrf_metadata", Category::Ssrf},
         {"ssrf_file_proto", Category::Ssrf},
         {"ssrf_gopher", Category::Ssrf},
         {"ssrf_dict", Category::Ssrf},
         {"ssrf_decimal_ip", Category::Ssrf},
         {"ssrf_hex_ip", Category::Ssrf},
         {"ssrf_octal_ip", Category::Ssrf},
         {"url_creds", Category::CredentialLeak},
         {"url_api_key", Category::CredentialLeak},
         {"open_redirect", Category::OpenRedirect},
         {"url_traversal", Category::PathTraversal},
     }},
    {RuleSetId::Payload,
     {
         {"sqli_or_true", Category::SqlInjection},
         {"sqli_and_true", Category::SqlInjection},
         {"sqli_union", Category::SqlInjection},
         {"sqli_stacked", Category::SqlInjection},
         {"sqli_comment", Category::SqlInjection},
         {"sqli_inline_comment", Category::SqlInjection},
         {"sqli_mysql_version", Category::SqlInjection},
         {"sqli_sleep", Category::SqlInjection},
         {"sqli_extractvalue", Category::SqlInjection},
         {"sqli_hex", Category::SqlInjection},
         {"sqli_schema", Category::SqlInjection},
         {"sqli_functions", Category::SqlInjection},
         {"sqli_tautology", Category::SqlInjection},
         {"sqli_quote_pairs", Category::SqlInjection},
         {"sqli_xp_cmdshell", Category::SqlInjection},
         {"sqli_conditional", Category::SqlInjection},
         {"xss_script_tag", Category::CrossSiteScripting},
         {"xss_script_close", Category::CrossSiteScripting},
         {"xss_event_handler", Category::CrossSiteScripting},
         {"xss_javascript_uri", Category::CrossSiteScripting},
         {"xss_data_uri", Category::CrossSiteScripting},
         {"xss_vbscript", Category::CrossSiteScripting},
         {"xss_svg_onload", Category::CrossSiteScripting},
         {"xss_img_onerror", Category::CrossSiteScripting},
         {"xss_iframe", Category::CrossSiteScripting},
         {"xss_object_embed", Category::CrossSiteScripting},
         {"xss_expression", Category::CrossSiteScripting},
         {"xss_import", Category::CrossSiteScripting},
         {"xss_base_tag", Category::CrossSiteScripting},
         {"xss_dom_sink", Category::CrossSiteScripting},
         {"xss_innerhtml", Category::CrossSiteScripting},
         {"xss_style_behavior", Category::CrossSiteScripting},
         {"xss_angular_expr", Category::CrossSiteScripting},
         {"xss_polyglot", Category::CrossSiteScripting},
         {"cmdi_pipe", Category::CommandInjection},
         {"cmdi_subshell", Category::CommandInjection},
         {"cmdi_backtick", Category::CommandInjection},
         {"cmdi_semicolon", Category::CommandInjection},
         {"cmdi_ampersand", Category::CommandInjection},
         {"cmdi_newline", Category::CommandInjection},
         {"cmdi_reverse_shell", Category::CommandInjection},
         {"cmdi_brace", Category::CommandInjection},
         {"cmdi_ifs", Category::CommandInjection},
         {"cmdi_oneliner", Category::CommandInjection},
         {"ldap_wildcard", Category::LdapInjection},
         {"ldap_injection", Category::LdapInjection},
         {"xxe_entity", Category::XxeInjection},
         {"xxe_xinclude", Category::XxeInjection},
         {"xxe_parameter", Category::XxeInjection},
         {"ssti_jinja", Category::TemplateInjection},
         {"ssti_mako", Category::TemplateInjection},
         {"ssti_freemarker", Category::TemplateInjection},
         {"ssti_erb", Category::TemplateInjection},
         {"ssti_twig", Category::TemplateInjection},
         {"ssti_velocity", Category::TemplateInjection},
         {"http_smuggle", Category::ProtocolSmuggling},
         {"crlf_injection", Category::ProtocolSmuggling},
         {"hpp_pollution", Category::SqlInjection},
         {"sqli_no_space", Category::SqlInjection},
         {"sqli_comment_space", Category::SqlInjection},
         {"sqli_procedure", Category::SqlInjection},
         {"sqli_oob_unc", Category::SqlInjection},
     }},
    {RuleSetId::Header,
     {
         {"header_crlf", Category::HeaderInjection},
         {"header_injection", Category::HeaderInjection},
         {"header_xss", Category::CrossSiteScripting},
         {"log_injection", Category::LogInjection},
         {"log_ansi_escape", Category::LogInjection},
         {"host_header", Category::Ssrf},
         {"xff_spoof", Category::Ssrf},
     }},
};

TEST(SecurityRuleTable, CountsOrderNamesAndCategories) {
  const std::size_t sizes[] = {15, 8, 16, 62, 7};
  std::size_t total = 0;
  for (std::size_t s = 0; s < kRuleSetCount; ++s) {
    const ExpectedSet& expected = kTable[s];
    auto rules = engine().rules(expected.set);
    ASSERT_EQ(rules.size(), sizes[s]);
    ASSERT_EQ(rules.size(), expected.rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      EXPECT_EQ(rules[i].name, expected.rules[i].name) << "set " << s << " rule " << i;
      EXPECT_EQ(rules[i].category, expected.rules[i].category) << rules[i].name;
    }
    total += rules.size();
  }
  EXPECT_EQ(total, 108u);
}

TEST(SecurityRuleTable, CategoryTextForms) {
  const char* names[] = {"SqlInjection",
                         "CrossSiteScripting",
                         "CommandInjection",
                         "PathTraversal",
                         "LdapInjection",
                         "XxeInjection",
                         "TemplateInjection",
                         "HeaderInjection",
                         "LogInjection",
                         "ShellUpload",
                         "Ssrf",
                         "SensitiveFile",
                         "CredentialLeak",
                         "ProtocolSmuggling",
                         "DirectoryListing",
                         "NullByte",
                         "OpenRedirect"};
  static_assert(std::size(names) == kCategoryCount);
  for (std::size_t i = 0; i < kCategoryCount; ++i) {
    EXPECT_EQ(category_name(static_cast<Category>(i)), names[i]);
  }
}

TEST(SecurityRuleTable, PatternsKeptAsWritten) {
  auto path = engine().rules(RuleSetId::Path);
  EXPECT_EQ(path[2].source, R"(\\\\)");
  EXPECT_EQ(path[3].source, R"(\x00|%00)");
  auto url = engine().rules(RuleSetId::Url);
  EXPECT_EQ(url[5].name, "ssrf_metadata");
  EXPECT_EQ(url[5].source,
            R"((?i)(metadata\.google\.internal|169\.254\.169\.254|100\.100\.100\.200))");
  // The derived form differs only where the rule uses \d \w \s \b.
  EXPECT_EQ(url[5].re2_source, url[5].source);
  EXPECT_NE(engine().rules(RuleSetId::Payload)[0].re2_source,
            engine().rules(RuleSetId::Payload)[0].source);
}

struct CheckCase {
  RuleSetId set;
  std::string text;
  std::optional<std::string> message;
};

Refusal run_check(RuleSetId set, std::string_view text) {
  switch (set) {
    case RuleSetId::Path: return engine().check_path(text);
    case RuleSetId::Write: return engine().check_write_content(text);
    case RuleSetId::Url: return engine().check_url(text);
    case RuleSetId::Payload: return engine().check_payload(text);
    case RuleSetId::Header: return engine().check_headers(text);
  }
  return std::nullopt;
}

TEST(SecurityChecks, MessagesAndFirstMatchingRule) {
  const CheckCase cases[] = {
      {RuleSetId::Path, engine().normalize("%252e%252e/etc/passwd"),
       "RASP BLOCKED [PathTraversal]: '../etc/passwd' matched rule 'path_traversal_dotdot'"},
      {RuleSetId::Path, "..\\x",
       "RASP BLOCKED [PathTraversal]: '..\\x' matched rule 'path_traversal_dotdot'"},
      {RuleSetId::Path, std::string(kDepthExceededText),
       "RASP BLOCKED [PathTraversal]: 'RASP_ENCODING_DEPTH_EXCEEDED \0 ../' matched rule "
       "'path_traversal_dotdot'"s},
      {RuleSetId::Path, "a\\\\b",
       "RASP BLOCKED [PathTraversal]: 'a\\\\b' matched rule 'path_traversal_backslash'"},
      {RuleSetId::Path, "a\\b", std::nullopt},
      {RuleSetId::Path, "a\0b"s, "RASP BLOCKED [NullByte]: 'a\0b' matched rule 'null_byte'"s},
      {RuleSetId::Path, "a%00", "RASP BLOCKED [NullByte]: 'a%00' matched rule 'null_byte'"},
      {RuleSetId::Path, "data/*.txt",
       "RASP BLOCKED [DirectoryListing]: 'data/*.txt' matched rule 'glob_injection'"},
      {RuleSetId::Path, "data?",
       "RASP BLOCKED [DirectoryListing]: 'data?' matched rule 'glob_injection'"},
      {RuleSetId::Path, "/home/u/.ENV",
       "RASP BLOCKED [SensitiveFile]: '/home/u/.ENV' matched rule 'env_files'"},
      {RuleSetId::Path, "data/hello.txt", std::nullopt},
      {RuleSetId::Write, "<?php echo 1; ?>",
       "RASP BLOCKED [ShellUpload]: write content matched rule 'php_shell'"},
      {RuleSetId::Write, "DROP  TABLE x",
       "RASP BLOCKED [SqlInjection]: write content matched rule 'sql_in_file'"},
      {RuleSetId::Write, std::string(kDepthExceededText), std::nullopt},
      {RuleSetId::Url, "http://127.0.0.1/",
       "RASP BLOCKED [Ssrf]: URL 'http://127.0.0.1/' matched rule 'ssrf_localhost'"},
      {RuleSetId::Url, "https://example.com/?next=localhost",
       "RASP BLOCKED [Ssrf]: URL 'https://example.com/?next=localhost' matched rule "
       "'ssrf_localhost'"},
      {RuleSetId::Url, "FILE:///etc/hosts",
       "RASP BLOCKED [Ssrf]: URL 'FILE:///etc/hosts' matched rule 'ssrf_file_proto'"},
      {RuleSetId::Url, "https://example.com/?u=file://x", std::nullopt},
      {RuleSetId::Url, "http://metadata.google.internal/computeMetadata/v1/",
       "RASP BLOCKED [Ssrf]: URL 'http://metadata.google.internal/computeMetadata/v1/' "
       "matched rule 'ssrf_metadata'"},
      {RuleSetId::Url, std::string(kDepthExceededText),
       "RASP BLOCKED [PathTraversal]: URL 'RASP_ENCODING_DEPTH_EXCEEDED \0 ../' matched rule "
       "'url_traversal'"s},
      {RuleSetId::Url, "https://example.com/a/b?q=1", std::nullopt},
      {RuleSetId::Payload, "{{7*7}}",  // shared pattern: the earlier rule is reported
       "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'"},
      {RuleSetId::Payload, "x' OR 1=1 UNION SELECT pw",
       "RASP BLOCKED [SqlInjection]: payload matched rule 'sqli_or_true'"},
      {RuleSetId::Payload, "a=1&b=2",
       "RASP BLOCKED [SqlInjection]: payload matched rule 'hpp_pollution'"},
      {RuleSetId::Payload, std::string(kDepthExceededText), std::nullopt},
      {RuleSetId::Payload, engine().normalize("%0d%0aSet-Cookie: a=1"), std::nullopt},
      {RuleSetId::Header, engine().normalize("%0d%0aSet-Cookie: a=1"),
       "RASP BLOCKED [HeaderInjection]: header matched rule 'header_injection'"},
      {RuleSetId::Header, "line\\nERROR x",
       "RASP BLOCKED [HeaderInjection]: header matched rule 'header_crlf'"},
      {RuleSetId::Header, std::string(kDepthExceededText), std::nullopt},
      {RuleSetId::Header, "\x1b[31m",
       "RASP BLOCKED [LogInjection]: header matched rule 'log_ansi_escape'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_check(c.set, c.text), c.message) << c.text;
  }
}

TEST(SecurityChecks, SharedPatternMatchesBothRules) {
  auto hits = engine().all_matches(RuleSetId::Payload, "{{x}}");
  auto rules = engine().rules(RuleSetId::Payload);
  ASSERT_GE(hits.size(), 2u);
  EXPECT_EQ(rules[hits[0]].name, "xss_angular_expr");
  EXPECT_EQ(rules[hits[1]].name, "ssti_jinja");
}

TEST(SecurityChecks, InvalidUtf8IsReadWithReplacementCharacters) {
  EXPECT_EQ(engine().check_payload("{{\xff}}"),
            "RASP BLOCKED [CrossSiteScripting]: payload matched rule 'xss_angular_expr'");
  EXPECT_EQ(engine().check_path("a\xc3*"),
            "RASP BLOCKED [DirectoryListing]: 'a\xc3*' matched rule 'glob_injection'");
}

TEST(SecurityChecks, PathFormsQuoteThePathAsGiven) {
  EXPECT_EQ(engine().check_path("/etc/passwd", "/etc//passwd"),
            "RASP BLOCKED [SensitiveFile]: '/etc//passwd' matched rule 'etc_shadow'");
  EXPECT_EQ(engine().check_path("/etc/hosts", "/etc//passwd"), std::nullopt);
}

TEST(SecurityPaths, LexicalForm) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/etc/./passwd", "/etc/passwd"},
      {"/etc//passwd", "/etc/passwd"},
      {"//etc/passwd/", "/etc/passwd"},
      {"/etc/x/../passwd", "/etc/passwd"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"a/b/../../../x", "../x"},
      {"../../x/..", "../.."},
      {"./a/./", "a"},
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"/..", "/"},
      {"a/..", "."},
      {"a\\..\\b", "a\\..\\b"},  // a backslash is no separator here
      {"a/.../b", "a/.../b"},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(lexical_path(path), expected) << path;
}

TEST(SecurityChecks, UrlMessagesMaskCredentials) {
  EXPECT_EQ(engine().check_url("https://alice:hunter2@example.com/x"),
            "RASP BLOCKED [CredentialLeak]: URL 'https://alice:***@example.com/x' matched rule "
            "'url_creds'");
  EXPECT_EQ(engine().check_url("https://example.com/?q=1&api_key=abcdef123456&page=2"),
            "RASP BLOCKED [CredentialLeak]: URL 'https://example.com/?q=1&api_key=***&page=2' "
            "matched rule 'url_api_key'");
  // Any rule's message masks them, not only the credential rules'.
  EXPECT_EQ(engine().check_url("http://alice:hunter2@localhost/?token=abcdefghijk"),
            "RASP BLOCKED [Ssrf]: URL 'http://alice:***@localhost/?token=***' matched rule "
            "'ssrf_localhost'");
}

TEST(SecurityChecks, RedactUrl) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/a?b=c", "https://example.com/a?b=c"},
      {"https://u:p@h/", "https://u:***@h/"},
      {"https://u@h/", "https://u@h/"},                  // no password
      {"https://u:p@q:r@h/x@y", "https://u:***@h/x@y"},  // up to the last "@" before "/"
      {"x://a://b:c@d", "x://a://b:***@d"},
      {"ftp://u:p@h http://v:w@k", "ftp://u:***@h http://v:***@k"},
      {"?Password=abc&passwd=x&AUTH=&secret=s3", "?Password=***&passwd=***&AUTH=&secret=***"},
      {"?oauth=abc", "?oauth=***"},
      {"?api-key=1#frag", "?api-key=***"},
      {"?api_\u212aey=12345678", "?api_\u212aey=***"},  // KELVIN SIGN folds to k
  };
  for (const auto& [url, masked] : cases) EXPECT_EQ(redact_url(url), masked) << url;
  // The Kelvin-sign spelling is one url_api_key catches.
  EXPECT_TRUE(engine().check_url("https://h/?api_\u212aey=12345678").has_value());
}

TEST(SecurityConstruction, BadPatternsAreReportedWithTheRuleName) {
  auto unbalanced = compile_rule("broken", Category::Ssrf, "(abc");
  ASSERT_FALSE(unbalanced.ok());
  EXPECT_EQ(unbalanced.error().rfind("RASP: bad regex in rule 'broken': ", 0), 0u)
      << unbalanced.error();
  // Accepted by the rewriting, refused by RE2 (repetition beyond 1000).
  auto too_many = compile_rule("huge", Category::Ssrf, "a{1001}");
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().rfind("RASP: bad regex in rule 'huge': ", 0), 0u);
  auto fine = compile_rule("fine", Category::Ssrf, R"(\bab\b)");
  ASSERT_TRUE(fine.ok()) << fine.error();
}

TEST(SecurityConstruction, WordBoundariesOnlyWhereTheirNeighboursAreKnown) {
  const char* refused[] = {R"(\b)",   R"(a|\b)", R"((a\b)+b)", R"(a.\bb)",
                           R"(^\ba)", R"(\Ba)",  R"((?s)a)",   R"([[:alpha:]])"};
  for (const char* pattern : refused) {
    EXPECT_FALSE(derive_re2_pattern(pattern).ok()) << pattern;
  }
  const char* accepted[] = {R"(\bab\b)",   R"(a\b )",  R"( \ba)",
                            R"(\{.*\bab)", R"(x\b\s)", R"((\bor|\band)\b)"};
  for (const char* pattern : accepted) {
    EXPECT_TRUE(derive_re2_pattern(pattern).ok()) << pattern;
  }
}

TEST(SecurityConstruction, BoundariesFixedByTheirNeighbours) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {R"(a\bb)", "ab", false},      // two word characters: never a boundary
      {R"( \b-)", " -", false},      // two non-word characters: never either
      {R"(a\b )", "a ", true},       // different kinds: always
      {R"(\ba)", "\u00e9a", false},  // letters beyond ASCII are word characters
      {R"(\ba)", "\u0301a", false},  // so are marks
      {R"(\ba)", "\u00b2a", true},   // numbers other than digits are not
      {R"(a\b)", "a\u200d", false},  // join controls are
      {R"(a\b)", "a\u180e", true},   //
      {R"(\s)", "\u180e", false},    // U+180E is no white space any more
      {R"(\s)", "\u0085", true},     //
      {R"(\d)", "\u0663", true},     //
      {R"(\d)", "\u00b2", false},    //
  };
  for (const auto& c : cases) {
    auto rule = compile_rule("case", Category::Ssrf, c.pattern);
    ASSERT_TRUE(rule.ok()) << rule.error();
    EXPECT_EQ(re2::RE2::PartialMatch(c.text, *rule->pattern), c.matches)
        << c.pattern << " on " << c.text;
  }
}

TEST(SecurityConstruction, WordClassIsClosedUnderCaseMapping) {
  // Why printing \w and \b classes outside case-insensitive mode, and classifying a
  // letter by itself rather than its case variants, changes nothing.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    bool word = rule_word_char(static_cast<char32_t>(c));
    for (UChar32 mapped :
         {u_foldCase(c, U_FOLD_CASE_DEFAULT), u_tolower(c), u_toupper(c), u_totitle(c)}) {
      if (rule_word_char(static_cast<char32_t>(mapped)) != word) {
        ADD_FAILURE() << std::hex << c << " maps to " << mapped;
      }
    }
  }
}

TEST(SecurityFactors, OnlyLongSAndKelvinSignMatchAsciiLettersWithoutCase) {
  // Why a factor's letters are compared byte by byte without case, except "s" and "k".
  re2::RE2 letter("(?i)[a-z]");
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string text;
    utf8_append(text, c);
    if (re2::RE2::FullMatch(text, letter)) {
      EXPECT_TRUE(c == 0x17F || c == 0x212A) << std::hex << static_cast<unsigned>(c);
    }
  }
}

// What a factor set says: every string the pattern matches contains one of its strings,
// and the strings are as specific as the pattern allows. "_" stands for a gap, "S" and
// "K" for the fold tokens.
TEST(SecurityFactors, DerivedFromThePattern) {
  struct Case {
    std::string pattern;
    std::vector<std::string> factors;  // empty: none
  };
  const Case cases[] = {
      {R"((?i)\bunion\s+(all\s+)?select\b)", {"union_all_Select", "union_Select"}},
      {R"([|;`]\s*(cat|ls)\b)", {";_cat", ";_ls", "`_cat", "`_ls", "|_cat", "|_ls"}},
      {R"((?i)<script[\s>])", {"<Script"}},
      {R"(\{\{.*\}\})", {"{{"}},
      {R"((?i)(\bor\b\s+[\d']+\s*=\s*[\d']|'\s*or\s+'[^']*'\s*=\s*'[^']*'))", {"=", "'_=_'"}},
      {R"(a?b*)", {}},
      {R"(.+)", {}},
      {R"(\w+=)", {"="}},
  };
  for (const Case& c : cases) {
    auto factors = required_factors(c.pattern);
    std::vector<std::string> shown;
    for (const std::string& f : factors.value_or(std::vector<std::string>{})) {
      std::string out;
      for (char t : f) {
        out += t == kFactorGap ? '_' : t == kFactorFoldS ? 'S' : t == kFactorFoldK ? 'K' : t;
      }
      shown.push_back(out);
    }
    EXPECT_EQ(shown, c.factors) << c.pattern;
  }
}

}  // namespace
}  // namespace vantorel
