// The formatter command. A file is read, parsed (it must parse without error), printed,
// and the printed text parsed again: the two trees must be the same, ignoring positions,
// the comments the same in the same order, and printing the result again must give it
// back unchanged. Only then is the file replaced, through a temporary file beside it, so
// a failure never leaves half a program behind. Tests: tests/fmt/check_fmt.py.
#include "driver/fmt.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "front/ast.hpp"
#include "front/parser.hpp"
#include "front/printer.hpp"
#include "support/file_io.hpp"
#include "support/source_map.hpp"

namespace vantorel {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;

std::string at(std::string_view source, std::uint32_t offset, const std::string& message) {
  LineColumn where = line_column(source, offset);
  return std::to_string(where.line) + ":" + std::to_string(where.column) + ": " + message;
}

std::vector<std::string_view> comment_texts(const TolerantParse& parsed, std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(parsed.comments.size());
  for (SourceSpan c : parsed.comments) out.push_back(text.substr(c.start, c.end - c.start));
  return out;
}

// Writes beside the file and renames over it, keeping the file's permissions.
Result<void> replace_file(const std::string& path, const std::string& text) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target(path);
  fs::path temporary = target;
  temporary += ".vantorel-fmt";
  if (auto written = write_file(temporary.string(), text); !written) return written;
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) ::chmod(temporary.c_str(), info.st_mode & 07777);
  fs::rename(temporary, target, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return make_error("cannot replace the file");
  }
  return {};
}

}  // namespace

Result<std::string> format_source(std::string_view source) {
  TolerantParse parsed = parse_tolerant(source);
  if (!parsed.lex_errors.empty()) {
    const SyntaxError& e = parsed.lex_errors.front();
    return make_error(at(source, e.span.start, e.message));
  }
  if (!parsed.errors.empty()) {
    const SyntaxError& e = parsed.errors.front();
    return make_error(at(source, e.span.start, e.message));
  }
  std::string printed = print_program(parsed, source);

  TolerantParse again = parse_tolerant(printed);
  bool same = again.lex_errors.empty() && again.errors.empty() &&
              ast::debug_dump(again.program) == ast::debug_dump(parsed.program) &&
              comment_texts(again, printed) == comment_texts(parsed, source) &&
              print_program(again, printed) == printed;
  if (!same) {
    return make_error("the formatted text would not mean the same program; left as it is");
  }
  return printed;
}

int run_fmt(const std::vector<std::string>& arguments) {
  bool check = false;
  std::vector<std::string> files;
  for (const std::string& argument : arguments) {
    if (argument == "--check") {
      check = true;
    } else {
      files.push_back(argument);
    }
  }
  if (files.empty()) {
    std::fputs("[X] fmt: no files given. Usage: vantorel fmt [--check] <file.vrl>...\n", stderr);
    return kExitUsage;
  }
  int status = kExitOk;
  for (const std::string& path : files) {
    auto read = read_file_utf8(path);
    if (!read) {
      std::fprintf(stderr, "[X] Unable to read '%s': %s\n", path.c_str(), read.error().c_str());
      status = kExitNoInput;
      continue;
    }
    Result<std::string> formatted = format_source(read.value());
    if (!formatted) {
      std::fprintf(stderr, "[X] %s:%s\n", path.c_str(), formatted.error().c_str());
      if (status == kExitOk) status = kExitFailure;
      continue;
    }
    if (formatted.value() == read.value()) continue;
    if (check) {
      std::printf("%s\n", path.c_str());
      if (status == kExitOk) status = kExitFailure;
      continue;
    }
    if (auto replaced = replace_file(path, formatted.value()); !replaced) {
      std::fprintf(stderr, "[X] Unable to write '%s': %s\n", path.c_str(),
                   replaced.error().c_str());
      if (status == kExitOk) status = kExitFailure;
    }
  }
  return status;
}

}  // namespace vantorel
