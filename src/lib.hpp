// The `launch` pipeline: source text in, a finished run or the first stage's error out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel {

struct RunError {
  enum class Kind { Lex, Parse, Analyze, Compile, Runtime };
  Kind kind;
  std::string message;
  std::size_t span_start = 0;  // Lex only
  std::size_t span_end = 0;    // Lex only

  static RunError Lex(std::string m, std::size_t s, std::size_t e) {
    return RunError{Kind::Lex, std::move(m), s, e};
  }
  static RunError Parse(std::string m) { return RunError{Kind::Parse, std::move(m)}; }
  static RunError Analyze(std::string m) { return RunError{Kind::Analyze, std::move(m)}; }
  static RunError Compile(std::string m) { return RunError{Kind::Compile, std::move(m)}; }
  static RunError Runtime(std::string m) { return RunError{Kind::Runtime, std::move(m)}; }

  // The "[X] ..." line (without line feed) as `launch` or `compile` reports it.
  std::string launch_line() const;
  std::string compile_line() const;
};

// Outcome of the pipeline. `program_failed` is set, with no error, when everything ran
// but the main actor did not run to its end: the runtime has already said why, and the
// driver only turns it into the exit status.
struct RunOutcome {
  bool ok = true;
  RunError error{RunError::Kind::Runtime, {}};
  bool program_failed = false;
};

RunOutcome run_source(std::string_view source);

}  // namespace vantorel
