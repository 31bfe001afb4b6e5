// The launch pipeline: lex, parse, resolve chambers, analyze permits, compile, run.
// Each stage hands its product on by value; the first failure ends the run.
#include "lib.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include "analyzer.hpp"
#include "chamber.hpp"
#include "compiler.hpp"
#include "lexer.hpp"
#include "parser.hpp"
#include "scheduler.hpp"

namespace vantorel {

std::string RunError::launch_line() const {
  switch (kind) {
    case Kind::Lex:
      return "[X] Lex error at byte " + std::to_string(span_start) + ".." +
             std::to_string(span_end) + ": " + message;
    case Kind::Parse: return "[X] Parser failure: " + message;
    case Kind::Analyze: return "[X] Security analysis failed: " + message;
    case Kind::Compile: return "[X] Code gen failed: " + message;
    case Kind::Runtime: return "[X] Runtime error: " + message;
  }
  return "[X] " + message;
}

std::string RunError::compile_line() const {
  switch (kind) {
    case Kind::Compile: return "[X] Compilation failed: " + message;
    case Kind::Runtime: return "[X] " + message;
    default: return launch_line();
  }
}

namespace {
RunOutcome fail(RunError error) {
  RunOutcome out;
  out.ok = false;
  out.error = std::move(error);
  return out;
}
}  // namespace

RunOutcome run_source(std::string_view source) {
  auto lexed = tokenize(source);
  if (auto* err = std::get_if<LexError>(&lexed)) {
    return fail(RunError::Lex(err->message, err->start, err->end));
  }
  auto tokens = std::get<std::vector<Token>>(std::move(lexed));
  Parser parser(std::move(tokens));
  auto parsed = parser.parse();
  if (!parsed) return fail(RunError::Parse(parsed.error()));
  Program program = std::move(parsed).value();
  // Top-level imports are found in the current directory, not beside the source file.
  std::error_code no_cwd;
  std::filesystem::path base_dir = std::filesystem::current_path(no_cwd);
  if (no_cwd || base_dir.empty()) base_dir = ".";
  auto merged = ChamberResolver(std::move(base_dir)).resolve_all(extract_imports(program));
  if (!merged) return fail(RunError::Compile(merged.error()));
  // Only the main program: every module was analyzed when it was compiled.
  SemanticAnalyzer analyzer;
  if (auto analyzed = analyzer.analyze(program); !analyzed) {
    return fail(RunError::Analyze(analyzed.error()));
  }
  auto compiled = Compiler().with_prelude(std::move(merged).value()).compile(program);
  if (!compiled) return fail(RunError::Compile(compiled.error()));
  CompiledProgram& out = compiled.value();
  Scheduler scheduler(std::make_shared<const Chunk>(std::move(out.chunk)),
                      std::move(out.function_addresses), std::move(out.function_arities));
  if (auto ran = scheduler.run_to_completion(); !ran) return fail(RunError::Runtime(ran.error()));
  RunOutcome done;
  done.program_failed = scheduler.main_actor_failed();
  return done;
}

}  // namespace vantorel
