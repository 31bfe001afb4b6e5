// The `launch` pipeline: source text in, a finished run or the first stage's error out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "front/compiler.hpp"

namespace vantorel {

struct RunError {
  enum class Kind { Lex, Parse, Analyze, Compile, Runtime };
  Kind kind;
  std::string message;
  std::size_t span_start = 0;  // Lex only
  std::size_t span_end = 0;    // Lex only
  // "path:line:column" of the failure when it has one in a source file; shown under the
  // error line with VANTOREL_BACKTRACE=1 only.
  std::string where;

  static RunError Lex(std::string m, std::size_t s, std::size_t e) {
    return RunError{Kind::Lex, std::move(m), s, e, {}};
  }
  static RunError Parse(std::string m) { return RunError{Kind::Parse, std::move(m), 0, 0, {}}; }
  static RunError Analyze(std::string m) { return RunError{Kind::Analyze, std::move(m), 0, 0, {}}; }
  static RunError Compile(std::string m) { return RunError{Kind::Compile, std::move(m), 0, 0, {}}; }
  static RunError Runtime(std::string m) { return RunError{Kind::Runtime, std::move(m), 0, 0, {}}; }

  // The "[X] ..." line (without line feed) as `launch` or `compile` reports it.
  std::string launch_line() const;
  std::string compile_line() const;
};

// Outcome of the pipeline. `program_failed` is set, with no error, when everything ran
// but the main actor did not run to its end: the runtime has already said why, and the
// driver only turns it into the exit status.
struct RunOutcome {
  bool ok = true;
  RunError error{RunError::Kind::Runtime, {}, 0, 0, {}};
  bool program_failed = false;
};

// `path` names the source in positions and in the line table ("path:9:14").
RunOutcome run_source(std::string_view source, std::string_view path = "<source>");

// The pipeline up to the compiled program (lex, parse, chambers resolved against
// `base_dir`, permits, code generation), shared by `launch` and `compile`. `path` names
// the source in positions.
std::variant<CompiledProgram, RunError> compile_source(std::string_view source,
                                                       std::string_view path,
                                                       std::filesystem::path base_dir);

}  // namespace vantorel
