// Where code came from: the source files of a run, the line table the compiler writes
// beside a chunk's code, and the "file:line:column" texts that VANTOREL_BACKTRACE=1 adds
// under error lines. Nothing here is read unless an error is being reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

// A source text and the name it is shown by (the path as given on the command line, or a
// module's path relative to the current directory).
struct SourceFile {
  std::string path;
  std::string text;
};
using SourceFileRef = std::shared_ptr<const SourceFile>;

// Byte range of a token or syntax-tree node in its source text, end exclusive. Offsets
// past 4 GiB are clamped (such a source could not be shown line by line anyway).
struct SourceSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

inline std::uint32_t clamp_offset(std::size_t offset) {
  return offset > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(offset);
}

// 1-based line and column of a byte offset; the column counts characters (UTF-8 code
// points), so it matches what an editor shows for a line with non-ASCII text.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// "path:line:column".
std::string describe_position(const SourceFile& file, std::size_t offset);

// One function body's origin: the file it was compiled from and the name shown for it in
// a call stack ("area", "Point.norm2", "<closure>", "<main>").
struct SourceScope {
  SourceFileRef file;
  std::string function;
};

// Where one instruction came from: an offset into its scope's file.
struct SourcePos {
  std::uint32_t offset = 0;
  std::uint32_t scope = kNoScope;

  static constexpr std::uint32_t kNoScope = UINT32_MAX;
};

// The line table of a chunk: one position per instruction, kept beside the code (the
// instructions themselves carry nothing). Code made without one (a chunk read from a
// blob, hand-built test code) simply has fewer positions than instructions.
struct LineTable {
  std::vector<SourcePos> positions;
  std::vector<SourceScope> scopes;

  // The scope and file of instruction `address`, or null when it has none.
  const SourceScope* scope_at(std::size_t address) const;
  std::uint32_t offset_at(std::size_t address) const { return positions[address].offset; }

  // Appends `src`'s table for code appended behind `code_size` instructions of this one.
  void append(LineTable&& src, std::size_t code_size, std::size_t src_code_size);
};

// True when VANTOREL_BACKTRACE is set to something other than empty or "0". Read once.
bool backtrace_enabled();

}  // namespace vantorel
