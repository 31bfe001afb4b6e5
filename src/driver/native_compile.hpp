// `compile`: builds a stand-alone executable that carries the compiled program. The
// front end and compiler run as for `launch`; the program's blob, a copy of the runtime
// sources, a generated entry point and a CMake manifest form a build project in a private
// temporary directory, which CMake and Ninja turn into one static executable.
//
// Tests: tests/unit/native_compile_test.cpp (everything up to the native build: messages,
// the temporary directory's safety, names) and tests/compile/run_compile_tests.py (real
// builds: output, status, permissions, damaged blobs, every program case compiled).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "driver/pipeline.hpp"
#include "protect/policy.hpp"

namespace vantorel {

// Where the native build finds and keeps things. The defaults are what the command uses;
// tests point them elsewhere.
struct NativeBuildOptions {
  // The toolchain's own source directory, recorded when the toolchain was built.
  std::filesystem::path runtime_src_dir;
  // The system's temporary directory.
  std::filesystem::path temp_dir;
  // Where the prebuilt runtime is kept between compiles; empty: no cache.
  std::filesystem::path cache_dir;
  // The protection policy baked into the executable (`compile --policy`): its file's name
  // and text. Without one the executable looks for VANTOREL_POLICY when it starts.
  std::optional<PolicySource> policy;

  static NativeBuildOptions defaults();
};

// Returns the path of the built executable or the pipeline error.
std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output);
std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output,
                                                      const NativeBuildOptions& options);

// The build project's directory for this process: "{temp}/Vantorel_compile_{pid}".
std::filesystem::path build_project_dir(const std::filesystem::path& temp_dir);

// Creates `dir` (mode 0700) or accepts it when it already is a directory owned by us that
// no one else may write to; anything else (a symlink, another user's directory, a file)
// is refused with the reason.
Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace vantorel
