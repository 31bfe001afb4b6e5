// Line and column arithmetic and the line table's merging. Covered by
// tests/unit/source_map_test.cpp and the backtrace cases in tests/programs/backtrace/.
#include "support/source_map.hpp"

#include <cstdlib>

namespace vantorel {

LineColumn line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  LineColumn at;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++at.line;
      line_start = i + 1;
    }
  }
  for (std::size_t i = line_start; i < offset; ++i) {
    // Continuation bytes of a UTF-8 sequence do not start a character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++at.column;
  }
  return at;
}

std::string describe_position(const SourceFile& file, std::size_t offset) {
  LineColumn at = line_column(file.text, offset);
  return file.path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
}

const SourceScope* LineTable::scope_at(std::size_t address) const {
  if (address >= positions.size()) return nullptr;
  std::uint32_t scope = positions[address].scope;
  if (scope >= scopes.size() || !scopes[scope].file) return nullptr;
  return &scopes[scope];
}

void LineTable::append(LineTable&& src, std::size_t code_size, std::size_t src_code_size) {
  // Both tables may be shorter than their code; unknown positions fill the gaps so that
  // position i keeps describing instruction i.
  positions.resize(code_size);
  const auto scope_base = static_cast<std::uint32_t>(scopes.size());
  for (std::size_t i = 0; i < src_code_size; ++i) {
    SourcePos pos = i < src.positions.size() ? src.positions[i] : SourcePos{};
    if (pos.scope != SourcePos::kNoScope) pos.scope += scope_base;
    positions.push_back(pos);
  }
  for (SourceScope& scope : src.scopes) scopes.push_back(std::move(scope));
  src.positions.clear();
  src.scopes.clear();
}

bool backtrace_enabled() {
  static const bool enabled = [] {
    const char* value = std::getenv("VANTOREL_BACKTRACE");
    return value != nullptr && value[0] != '\0' && std::string_view(value) != "0";
  }();
  return enabled;
}

}  // namespace vantorel
