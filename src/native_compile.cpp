// The native build. Until the blob format and the embedded runtime exist, `compile`
// fails honestly instead of producing an executable that cannot run the program.
#include "native_compile.hpp"

namespace vantorel {

std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output) {
  (void)source_path;
  (void)output;
  return RunError::Compile("native compilation is not available in this build yet");
}

}  // namespace vantorel
