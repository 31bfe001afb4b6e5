// `compile`: builds a stand-alone executable that carries the compiled program.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "lib.hpp"

namespace vantorel {

// Returns the path of the built executable or the pipeline error.
std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output);

}  // namespace vantorel
