// The `vantorel` command line: dispatches `launch`, `compile`, `repl`, `fmt`, `lsp` and
// `help`, reads the source file, prints progress and failure lines and sets the exit status.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "driver/fmt.hpp"
#include "driver/lsp_server.hpp"
#include "driver/native_compile.hpp"
#include "driver/permits.hpp"
#include "driver/pipeline.hpp"
#include "driver/repl.hpp"
#include "protect/address.hpp"
#include "protect/policy.hpp"
#include "support/file_io.hpp"
#include "support/source_map.hpp"
#include "support/text.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

// Writes a whole line: messages may quote program text holding NUL bytes, which a
// "%s" would cut short.
void write_line(std::FILE* stream, const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stream);
}

void print_usage() {
  std::fputs(
      "Vantorel Language Toolchain v1.0\n"
      "\n"
      "Usage:\n"
      "  Vantorel launch  <file.vrl>            Interpret and run\n"
      "  Vantorel compile <file.vrl> [output]    Compile to native binary\n",
      stderr);
}

// `vantorel help`: every command with a line each (the usage text above stays as it is).
void print_help() {
  std::fputs(
      "Vantorel Language Toolchain v1.0\n"
      "\n"
      "Commands:\n"
      "  vantorel launch  [--policy FILE] <file.vrl>            Interpret and run\n"
      "  vantorel compile [--policy FILE] <file.vrl> [output]   Compile to native binary\n"
      "  vantorel repl                                          Interactive session\n"
      "  vantorel fmt     [--check] <file.vrl>...               Format source files\n"
      "  vantorel lsp                                           Language server (stdio)\n"
      "  vantorel permits <file.vrl> --nats                     NATS permissions it needs\n"
      "  vantorel help                                          This list of commands\n",
      stdout);
}

// The run's protection policy: the file `--policy` names, else the one VANTOREL_POLICY
// names. It is announced on standard error, so that no one runs relaxed without seeing
// it. False after a policy error has been printed.
bool load_run_policy(const std::optional<std::string>& flag,
                     std::optional<vantorel::Policy>& policy) {
  std::optional<vantorel::PolicySource> given;
  if (flag) given = vantorel::PolicySource{*flag, std::nullopt};
  auto loaded = vantorel::policy_for_run(given);
  if (!loaded) {
    write_line(stderr, loaded.error());
    return false;
  }
  policy = std::move(loaded.value());
  if (policy) write_line(stderr, policy->announcement());
  return true;
}

// The address ranges the HTTP client may reach although they are restricted:
// VANTOREL_NET_ALLOW's and the policy's. False after a malformed list has been printed.
bool install_run_net_allow(const std::optional<vantorel::Policy>& policy) {
  auto allowed = vantorel::net_allow_for_run(policy ? policy->net_allow
                                                    : std::vector<vantorel::AddressRange>{});
  if (!allowed) {
    write_line(stderr, allowed.error());
    return false;
  }
  vantorel::install_net_allow(std::move(allowed.value()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "lsp")
    return vantorel::run_language_server({.format = &vantorel::format_source});
  // The commands that take no file.
  if (args.size() >= 2 && args[1] == "repl") return vantorel::run_repl();
  if (args.size() >= 2 && args[1] == "help") {
    print_help();
    return kExitOk;
  }
  if (args.size() < 3) {
    print_usage();
    return kExitUsage;
  }
  const std::string& command = args[1];
  if (command == "fmt") return vantorel::run_fmt({args.begin() + 2, args.end()});
  // `--policy FILE` comes right after the command, before the source file.
  std::optional<std::string> policy_flag;
  std::size_t file_arg = 2;
  if ((command == "launch" || command == "compile") && args[2] == "--policy") {
    if (args.size() < 5) {
      print_usage();
      return kExitUsage;
    }
    policy_flag = args[3];
    file_arg = 4;
  }
  const std::string& path = args[file_arg];
  std::optional<vantorel::Policy> policy;

  if (command == "launch") {
    if (!load_run_policy(policy_flag, policy)) return kExitFailure;
    if (!install_run_net_allow(policy)) return kExitFailure;
    if (policy) vantorel::install_policy(std::move(*policy));
    auto read = vantorel::read_file_utf8(path);
    if (!read) {
      std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), read.error().c_str());
      return kExitNoInput;
    }
    const std::string& source = read.value();
    std::printf("[v] Source Loaded (%zu bytes)\n", source.size());
    std::fflush(stdout);
    vantorel::RunOutcome outcome = vantorel::run_source(source, path);
    std::fflush(stdout);
    vantorel::finish_policy_reports();
    if (!outcome.ok) {
      write_line(stderr, outcome.error.launch_line());
      if (vantorel::backtrace_enabled() && !outcome.error.where.empty()) {
        write_line(stderr, "  at " + outcome.error.where);
      }
      return kExitFailure;
    }
    return outcome.program_failed ? kExitFailure : kExitOk;
  }

  if (command == "compile") {
    if (!load_run_policy(policy_flag, policy)) return kExitFailure;
    std::optional<std::string> output;
    if (args.size() > file_arg + 1) output = args[file_arg + 1];
    vantorel::NativeBuildOptions options = vantorel::NativeBuildOptions::defaults();
    if (policy) options.policy = vantorel::PolicySource{policy->file, policy->text};
    auto built = vantorel::compile_to_binary(path, output, options);
    if (auto* err = std::get_if<vantorel::RunError>(&built)) {
      write_line(stderr, err->compile_line());
      if (vantorel::backtrace_enabled() && !err->where.empty()) {
        write_line(stderr, "  at " + err->where);
      }
      return kExitFailure;
    }
    write_line(stdout, "[v] Compilation successful: " +
                           vantorel::string_debug_text(std::get<std::string>(built)));
    return kExitOk;
  }

  // `permits FILE --nats`: the server permissions the program's permits imply.
  if (command == "permits" && args.size() == 4 && args[3] == "--nats") {
    auto read = vantorel::read_file_utf8(path);
    if (!read) {
      std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), read.error().c_str());
      return kExitNoInput;
    }
    auto block = vantorel::nats_permissions(read.value(), path);
    if (!block) {
      write_line(stderr, block.error());
      return kExitFailure;
    }
    std::fputs(block.value().c_str(), stdout);
    return kExitOk;
  }

  std::fprintf(stderr, "[X] Unknown command '%s'. Use 'launch' or 'compile'.\n", command.c_str());
  return kExitUsage;
}
