// Runs one Vantorel program on a single VM (no actor runtime): lex, parse, compile, the
// class pre-pass, then VM::run_sync. bench/run.sh uses it to time the interpreter alone,
// side by side with `vantorel launch`.
//
// usage: vm_bench [--disassemble] FILE.vrl
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "services/handlers.hpp"
#include "vm/vm.hpp"

using namespace vantorel;

// Reads one source file whole, then lexes, parses and compiles it with no chamber resolution or
// prelude; each stage's failure prints its error and exits with 1. "--disassemble" counts only as
// the first of exactly two arguments: argc and argv are shifted past it, and the chunk's
// disassembly is printed instead of run. Any other argument count exits with 64, and an unreadable
// file with 66. A boot VM runs the class pre-pass and its class data and heap are snapshotted; a
// second VM on the same shared chunk gets the services, that class data and heap, then runs
// synchronously, with stdout flushed before any runtime error is reported.
int main(int argc, char** argv) {
  bool dump = argc == 3 && std::string(argv[1]) == "--disassemble";
  if (dump) {
    --argc;
    ++argv;
  }
  if (argc != 2) {
    std::cerr << "usage: vm_bench [--disassemble] FILE.vrl\n";
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 66;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string source = text.str();

  auto lexed = tokenize(source);
  if (auto* err = std::get_if<LexError>(&lexed)) {
    std::cerr << "lex error: " << err->message << "\n";
    return 1;
  }
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  if (!parsed.ok()) {
    std::cerr << "parse error: " << parsed.error() << "\n";
    return 1;
  }
  auto compiled = Compiler().compile(parsed.value());
  if (!compiled.ok()) {
    std::cerr << "compile error: " << compiled.error() << "\n";
    return 1;
  }
  auto chunk = std::make_shared<const Chunk>(std::move(compiled.value().chunk));
  if (dump) {
    std::cout << disassemble(*chunk);
    return 0;
  }

  VM boot(chunk);
  if (auto r = boot.run_class_prelude(); !r.ok()) {
    std::cerr << "runtime error: " << r.error() << "\n";
    return 1;
  }
  ClassDataSnapshot snapshot = boot.snapshot_class_data();
  VM vm(chunk);
  vm.install_services(&service_table());
  vm.install_class_data(snapshot.classes, snapshot.field_names);
  vm.install_heap(std::move(snapshot.heap));
  auto result = vm.run_sync();
  std::fflush(stdout);
  if (!result.ok()) {
    std::cerr << "runtime error: " << result.error() << "\n";
    return 1;
  }
  return 0;
}
