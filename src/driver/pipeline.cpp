// The launch pipeline: lex, parse, resolve chambers, analyze permits, compile, run.
// Each stage hands its product on by value; the first failure ends the run.
#include "driver/pipeline.hpp"

#include <filesystem>
#include <system_error>
#include <variant>

#include "front/analyzer.hpp"
#include "front/chamber.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/scheduler.hpp"
#include "services/handlers.hpp"

namespace vantorel {

// Each kind gets its own prefix, and only Lex shows the byte span: start 4 and end 7 give "[X] Lex
// error at byte 4..7: ...". The return after the switch is reached only for a kind value outside
// the enum.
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

// The `compile` command's wording: Compile becomes "Compilation failed" and Runtime shows the bare
// message; every other kind reads as `launch` reports it.
std::string RunError::compile_line() const {
  switch (kind) {
    case Kind::Compile: return "[X] Compilation failed: " + message;
    case Kind::Runtime: return "[X] " + message;
    default: return launch_line();
  }
}

namespace {
// Leaves program_failed false, so the driver can tell a pipeline error apart from a main actor
// that failed.
RunOutcome fail(RunError error) {
  RunOutcome out;
  out.ok = false;
  out.error = std::move(error);
  return out;
}
}  // namespace

// Each stage returns at its first failure, so later stages never see a broken product.
std::variant<CompiledProgram, RunError> compile_source(std::string_view source,
                                                       std::string_view path,
                                                       std::filesystem::path base_dir) {
  auto file =
      std::make_shared<const SourceFile>(SourceFile{std::string(path), std::string(source)});
  // Turns a byte offset in this source into the "path:line:column" text that backtraces show.
  auto at = [&](RunError error, std::size_t offset) {
    error.where = describe_position(*file, offset);
    return error;
  };
  auto lexed = tokenize(source);
  if (auto* err = std::get_if<LexError>(&lexed)) {
    return at(RunError::Lex(err->message, err->start, err->end), err->start);
  }
  auto tokens = std::get<std::vector<Token>>(std::move(lexed));
  Parser parser(std::move(tokens));
  auto parsed = parser.parse();
  if (!parsed) return at(RunError::Parse(parsed.error()), parser.error_offset());
  Program program = std::move(parsed).value();
  ChamberResolver resolver(std::move(base_dir));
  auto merged = resolver.resolve_all(extract_imports(program));
  // A chamber failure takes the resolver's own location, not an offset into this source.
  if (!merged) {
    RunError error = RunError::Compile(merged.error());
    error.where = resolver.error_location();
    return error;
  }
  // Only the main program: every module was analyzed when it was compiled.
  SemanticAnalyzer analyzer;
  if (auto analyzed = analyzer.analyze(program); !analyzed) {
    return at(RunError::Analyze(analyzed.error()), analyzer.error_offset());
  }
  // The compiler writes the failing offset here; it stays 0 if the compiler does not set one.
  std::uint32_t error_offset = 0;
  auto compiled = Compiler()
                      .with_source(file)
                      .with_prelude(std::move(merged).value())
                      .compile(program, &error_offset);
  if (!compiled) return at(RunError::Compile(compiled.error()), error_offset);
  return std::move(compiled).value();
}

RunOutcome run_source(std::string_view source, std::string_view path) {
  // Top-level imports are found in the current directory, not beside the source file.
  std::error_code no_cwd;
  // The error_code overload does not throw, so an unreadable working directory falls back to "."
  // instead of ending the run.
  std::filesystem::path base_dir = std::filesystem::current_path(no_cwd);
  if (no_cwd || base_dir.empty()) base_dir = ".";
  auto compiled = compile_source(source, path, std::move(base_dir));
  if (auto* err = std::get_if<RunError>(&compiled)) return fail(std::move(*err));
  CompiledProgram& out = std::get<CompiledProgram>(compiled);
  Scheduler scheduler(std::make_shared<const Chunk>(std::move(out.chunk)),
                      std::move(out.function_addresses), std::move(out.function_arities),
                      &service_table());
  // Only a failure of the scheduler itself is an error here; a failed main actor is reported
  // below.
  if (auto ran = scheduler.run_to_completion(); !ran) return fail(RunError::Runtime(ran.error()));
  RunOutcome done;
  // ok stays true: the runtime has already printed why, and the driver only turns this flag into
  // the exit status.
  done.program_failed = scheduler.main_actor_failed();
  return done;
}

}  // namespace vantorel
