// The PCRE2 oracle the protection engine's verdicts are held to (unit tests and the fuzz
// harness): a rule compiled by PCRE2 with UTF, UCP and DOLLAR_ENDONLY, its \w \d \s \b
// written out as the engine defines them. PCRE2 backtracks where the engine's automata do
// not, so a match may be given a step limit; past it the oracle has no verdict.
// Include only where PCRE2 is there (VRL_HAVE_PCRE2).
#pragma once

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel::oracle {

// The pattern with the engine's class definitions spelled out for PCRE2.
inline std::string defined_pattern(std::string_view p) {
  const std::string word = R"(\p{L}\p{M}\p{Nd}\p{Pc}\x{200C}\x{200D})";
  const std::string space =
      R"(\x{9}-\x{D}\x{20}\x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F})"
      R"(\x{205F}\x{3000})";
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      char n = p[++i];
      switch (n) {
        case 'w': out += in_class ? word : "[" + word + "]"; break;
        case 'd': out += R"(\p{Nd})"; break;
        case 's': out += in_class ? space : "[" + space + "]"; break;
        case 'b':
          out += "(?:(?<=[" + word + "])(?![" + word + "])|(?<![" + word + "])(?=[" + word + "]))";
          break;
        default: out += c; out += n;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
      if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// One compiled pattern (already through defined_pattern).
class Pcre {
 public:
  // `match_limit` 0 leaves PCRE2's own limit.
  explicit Pcre(const std::string& pattern, std::uint32_t match_limit = 0) {
    pcre2_compile_context* ctx = pcre2_compile_context_create(nullptr);
    pcre2_set_newline(ctx, PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    re_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, ctx);
    pcre2_compile_context_free(ctx);
    if (re_ == nullptr) {
      PCRE2_UCHAR buf[256];
      pcre2_get_error_message(code, buf, sizeof buf);
      error_ = reinterpret_cast<char*>(buf);
      return;
    }
    pcre2_jit_compile(re_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(re_, nullptr);
    if (match_limit != 0) {
      match_ = pcre2_match_context_create(nullptr);
      pcre2_set_match_limit(match_, match_limit);
    }
  }
  ~Pcre() {
    pcre2_match_context_free(match_);
    pcre2_match_data_free(data_);
    pcre2_code_free(re_);
  }
  Pcre(const Pcre&) = delete;
  Pcre& operator=(const Pcre&) = delete;

  // Empty when the pattern compiled.
  const std::string& error() const { return error_; }

  // The verdict, or nothing when PCRE2 gave up (the step limit, say).
  std::optional<bool> matches(std::string_view text) const {
    int rc = pcre2_match(re_, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data_,
                         match_);
    if (rc >= 0) return true;
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    return std::nullopt;
  }

 private:
  pcre2_code* re_ = nullptr;
  pcre2_match_data* data_ = nullptr;
  pcre2_match_context* match_ = nullptr;
  std::string error_;
};

}  // namespace vantorel::oracle
