// libFuzzer harness for the tools' view of a text: the tolerant parse and the formatter.
// On any bytes the tolerant parse must end, with errors inside the text and at most
// kMaxTolerantErrors of them; it must agree with the strict parse (the same tree when
// that succeeds, the same first message when it fails); and a text that parses must
// format to a text that parses to the same tree (format_source checks that itself and
// reports a failure, which is a finding here).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/fmt.hpp"
#include "front/ast.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantorel;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  TolerantParse tolerant = parse_tolerant(source);
  require(tolerant.errors.size() <= kMaxTolerantErrors);
  require(tolerant.lex_errors.size() <= kMaxTolerantErrors);
  for (const auto* list : {&tolerant.errors, &tolerant.lex_errors}) {
    for (const SyntaxError& e : *list) require(e.span.start <= e.span.end && e.span.end <= size);
  }
  for (SourceSpan c : tolerant.comments) require(c.start < c.end && c.end <= size);

  auto lexed = tokenize(source);
  if (!std::holds_alternative<std::vector<Token>>(lexed)) {
    require(!tolerant.lex_errors.empty());
    return 0;
  }
  require(tolerant.lex_errors.empty());
  Result<Program> strict = Parser(std::get<std::vector<Token>>(std::move(lexed))).parse();
  if (!strict) {
    require(!tolerant.errors.empty() && tolerant.errors.front().message == strict.error());
    return 0;
  }
  require(tolerant.errors.empty());
  require(ast::debug_dump(tolerant.program) == ast::debug_dump(strict.value()));
  require(format_source(source).ok());
  return 0;
}
