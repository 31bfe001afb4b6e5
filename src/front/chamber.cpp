// Chamber resolution and merging.
//
// Each module's nested imports are resolved before the module itself is merged, so the
// merged code is a depth-first post-order of the import tree: every module's code follows
// the code of the modules it imports. Modules are keyed by canonical path, so a module
// reached twice (a diamond, a repeated import, two spellings of one file) is merged once,
// and one found again while it is still being resolved is a circular import.
//
// The import chain is walked with an explicit stack rather than native recursion: its
// length is bounded only by the number of module files, which the program's author (or a
// generator) controls.
//
// Covered by tests/unit/chamber_test.cpp (module trees built in a temporary directory:
// lookup, merge shifting, tables, every error) and tests/programs/chambers/.
#include "front/chamber.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <variant>

#include "front/analyzer.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "support/file_io.hpp"
#include "support/utf8.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// The largest module file read. Far above any real module, it exists so that an import
// of an endless device file (/dev/zero) or a huge file ends with an error instead of
// exhausting memory.
constexpr std::size_t kMaxChamberBytes = std::size_t{64} << 20;

std::string filesystem_error_text(const std::error_code& error) {
  return error.message() + " (os error " + std::to_string(error.value()) + ")";
}

// Reads a whole module as UTF-8 text; on failure, the reason as the system words it.
Result<std::string> read_module_text(const fs::path& path) {
  Result<std::string> text = read_file_utf8(path.string(), kMaxChamberBytes);
  if (!text && text.error() == kFileTooLargeText) {
    return make_error("module is larger than " + std::to_string(kMaxChamberBytes) + " bytes");
  }
  return text;
}

// The path with the extension of its file name set to "plt": an existing extension is
// replaced, a missing one added; a leading dot does not start an extension. A path that
// ends in a slash (or in "." or "..") names a directory and has no file name to extend: it
// is its own only candidate. (Otherwise an empty import name, joined to the base directory
// as "base/", would find "base.plt" beside the base directory.)
fs::path with_plt_extension(const fs::path& path) {
  const std::string& text = path.native();
  std::size_t slash = text.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string_view file = std::string_view(text).substr(start);
  if (file.empty() || file == "." || file == "..") return path;
  std::size_t dot = file.rfind('.');
  std::size_t stem_end = (dot == std::string_view::npos || dot == 0) ? text.size() : start + dot;
  return fs::path(text.substr(0, stem_end) + ".plt");
}

std::string trim_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

// ---- free functions ----

std::vector<std::string> extract_imports(const Program& program) {
  std::vector<std::string> imports;
  for (const Statement& statement : program.statements) {
    if (const auto* chamber = std::get_if<ast::Chamber>(&statement.node)) {
      imports.push_back(chamber->path);
    }
  }
  return imports;
}

std::vector<std::string> collect_chamber_imports_from_source(std::string_view source) {
  std::vector<std::string> imports;
  Lexer lexer(source);
  Token token;
  bool after_chamber = false;
  for (;;) {
    Lexer::Item item = lexer.next(token);
    if (item == Lexer::Item::End) break;
    if (item == Lexer::Item::Error) continue;
    if (after_chamber) {
      after_chamber = false;
      if (token.kind == TokenKind::StringLiteral) {
        imports.push_back(trim_quotes(token.text));
      } else if (token.kind == TokenKind::Identifier) {
        imports.push_back(std::move(token.text));
      }
      continue;  // whatever it was, the item after `chamber` is consumed
    }
    after_chamber = token.kind == TokenKind::Chamber;
  }
  return imports;
}

Result<CompiledModule> compile_module(std::string_view source, SourceFileRef file,
                                      std::string* error_at) {
  auto place = [&](std::size_t offset) {
    if (file && error_at) *error_at = describe_position(*file, offset);
  };
  auto lexed = tokenize(source);
  if (const auto* error = std::get_if<LexError>(&lexed)) {
    place(error->start);
    return make_error("Lex error: unrecognized token " +
                      error_slice_text(source, error->start, error->end));
  }
  Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
  auto parsed = parser.parse();
  if (!parsed) {
    place(parser.error_offset());
    return make_error("Parse error: " + parsed.error());
  }
  const Program& program = parsed.value();
  // The module's own permits are the only grants that count for it.
  SemanticAnalyzer analyzer;
  if (auto analyzed = analyzer.analyze(program); !analyzed) {
    place(analyzer.error_offset());
    return make_error("Analyze error: " + analyzed.error());
  }
  std::uint32_t error_offset = 0;
  auto compiled = Compiler().with_source(file).compile(program, &error_offset);
  if (!compiled) {
    place(error_offset);
    return make_error("Compile error: " + compiled.error());
  }
  return std::move(compiled).value();
}

namespace {

// How a module's file is named in positions: relative to the current directory when it
// lies below it (as the user would type it), otherwise its canonical path.
std::string shown_path(const fs::path& canonical) {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (!error) {
    fs::path relative = canonical.lexically_relative(cwd);
    if (!relative.empty() && *relative.begin() != "..") return relative.native();
  }
  return canonical.native();
}

}  // namespace

std::string module_name(const fs::path& canonical_path) {
  std::string stem = canonical_path.stem().native();
  if (stem.empty() || !utf8_valid(stem)) return "unnamed";
  return stem;
}

// ---- the resolver ----

struct ChamberResolver::PendingModule {
  fs::path path;  // canonical
  std::string source;
  std::vector<std::string> imports;
  std::size_t next_import = 0;
  fs::path saved_base_dir;  // restored once the nested imports are resolved
};

ChamberResolver::ChamberResolver(fs::path base_dir) : base_dir_(std::move(base_dir)) {}

Result<MergedChamber> ChamberResolver::resolve_all(const std::vector<std::string>& imports) {
  MergedChamber merged;
  for (const std::string& name : imports) {
    if (auto r = resolve_one(name, merged); !r) return std::move(r).take_error();
  }
  return merged;
}

Result<fs::path> ChamberResolver::locate(const std::string& name) const {
  fs::path relative = name;
  if (name.find_first_of("/\\") == std::string::npos) {
    std::string dotted = name;
    std::replace(dotted.begin(), dotted.end(), '.', '/');
    relative = dotted;
  }
  fs::path path = relative.is_absolute() ? relative : base_dir_ / relative;
  // A NUL byte would cut the name short at the system call and find another file than
  // the one named: no file has such a name, so the module is not found.
  const bool nameable = !path_has_nul(name);
  for (const fs::path& candidate : {with_plt_extension(path), path}) {
    std::error_code error;
    if (!nameable || !fs::exists(candidate, error)) continue;
    fs::path canonical = fs::canonical(candidate, error);
    if (error) {
      return make_error("chamber: cannot canonicalize '" + candidate.native() +
                        "': " + filesystem_error_text(error));
    }
    return canonical;
  }
  return make_error("chamber: module '" + name + "' not found (searched in '" + base_dir_.native() +
                    "')");
}

Result<void> ChamberResolver::enter(const std::string& name, std::vector<PendingModule>& pending) {
  auto located = locate(name);
  if (!located) return std::move(located).take_error();
  fs::path path = std::move(located).value();
  if (visited_.count(path.native()) != 0) return {};
  if (loading_set_.count(path.native()) != 0) {
    std::string chain;
    for (const fs::path& link : loading_) {
      if (!chain.empty()) chain += " \u2192 ";
      chain += link.native();
    }
    return make_error("Circular chamber import detected: '" + path.native() +
                      "' is already being loaded.\n  Chain: " + chain);
  }
  auto text = read_module_text(path);
  if (!text) {
    return make_error("chamber: cannot read '" + path.native() + "': " + text.error());
  }
  loading_.push_back(path);
  loading_set_.insert(path.native());
  PendingModule module;
  module.imports = collect_chamber_imports_from_source(text.value());
  module.source = std::move(text).value();
  module.saved_base_dir = base_dir_;
  if (fs::path parent = path.parent_path(); !parent.empty()) base_dir_ = parent;
  module.path = std::move(path);
  pending.push_back(std::move(module));
  return {};
}

Result<void> ChamberResolver::resolve_one(const std::string& name, MergedChamber& merged) {
  std::vector<PendingModule> pending;
  auto result = [&]() -> Result<void> {
    if (auto r = enter(name, pending); !r) return r;
    while (!pending.empty()) {
      PendingModule& module = pending.back();
      if (module.next_import < module.imports.size()) {
        // `enter` may grow `pending`, so the name is copied out of the module first.
        std::string import = module.imports[module.next_import++];
        if (auto r = enter(import, pending); !r) return r;
        continue;
      }
      base_dir_ = module.saved_base_dir;
      auto file =
          std::make_shared<const SourceFile>(SourceFile{shown_path(module.path), module.source});
      auto compiled = compile_module(module.source, file, &error_location_);
      if (!compiled) {
        return make_error("chamber '" + module.path.native() + "': " + compiled.error());
      }
      if (auto r = merge(module, std::move(compiled).value(), merged); !r) return r;
      loading_set_.erase(module.path.native());
      loading_.pop_back();
      visited_.insert(module.path.native());
      pending.pop_back();
    }
    return {};
  }();
  if (!result && !pending.empty()) {
    // Leave the resolver as it was before this import, not mid-way down the chain.
    base_dir_ = pending.front().saved_base_dir;
    for (const PendingModule& module : pending) loading_set_.erase(module.path.native());
    loading_.resize(loading_.size() - pending.size());
  }
  return result;
}

Result<void> ChamberResolver::merge(const PendingModule& module, CompiledModule compiled,
                                    MergedChamber& merged) {
  const std::size_t constant_base = merged.chunk.constants.size();
  const std::size_t code_base = merged.chunk.code.size();
  // Moves the code and constants, shifting operands, method tables and exactly the
  // constants the module's compiler recorded as function addresses.
  if (!append_chunk(merged.chunk, std::move(compiled.chunk), compiled.function_address_constants)) {
    return make_error("chamber '" + module.path.native() +
                      "': the merged modules exceed the largest program (" +
                      std::to_string(kMaxChunkEntries) + " instructions or constants)");
  }
  for (std::uint32_t index : compiled.function_address_constants) {
    merged.function_address_constants.push_back(static_cast<std::uint32_t>(index + constant_base));
  }

  const std::string name = module_name(module.path);
  std::vector<std::string> exported;
  for (const auto& [function, address] : compiled.function_addresses) {
    const std::string qualified = name + "." + function;
    // A later module's function takes over a name an earlier module defined.
    merged.function_addresses[function] = address + code_base;
    merged.function_addresses[qualified] = address + code_base;
    if (auto arity = compiled.function_arities.find(function);
        arity != compiled.function_arities.end()) {
      merged.function_arities[function] = arity->second;
      merged.function_arities[qualified] = arity->second;
    }
    exported.push_back(function);
  }
  // Hash-map order is no order at all; sorted, the list reads the same on every run.
  std::sort(exported.begin(), exported.end());
  merged.exports[name] = std::move(exported);
  return {};
}

}  // namespace vantorel
