// The native build: front end and compiler as for `launch`, the blob, then a build
// project in a private temporary directory built by CMake and Ninja.
//
// The project compiles the runtime sources with whole-program optimisation into one
// relocatable object (runtime.o: -O3, link-time optimisation in a single partition) and
// links it with the program's blob into a static executable. That object is the same for
// every program, so it is kept in a cache under the user's cache directory, keyed by a
// hash of everything that goes into it (sources, manifest, entry point, compiler); a
// compile that finds it there only compiles the blob and links. The project in the
// temporary directory always holds the sources and builds without the cache.
//
// Safety: the temporary directory has a predictable name, so it is created private (0700)
// and refused when someone else's; the program's file stem reaches the manifest only as
// data (a file CMake reads), and the build runs without a shell.
#include "driver/native_compile.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "support/file_io.hpp"
#include "support/text.hpp"
#include "support/utf8.hpp"
#include "vm/serialize.hpp"

extern char** environ;

namespace vantorel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "CMakeLists.txt";
constexpr const char* kPackageNameFile = "package_name.txt";
// The baked protection policy's file name and text (both empty without one).
constexpr const char* kPolicyNameFile = "policy_name.txt";
constexpr const char* kPolicyTextFile = "policy_text.txt";
constexpr const char* kEntryPointName = "vantorel_main.cpp";
constexpr const char* kBlobName = "program.plb";
constexpr const char* kBuildDirName = "build";
constexpr const char* kBuildLogName = "build.log";
constexpr const char* kRuntimeObjectName = "runtime.o";
constexpr const char* kPrebuiltName = "prebuilt_runtime.o";

// The folders of src/ that make up the runtime a compiled program carries: everything but
// the front end (the program arrives compiled) and the driver.
constexpr std::array<std::string_view, 5> kRuntimeFolders = {"support", "protect", "vm", "runtime",
                                                             "services"};

// The manifest is fixed text: nothing of the program reaches it except through files
// it reads as data (the package name, the blob).
constexpr const char* kManifest =
    R"cmake(# Build project of one program compiled by `vantorel compile`: the runtime sources and the
# program's blob (src/program.plb) in src/, the entry point src/vantorel_main.cpp.
cmake_minimum_required(VERSION 3.25)
# The package is named after the program's file: read as data, so that no character of
# the name can change what this file says.
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/package_name.txt" VRL_PACKAGE)
project("${VRL_PACKAGE}" VERSION 0.1.0 LANGUAGES CXX)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()
# Release: the highest optimisation level.
set(CMAKE_CXX_FLAGS_RELEASE "-O3 -DNDEBUG")
# Self-contained: every library linked statically.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Platform packages the runtime uses: RE2 (protection rules), ICU (character properties
# and case mapping), threads (actors, channels), OpenSSL (https).
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL REQUIRED)

# Link-time optimisation over the whole runtime in one code-generation unit.
set(VRL_LTO -flto -flto-partition=one -fno-fat-lto-objects)
set(VRL_SECTIONS -ffunction-sections -fdata-sections)

# The runtime (every source under src/ with the entry point) as one optimised relocatable
# object. VRL_PREBUILT_RUNTIME names one built earlier from the same sources and flags.
if(VRL_PREBUILT_RUNTIME)
  set(VRL_RUNTIME_OBJECT "${VRL_PREBUILT_RUNTIME}")
else()
  file(GLOB_RECURSE VRL_RUNTIME_SRC CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  add_library(vrl_runtime_lto OBJECT ${VRL_RUNTIME_SRC})
  target_include_directories(vrl_runtime_lto PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(vrl_runtime_lto PRIVATE ${VRL_LTO} ${VRL_SECTIONS})
  target_link_libraries(vrl_runtime_lto PRIVATE PkgConfig::RE2 ICU::uc Threads::Threads
                        OpenSSL::SSL)
  set(VRL_RUNTIME_OBJECT "${CMAKE_CURRENT_BINARY_DIR}/runtime.o")
  add_custom_command(
    OUTPUT "${VRL_RUNTIME_OBJECT}"
    COMMAND "${CMAKE_CXX_COMPILER}" -O3 ${VRL_LTO} ${VRL_SECTIONS} -r -flinker-output=nolto-rel
            -nostdlib -o "${VRL_RUNTIME_OBJECT}" "$<TARGET_OBJECTS:vrl_runtime_lto>"
    DEPENDS vrl_runtime_lto "$<TARGET_OBJECTS:vrl_runtime_lto>"
    COMMAND_EXPAND_LISTS VERBATIM)
endif()
set_source_files_properties("${VRL_RUNTIME_OBJECT}" PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)

# The blob, embedded as an array.
set(VRL_BLOB "${CMAKE_CURRENT_SOURCE_DIR}/src/program.plb")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VRL_BLOB}")
file(READ "${VRL_BLOB}" VRL_BLOB_HEX HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," VRL_BLOB_BYTES "${VRL_BLOB_HEX}")
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/program_blob.cpp"
     "#include <cstddef>\n"
     "extern \"C\" const unsigned char vantorel_program_blob[] = {${VRL_BLOB_BYTES}};\n"
     "extern \"C\" const std::size_t vantorel_program_blob_size = sizeof vantorel_program_blob;\n")

# The protection policy baked in by `vantorel compile --policy`: its file's name and text,
# embedded as data (both empty without one).
foreach(VRL_PART name text)
  set(VRL_PART_FILE "${CMAKE_CURRENT_SOURCE_DIR}/policy_${VRL_PART}.txt")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VRL_PART_FILE}")
  file(READ "${VRL_PART_FILE}" VRL_PART_HEX HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," VRL_POLICY_${VRL_PART} "${VRL_PART_HEX}")
endforeach()
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/program_policy.cpp"
     "#include <cstddef>\n"
     "extern \"C\" const unsigned char vantorel_policy_name[] = {${VRL_POLICY_name} 0};\n"
     "extern \"C\" const std::size_t vantorel_policy_name_size = sizeof vantorel_policy_name - 1;\n"
     "extern \"C\" const unsigned char vantorel_policy_text[] = {${VRL_POLICY_text} 0};\n"
     "extern \"C\" const std::size_t vantorel_policy_text_size = sizeof vantorel_policy_text - 1;\n")

# The executable, named after the package (a name the build tools cannot write, holding a
# control character or a backslash, is spelled with "_" there; the toolchain copies the
# result to the exact output path).
string(REGEX REPLACE "[\\\\]" "_" VRL_EXE_NAME "${VRL_PACKAGE}")
add_executable(vrl_program "${CMAKE_CURRENT_BINARY_DIR}/program_blob.cpp"
               "${CMAKE_CURRENT_BINARY_DIR}/program_policy.cpp" "${VRL_RUNTIME_OBJECT}")
set_target_properties(vrl_program PROPERTIES OUTPUT_NAME "${VRL_EXE_NAME}")
# Static, stripped, unused sections dropped.
target_link_options(vrl_program PRIVATE -static -s -Wl,--gc-sections)
# Static glibc warns that getaddrinfo needs its own version's shared NSS modules at run
# time: the executable resolves names on a machine with the same glibc (it is built there).
target_link_libraries(vrl_program PRIVATE PkgConfig::RE2 ICU::uc Threads::Threads OpenSSL::SSL)
)cmake";

// The generated entry point: fixed text, the same for every program.
constexpr const char* kEntryPoint =
    R"cpp(// Entry point of a program built by `vantorel compile`: decodes the blob embedded in the
          // executable and runs it on the actor runtime, as `vantorel launch` runs a program.
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "protect/address.hpp"
#include "protect/policy.hpp"
#include "runtime/scheduler.hpp"
#include "services/handlers.hpp"
#include "vm/serialize.hpp"

          // Defined by the build from program.plb and the baked policy.
          extern "C" const unsigned char vantorel_program_blob[];
          extern "C" const std::size_t vantorel_program_blob_size;
          extern "C" const unsigned char vantorel_policy_name[];
          extern "C" const std::size_t vantorel_policy_name_size;
          extern "C" const unsigned char vantorel_policy_text[];
          extern "C" const std::size_t vantorel_policy_text_size;

          namespace {

          void print_to_stderr(std::string line) {
            line.push_back('\n');
            std::fwrite(line.data(), 1, line.size(), stderr);
          }

          std::string baked(const unsigned char* bytes, std::size_t size) {
            return std::string(reinterpret_cast<const char*>(bytes), size);
          }

          // noexcept: an exception that nothing catches ends the process at once (std::terminate
          // aborts) instead of unwinding through the runtime's threads and locks.
          int run() noexcept {
            using namespace vantorel;
            // The policy baked in by `compile --policy` wins; without one, VANTOREL_POLICY may
            // name one. Announced on standard error, as `launch` does.
            std::optional<PolicySource> given;
            if (vantorel_policy_name_size > 0) {
              given = PolicySource{baked(vantorel_policy_name, vantorel_policy_name_size),
                                   baked(vantorel_policy_text, vantorel_policy_text_size)};
            }
            Result<std::optional<Policy>> policy = policy_for_run(given);
            if (!policy) {
              print_to_stderr(policy.error());
              return 1;
            }
            // Address ranges the HTTP client may reach: the operator's at run time, and
            // the baked policy's.
            Result<NetAllowList> allowed = net_allow_for_run(
                policy.value() ? policy.value()->net_allow : std::vector<AddressRange>{});
            if (!allowed) {
              print_to_stderr(allowed.error());
              return 1;
            }
            install_net_allow(std::move(allowed.value()));
            if (policy.value()) {
              print_to_stderr(policy.value()->announcement());
              install_policy(std::move(*policy.value()));
            }
            Result<BlobProgram> loaded =
                deserialize_blob(std::span(vantorel_program_blob, vantorel_program_blob_size));
            if (!loaded) {
              print_to_stderr("[X] Cannot load bytecode: " + loaded.error());
              return 1;
            }
            BlobProgram& program = loaded.value();
            Scheduler scheduler(std::make_shared<const Chunk>(std::move(program.chunk)),
                                std::move(program.function_addresses),
                                std::move(program.function_arities), &service_table());
            Result<void> ran = scheduler.run_to_completion();
            std::fflush(stdout);
            finish_policy_reports();
            if (!ran) {
              print_to_stderr("[X] Runtime: " + ran.error());
              return 1;
            }
            return scheduler.main_actor_failed() ? 1 : 0;
          }

          }  // namespace

          int main() { return run(); }
    )cpp";

void print_line(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::string error_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// ---- Hashing (cache keys and the check of a cached object) -------------------------------

// Two FNV-1a streams with different seeds: 128 bits, plenty against accidental collisions
// (the cache is the user's own; nobody picks its contents to collide).
struct Hasher {
  std::uint64_t a = 0xcbf29ce484222325ull;
  std::uint64_t b = 0x84222325cbf29ce4ull;
  void add(std::string_view bytes) {
    constexpr std::uint64_t kPrime = 0x100000001b3ull;
    for (unsigned char c : bytes) {
      a = (a ^ c) * kPrime;
      b = (b ^ static_cast<unsigned char>(c + 0x5b)) * kPrime;
    }
    // A separator, so that ("ab","c") and ("a","bc") differ.
    a = (a ^ 0xFF) * kPrime;
    b = (b ^ 0xFE) * kPrime;
  }
  std::string hex() const {
    char buf[33];
    std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b));
    return buf;
  }
};

Result<std::string> file_hash(const fs::path& path) {
  Result<std::string> bytes = read_file_bytes(path.string());
  if (!bytes) return std::move(bytes).take_error();
  Hasher h;
  h.add(*bytes);
  return h.hex();
}

// ---- Running the build tool ---------------------------------------------------------------

// Runs `argv` (no shell: the arguments reach the program as they are) with standard output
// and error appended to `log`; returns the exit status, 128 + n for a signal n.
Result<int> run_process(const std::vector<std::string>& argv, const fs::path& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return make_error(os_error_text(rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(os_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// ---- The runtime cache --------------------------------------------------------------------

// Where a program on PATH is, or empty.
fs::path find_in_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    std::size_t colon = rest.find(':');
    fs::path dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    fs::path candidate = dir / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

// What identifies the C++ compiler CMake will pick: its resolved path, size and time of
// change (an upgraded compiler is another file).
std::string compiler_identity() {
  const char* cxx = std::getenv("CXX");
  fs::path compiler = find_in_path(cxx != nullptr && *cxx != '\0' ? cxx : "c++");
  std::error_code ec;
  fs::path real = fs::canonical(compiler, ec);
  if (ec) return "unknown compiler " + compiler.string();
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return real.string();
  return real.string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime);
}

// The key of the runtime object: every input of it. The sources are taken from the copy
// in the build project, in the order of their paths below src/.
Result<std::string> runtime_key(const fs::path& src_dir) {
  Hasher h;
  h.add(kManifest);
  h.add(kEntryPoint);
  h.add(compiler_identity());
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(src_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->path().filename() == kBlobName) continue;
    files.push_back(it->path().lexically_relative(src_dir));
  }
  if (ec) return make_error(error_text(ec));
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    Result<std::string> bytes = read_file_bytes((src_dir / f).string());
    if (!bytes) return std::move(bytes).take_error();
    h.add(f.generic_string());
    h.add(*bytes);
  }
  return h.hex();
}

// Copies the runtime's folders from `from` into `to` (an empty directory), their
// subfolders with them. Fails with the text to report.
Result<void> copy_runtime_sources(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (std::string_view folder : kRuntimeFolders) {
    const fs::path source = from / folder;
    if (!fs::is_directory(source, ec)) {
      return make_error("Cannot read Vantorel src: " + string_debug_text(source.string()) +
                        (ec ? ": " + error_text(ec) : std::string(" is not a directory")));
    }
    fs::copy(source, to / folder, fs::copy_options::recursive, ec);
    if (ec) return make_error("Cannot copy " + std::string(folder) + ": " + error_text(ec));
  }
  return {};
}

// A cache directory that is ours alone, or empty when there is none to be had: the cache
// only saves time, so any trouble with it means building without it.
fs::path usable_cache_dir(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (!make_private_dir(dir)) return {};
  return dir;
}

// ---------------------------------------------------------------------------------------

// Copies the cached runtime object for `key` to `dest` when the entry is whole (its
// content hashes to what was stored with it). A damaged entry is removed.
bool fetch_cached_runtime(const fs::path& cache, const std::string& key, const fs::path& dest) {
  fs::path entry = cache / ("runtime-" + key);
  Result<std::string> expected = read_file_bytes((entry / "runtime.sum").string());
  if (!expected) return false;
  std::error_code ec;
  fs::copy_file(entry / kRuntimeObjectName, dest, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    Result<std::string> got = file_hash(dest);
    if (got && *got == *expected) return true;
  }
  fs::remove_all(entry, ec);
  fs::remove(dest, ec);
  return false;
}

// Stores a freshly built runtime object. The entry is assembled in a directory of its own
// and renamed into place in one step, so that a compile running at the same time sees
// either no entry or a whole one; when another compile stored it first, ours is dropped.
void store_cached_runtime(const fs::path& cache, const std::string& key, const fs::path& built) {
  std::error_code ec;
  fs::path entry = cache / ("runtime-" + key);
  if (fs::exists(entry, ec)) return;
  fs::path staging = cache / ("staging-" + std::to_string(::getpid()));
  fs::remove_all(staging, ec);
  if (::mkdir(staging.c_str(), 0700) != 0) return;
  fs::copy_file(built, staging / kRuntimeObjectName, ec);
  Result<std::string> sum = ec ? Result<std::string>(make_error("")) : file_hash(built);
  if (!sum || !write_file((staging / "runtime.sum").string(), *sum) ||
      std::rename(staging.c_str(), entry.c_str()) != 0) {
    fs::remove_all(staging, ec);
  }
}

// The file stem as the package and executable name inside the build project. Control
// characters and backslashes cannot be carried by CMake and Ninja (a line feed ends a
// Ninja statement, a backslash becomes a directory separator); they are spelled "_" there.
// The output path keeps the exact name.
std::string package_name(std::string_view stem) {
  std::string out(stem);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\\') c = '_';
  }
  return out;
}

std::string source_stem(const std::string& source_path) {
  std::string stem = fs::path(source_path).stem().string();
  if (stem.empty() || !utf8_valid(stem)) return "output";
  return stem;
}

}  // namespace

// ---------------------------------------------------------------------------------------

NativeBuildOptions NativeBuildOptions::defaults() {
  NativeBuildOptions o;
  o.runtime_src_dir = VRL_RUNTIME_SRC_DIR;
  std::error_code ec;
  o.temp_dir = fs::temp_directory_path(ec);
  if (ec || o.temp_dir.empty()) o.temp_dir = "/tmp";
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    o.cache_dir = fs::path(xdg) / "vantorel";
  } else if (home != nullptr && home[0] == '/') {
    o.cache_dir = fs::path(home) / ".cache" / "vantorel";
  }
  return o;
}

fs::path build_project_dir(const fs::path& temp_dir) {
  return temp_dir / ("Vantorel_compile_" + std::to_string(::getpid()));
}

Result<void> make_private_dir(const fs::path& dir) {
  const std::string shown = string_debug_text(dir.string());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return make_error(shown + ": " + os_error_text(errno));
  }
  // Whatever is there now must be a real directory (not a link to one), ours, and closed
  // to everyone else, or someone else could put files into our build.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      return make_error(shown + " exists and is not a directory (a symbolic link or a file)");
    }
    return make_error(shown + ": " + os_error_text(e));
  }
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int e = errno;
  ::close(fd);
  if (rc != 0) return make_error(shown + ": " + os_error_text(e));
  if (st.st_uid != ::geteuid()) return make_error(shown + " belongs to another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return make_error(shown + " is writable by other users");
  }
  return {};
}

std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output) {
  return compile_to_binary(source_path, output, NativeBuildOptions::defaults());
}

std::variant<std::string, RunError> compile_to_binary(const std::string& source_path,
                                                      const std::optional<std::string>& output,
                                                      const NativeBuildOptions& options) {
  Result<std::string> read = read_file_utf8(source_path);
  if (!read) return RunError::Compile("Cannot read '" + source_path + "': " + read.error());
  const std::string& source = read.value();
  print_line("[v] Source loaded (" + std::to_string(source.size()) + " bytes)");

  // Chambers are found beside the source file, wherever the command runs.
  fs::path base_dir = fs::path(source_path).parent_path();
  if (base_dir.empty()) {
    std::error_code ec;
    base_dir = fs::current_path(ec);
    if (ec || base_dir.empty()) base_dir = ".";
  }
  auto compiled = compile_source(source, source_path, base_dir);
  if (auto* err = std::get_if<RunError>(&compiled)) return std::move(*err);
  CompiledProgram& program = std::get<CompiledProgram>(compiled);
  print_line("[v] Compiled: " + std::to_string(program.chunk.code.size()) + " opcodes, " +
             std::to_string(program.chunk.constants.size()) + " constants, " +
             std::to_string(program.function_addresses.size()) + " fns");

  Result<Bytes> blob =
      serialize_blob(program.chunk, program.function_addresses, program.function_arities);
  if (!blob) return RunError::Compile("Cannot write bytecode: " + blob.error());
  print_line("[v] Bytecode blob: " + std::to_string(blob->size()) + " bytes");

  const std::string stem = source_stem(source_path);
  const std::string final_output = output ? *output : "./" + stem;
  const fs::path tmp_dir = build_project_dir(options.temp_dir);
  const fs::path src_dir = tmp_dir / "src";

  std::error_code ec;
  fs::create_directories(options.temp_dir, ec);
  if (Result<void> made = make_private_dir(tmp_dir); !made) {
    return RunError::Compile("Cannot create temp dir: " + made.error());
  }
  // Ours from an earlier build under the same process id: start from nothing.
  for (const auto& old : fs::directory_iterator(tmp_dir, ec)) fs::remove_all(old.path(), ec);
  if (Result<void> made = make_private_dir(src_dir); !made) {
    return RunError::Compile("Cannot create temp dir: " + made.error());
  }
  // From here on a failure leaves the project in place, and says where.
  auto kept = [&](std::string message) {
    return RunError::Compile(std::move(message) + " (the build project is kept in " +
                             string_debug_text(tmp_dir.string()) + ")");
  };

  std::string_view blob_bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (Result<void> w = write_file((src_dir / kBlobName).string(), blob_bytes); !w) {
    return kept("Cannot write bytecode: " + w.error());
  }
  const std::optional<PolicySource>& policy = options.policy;
  for (auto [name, text] : {std::pair{kManifestName, std::string(kManifest)},
                            std::pair{kPackageNameFile, package_name(stem)},
                            std::pair{kPolicyNameFile, policy ? policy->file : std::string()},
                            std::pair{kPolicyTextFile, policy ? policy->text.value_or(std::string())
                                                              : std::string()}}) {
    if (Result<void> w = write_file((tmp_dir / name).string(), text); !w) {
      return kept(std::string("Cannot write build manifest ") + name + ": " + w.error());
    }
  }

  if (Result<void> copied = copy_runtime_sources(options.runtime_src_dir, src_dir); !copied) {
    return kept(copied.error());
  }
  if (Result<void> w = write_file((src_dir / kEntryPointName).string(), kEntryPoint); !w) {
    return kept(std::string("Cannot write entry point ") + kEntryPointName + ": " + w.error());
  }

  print_line("[v] Building native binary...");
  const fs::path build_dir = tmp_dir / kBuildDirName;
  const fs::path log = tmp_dir / kBuildLogName;
  const fs::path prebuilt = tmp_dir / kPrebuiltName;
  fs::path cache = usable_cache_dir(options.cache_dir);
  std::string key;
  if (!cache.empty()) {
    Result<std::string> k = runtime_key(src_dir);
    if (k) key = *k;
  }
  bool use_prebuilt = !key.empty() && fetch_cached_runtime(cache, key, prebuilt);

  auto build = [&](bool with_prebuilt) -> Result<int> {
    fs::remove_all(build_dir, ec);
    std::vector<std::string> configure = {"cmake",
                                          "-S",
                                          tmp_dir.string(),
                                          "-B",
                                          build_dir.string(),
                                          "-G",
                                          "Ninja",
                                          "-DCMAKE_BUILD_TYPE=Release"};
    if (with_prebuilt) configure.push_back("-DVRL_PREBUILT_RUNTIME:FILEPATH=" + prebuilt.string());
    Result<int> status = run_process(configure, log);
    if (!status || *status != 0) return status;
    return run_process({"cmake", "--build", build_dir.string()}, log);
  };
  Result<int> status = build(use_prebuilt);
  if (use_prebuilt && status && *status != 0) {
    // The cached object did not link here (libraries changed under it): drop it and
    // build from the sources.
    fs::remove_all(cache / ("runtime-" + key), ec);
    use_prebuilt = false;
    status = build(false);
  }
  if (!status) return kept("Cannot start the build tool cmake: " + status.error());
  if (*status != 0) {
    return kept("Native build failed (cmake exited with status " + std::to_string(*status) +
                "); its output is in " + string_debug_text(log.string()));
  }
  if (!use_prebuilt && !key.empty())
    store_cached_runtime(cache, key, build_dir / kRuntimeObjectName);

  const fs::path produced = build_dir / package_name(stem);
  fs::copy_file(produced, final_output, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return kept("Cannot copy binary from " + produced.string() + " to " + final_output + ": " +
                error_text(ec));
  }
  fs::permissions(final_output, fs::perms(0755), fs::perm_options::replace, ec);
  fs::remove_all(tmp_dir, ec);
  print_line("[v] Binary written: " + string_debug_text(final_output));
  return final_output;
}

}  // namespace vantorel
