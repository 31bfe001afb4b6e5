// Speed of the protection engine: normalise + check_payload on a megabyte of ordinary
// text and on a megabyte of hostile text per rule with ".*", ".+", a counted repetition
// or an open-ended class repetition, built so that a backtracking engine retries from
// every position (each repeats a near miss of the rule's ending, so that PCRE2's
// required-character shortcuts do not apply). Beside each, the same rule alone in PCRE2,
// JIT-compiled and interpreted, grown from 4 KB until one search takes over a second and
// extrapolated to 1 MB with its measured growth. The engine's own growth from 1 MB to
// 4 MB (both beyond the caches' sweet spot) should be about 4: linear.
//
// Run: build/security-rel/security_bench   (Release build)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "protect/engine.hpp"

#if VRL_HAVE_PCRE2
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#endif

using namespace vantorel;

namespace {

constexpr std::size_t kMegabyte = 1 << 20;

// The best of `runs`: the machine is shared, and the fastest run is the least disturbed.
double seconds_of(const std::function<void()>& work, int runs = 5) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return *std::min_element(times.begin(), times.end());
}

std::string repeat_to(const std::string& unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Prose without attack syntax: words (some non-ASCII ones unless `ascii`), punctuation,
// line feeds.
std::string ordinary_text(std::size_t size, bool ascii = false) {
  const char* words[] = {"the",     "orbit",  "capsule", "launch",  "mission", "crew",
                         "station", "signal", "report",  "during",  "before",  "after",
                         "and",     "with",   "from",    "value",   "system",  "window",
                         "Zürich",  "naïve",  "Ωmega",   "données", "привет",  "数据"};
  constexpr std::size_t kAsciiWords = 18;
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < size) {
    out += words[rng() % (ascii ? kAsciiWords : std::size(words))];
    unsigned r = rng() % 20;
    out += r == 0 ? ".\n" : r == 1 ? ", " : r == 2 ? "; " : " ";
  }
  return out;
}

struct Hostile {
  const char* rule;
  const char* label;
  RuleSetId set;
  std::function<std::string(std::size_t)> make;
  bool fresh = false;  // time each run on a new text
};

std::string random_param_text(std::size_t size) {
  // Unpredictable "word=" positions: an automaton for the window would need a new state
  // at almost every character.
  std::mt19937 rng(9);
  std::string out;
  while (out.size() < size) out += rng() % 3 == 0 ? "a=" : "b";
  out.resize(size);
  return out;
}

// Fragments of the payload rules in random order: each rule with an open-ended
// repetition keeps partial matches alive, and an automaton tracking many such rules at
// once meets a new combination every few bytes. Every call gives a new text, so that the
// timing includes building the automaton's states.
std::string random_attack_tokens(std::size_t size) {
  static unsigned seed = 3;
  const char* tokens[] = {"'",
                          " ",
                          "=",
                          "1",
                          "or",
                          "select",
                          "/*",
                          "*/",
                          "<",
                          "s",
                          "c",
                          "r",
                          "{{",
                          "}}",
                          "${",
                          "}",
                          "<%",
                          "%>",
                          "`",
                          "cat",
                          "|",
                          ";",
                          "&",
                          "&&",
                          "\\n",
                          "bash",
                          "{a}",
                          "\u00e9",
                          "<svg",
                          "onload",
                          ">",
                          "(",
                          ")",
                          "case",
                          "when",
                          "then",
                          "chunked",
                          "a",
                          "b",
                          "\u4e2d",
                          "\u0301",
                          "#",
                          "'--",
                          "\\\\",
                          "%0a",
                          "1=1",
                          "union",
                          "all",
                          "<img",
                          "$(",
                          "(*)",
                          ")(",
                          "<!entity ",
                          "%",
                          "{%",
                          "<#",
                          "<!doctype ",
                          "system",
                          "content-length",
                          "transfer-encoding:",
                          "onerror"};
  std::mt19937 rng(seed++);
  std::string out;
  while (out.size() < size) out += tokens[rng() % std::size(tokens)];
  return out;
}

#if VRL_HAVE_PCRE2
// One rule in PCRE2 with the oracle's options and no match limit, JIT-compiled or run by
// PCRE2's interpreter (the JIT avoids some of the interpreter's backtracking).
class Pcre {
 public:
  Pcre(std::string_view pattern, bool jit) {
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_compile_context* cctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, cctx);
    pcre2_compile_context_free(cctx);
    if (re_ == nullptr) return;
    if (jit) pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
    mctx_ = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(mctx_, 0xFFFFFFFF);
    stack_ = pcre2_jit_stack_create(32 * 1024, 64 * 1024 * 1024, nullptr);
    pcre2_jit_stack_assign(mctx_, nullptr, stack_);
    data_ = pcre2_match_data_create_from_pattern(re_, nullptr);
  }
  ~Pcre() {
    pcre2_match_data_free(data_);
    pcre2_jit_stack_free(stack_);
    pcre2_match_context_free(mctx_);
    pcre2_code_free(re_);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;

  // Seconds for one search; negative if PCRE2 could not finish it.
  double time_search(std::string_view text) {
    if (re_ == nullptr) return -1;
    int rc = 0;
    double t = seconds_of(
        [&] {
          rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_,
                           mctx_);
        },
        1);
    return rc < 0 && rc != PCRE2_ERROR_NOMATCH ? -1 : t;
  }

 private:
  pcre2_code* re_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
  pcre2_jit_stack* stack_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

struct PcreResult {
  std::size_t size = 0;
  double seconds = 0;
  double exponent = 1;
  bool gave_up = false;
};

// Grows the hostile text from 4 KB until one search takes over a second.
PcreResult pcre_baseline(std::string_view pattern,
                         const std::function<std::string(std::size_t)>& make, bool jit) {
  Pcre re(pattern, jit);
  const SecurityEngine& engine = SecurityEngine::global();
  PcreResult result;
  for (std::size_t size = 4096; size <= kMegabyte; size *= 2) {
    double t = re.time_search(engine.normalize(make(size)));
    if (t < 0) {
      result.gave_up = true;
      break;
    }
    if (result.size != 0 && result.seconds > 2e-4) {
      result.exponent = std::log(t / result.seconds) / std::log(2.0);
    }
    result.size = size;
    result.seconds = t;
    if (t > 1.0) break;
  }
  return result;
}
#endif

Refusal run_check(const SecurityEngine& engine, RuleSetId set, std::string_view text) {
  switch (set) {
    case RuleSetId::Path: return engine.check_path(text);
    case RuleSetId::Write: return engine.check_write_content(text);
    case RuleSetId::Url: return engine.check_url(text);
    case RuleSetId::Payload: return engine.check_payload(text);
    case RuleSetId::Header: return engine.check_headers(text);
  }
  return std::nullopt;
}

[[maybe_unused]] std::string_view pattern_of(const SecurityEngine& engine, RuleSetId set,
                                             std::string_view name) {
  for (const Rule& rule : engine.rules(set)) {
    if (rule.name == name) return rule.source;
  }
  return {};
}

}  // namespace

int main() {
  // What a program that reads one file pays on its first service call: the path set and
  // the payload set derived, a path checked, a short text normalised and checked (the
  // payload automata are compiled only for a text the factor scan cannot clear).
  auto ms_since = [](std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  auto build_start = std::chrono::steady_clock::now();
  const SecurityEngine& engine = SecurityEngine::global();
  engine.check_path("data/hello.txt");
  engine.check_incoming("Hello, world.\n");
  double ready_ms = ms_since(build_start);
  auto automaton_start = std::chrono::steady_clock::now();
  engine.check_payload("x = 1");
  std::printf(
      "engine ready on first use (a path and a short text checked): %.1f ms; the\n"
      "payload automata on the first text with a rule's factor: %.1f ms\n\n",
      ready_ms, ms_since(automaton_start));

  // Ordinary text.
  std::string ordinary = ordinary_text(kMegabyte);
  std::string normal;
  for (bool ascii : {false, true}) {
    std::string text = ordinary_text(kMegabyte, ascii);
    std::string normalized;
    double t_norm = seconds_of([&] { normalized = engine.normalize(text); }, 5);
    Refusal verdict;
    double t_check = seconds_of([&] { verdict = engine.check_payload(normalized); }, 5);
    std::printf("1 MB ordinary text%s: normalize %.2f ms, check_payload %.2f ms (%s): %.0f MB/s\n",
                ascii ? ", ASCII only" : " with non-ASCII words", t_norm * 1e3, t_check * 1e3,
                verdict ? verdict->c_str() : "passes", text.size() / (t_norm + t_check) / 1e6);
    if (!ascii) normal = normalized;
  }
#if VRL_HAVE_PCRE2
  {
    // The per-rule baseline: one PCRE2-JIT pass per payload rule.
    double total = 0;
    for (const Rule& rule : engine.rules(RuleSetId::Payload)) {
      Pcre re(rule.source, /*jit=*/true);
      total += re.time_search(normal);
    }
    std::printf("  PCRE2-JIT baseline, the 62 payload rules one by one: %.2f ms\n", total * 1e3);
  }
#endif
  std::printf("\n");

  const Hostile hostile[] = {
      {"sqli_inline_comment", "sqli_inline_comment", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("s/*/", n); }},
      {"sqli_conditional", "sqli_conditional", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("case when x thenx ", n); }},
      {"sqli_mysql_version", "sqli_mysql_version", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("/*!12345x", n); }},
      {"sqli_hex", "sqli_hex", RuleSetId::Payload,
       [](std::size_t n) { return "char(" + repeat_to("1 , ", n); }},
      {"xss_svg_onload", "xss_svg_onload", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("<svg onload", n); }},
      {"xss_angular_expr", "xss_angular_expr", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("{{}", n); }},
      {"xss_polyglot", "xss_polyglot", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("<", n) + "sxt"; }},
      {"cmdi_brace", "cmdi_brace", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("{a}bas", n); }},
      {"xxe_entity", "xxe_entity", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("<!doctype systemx", n); }},
      {"ssti_mako", "ssti_mako", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("${<%%", n); }},
      {"ssti_erb", "ssti_erb", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("<%=%", n); }},
      {"http_smuggle", "http_smuggle", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("content-length transfer-encoding: chunke", n); }},
      {"hpp_pollution", "hpp_pollution", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("a=" + std::string(150, 'b') + "&-", n); }},
      {"hpp_pollution", "hpp_pollution (random)", RuleSetId::Payload, random_param_text},
      {"sqli_comment_space", "sqli_comment_space", RuleSetId::Payload,
       [](std::size_t n) { return repeat_to("select/*", n); }},
      {"ssrf_private_a", "ssrf_private_a", RuleSetId::Url,
       [](std::size_t n) { return repeat_to("10.1.1.", n); }},
      {"ssrf_decimal_ip", "ssrf_decimal_ip", RuleSetId::Url,
       [](std::size_t n) { return repeat_to("http://1234567", n); }},
      {"ssrf_hex_ip", "ssrf_hex_ip", RuleSetId::Url,
       [](std::size_t n) { return "http://0x" + repeat_to("a", n) + "g"; }},
      {"url_api_key", "url_api_key", RuleSetId::Url,
       [](std::size_t n) { return repeat_to("token=1234567&", n); }},
      {"log_injection", "log_injection", RuleSetId::Header,
       [](std::size_t n) { return repeat_to("\\ninfox", n); }},
      {"", "(random attack tokens)", RuleSetId::Payload, random_attack_tokens, true},
  };

  std::printf("%-24s %-8s %12s %12s %8s   %s\n", "hostile 1 MB text for", "set", "norm+payload",
              "own set", "x4 size", "PCRE2, that rule alone, at 1 MB (growth per doubling)");
  for (const Hostile& h : hostile) {
    constexpr int kRuns = 5;
    std::vector<std::string> big(h.fresh ? kRuns : 1);
    std::vector<std::string> quadruple(h.fresh ? kRuns : 1);
    for (auto& t : quadruple) t = h.make(4 * kMegabyte);
    for (auto& t : big) t = h.make(kMegabyte);
    std::size_t run = 0;
    auto next = [&](const std::vector<std::string>& texts) -> const std::string& {
      return texts[run++ % texts.size()];
    };
    double t_big = seconds_of([&] { engine.check_payload(engine.normalize(next(big))); }, kRuns);
    run = 0;
    double t_quadruple =
        seconds_of([&] { engine.check_payload(engine.normalize(next(quadruple))); }, kRuns);
    std::vector<std::string> own(h.fresh ? kRuns : 1);
    for (auto& t : own) t = engine.normalize(h.make(kMegabyte));
    run = 0;
    double t_own = seconds_of([&] { run_check(engine, h.set, next(own)); }, kRuns);
    const char* set_name[] = {"path", "write", "url", "payload", "header"};
    std::printf("%-24s %-8s %9.2f ms %9.2f ms %8.2f   ", h.label, set_name[static_cast<int>(h.set)],
                t_big * 1e3, t_own * 1e3, t_quadruple / t_big);
#if VRL_HAVE_PCRE2
    std::string_view pattern = pattern_of(engine, h.set, h.rule);
    if (pattern.empty()) {
      std::printf("-\n");
      continue;
    }
    for (bool jit : {true, false}) {
      PcreResult p = pcre_baseline(pattern, h.make, jit);
      if (p.gave_up) {
        std::printf("%s gave up after %zu KB   ", jit ? "jit" : "interp", p.size / 1024);
        continue;
      }
      double at_mb =
          p.seconds * std::pow(static_cast<double>(kMegabyte) / p.size, std::max(1.0, p.exponent));
      std::printf("%s %8.3g s at 1 MB (x%.1f)   ", jit ? "jit" : "interp", at_mb,
                  std::pow(2.0, p.exponent));
    }
    std::printf("\n");
#else
    std::printf("(built without PCRE2)\n");
#endif
  }
  return 0;
}
