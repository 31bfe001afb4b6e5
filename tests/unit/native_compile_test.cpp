// `compile` up to the native build: progress lines, the errors that keep their stage, the
// build project's private directory and the names it writes. Real builds are checked by
// tests/compile/run_compile_tests.py.
#include "driver/native_compile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace vantorel {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes exactly as written, so package names and the manifest compare byte
  // for byte.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, const std::string& text) {
  // Binary mode writes "\n" untranslated. The newline in the "line\nfeed" source name case stays a
  // single byte.
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// A scratch directory with a source file; the build's temporary directory inside it and
// a runtime source directory that does not exist, so every run stops before the build.
class NativeCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name combines the process id and the test name, so parallel test processes and
    // separate tests never share a scratch directory.
    root_ = fs::temp_directory_path() /
            ("vrl_native_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears leftovers from an earlier run of the same test, so every test starts from an empty
    // root.
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    // Pointing at a missing runtime source directory makes every successful front end fail at
    // "Cannot read Vantorel src". By then the blob and manifest are already written.
    options_.runtime_src_dir = root_ / "no_such_src";
    options_.temp_dir = root_ / "tmp";
  }
  void TearDown() override {
    std::error_code ec;
    // Restores 0700 on the project first so remove_all can enter it. The error_code overloads keep
    // a missing project or root from throwing during teardown.
    fs::permissions(project(), fs::perms(0700), fs::perm_options::replace, ec);
    fs::remove_all(root_, ec);
  }
  // Uses the same build_project_dir call as the compiler, so tests look at the exact predictable
  // path it chooses.
  fs::path project() const { return build_project_dir(options_.temp_dir); }

  // Compiles `source` written to `name`; returns the error (the run cannot succeed).
  RunError compile(const std::string& name, const std::string& source, std::string* out = nullptr,
                   std::optional<std::string> output = std::nullopt) {
    put(root_ / name, source);
    ::testing::internal::CaptureStdout();
    auto result = compile_to_binary((root_ / name).string(), output, options_);
    // Captures stdout even when the test does not ask for it, so progress lines never mix into the
    // test log.
    std::string printed = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = printed;
    EXPECT_TRUE(std::holds_alternative<RunError>(result));
    // An unexpected success has already failed the EXPECT above. It returns an empty Compile error
    // so the caller's checks fail instead of throwing from std::get.
    return std::holds_alternative<RunError>(result) ? std::get<RunError>(result)
                                                    : RunError::Compile("");
  }

  fs::path root_;
  NativeBuildOptions options_;
};

TEST_F(NativeCompile, EmptyProgramLinesAndMissingRuntimeSourcesKeepTheProject) {
  std::string out;
  RunError err = compile("empty.vrl", "", &out);
  EXPECT_EQ(out,
            "[v] Source loaded (0 bytes)\n"
            "[v] Compiled: 1 opcodes, 0 constants, 0 fns\n"
            "[v] Bytecode blob: 30 bytes\n");
  EXPECT_EQ(err.kind, RunError::Kind::Compile);
  // rfind(prefix, 0) can only match at position 0, so this checks that the message starts with the
  // prefix.
  EXPECT_EQ(err.message.rfind("Cannot read Vantorel src: ", 0), 0u) << err.message;
  EXPECT_NE(err.message.find("kept in \"" + project().string() + "\""), std::string::npos)
      << err.message;
  // Blob and manifest are written before the sources are listed, and stay.
  EXPECT_EQ(fs::file_size(project() / "src" / "program.plb"), 30u);
  EXPECT_TRUE(fs::exists(project() / "CMakeLists.txt"));
  EXPECT_EQ(slurp(project() / "package_name.txt"), "empty");
  // Masking with perms::all drops the file-type bits, so the project directory must be exactly
  // 0700.
  EXPECT_EQ(fs::status(project()).permissions() & fs::perms::all, fs::perms(0700));
}

TEST_F(NativeCompile, FrontEndErrorsKeepTheirStage) {
  struct Case {
    const char* source;
    RunError::Kind kind;
  };
  const Case cases[] = {
      {"x = 5 #", RunError::Kind::Lex},
      {"x = (", RunError::Kind::Parse},
      {"system S { launch() { fs.delete(\"/etc/passwd\") } }", RunError::Kind::Analyze},
      {"chamber missing_module\n", RunError::Kind::Compile},
  };
  for (const Case& c : cases) {
    std::string out;
    RunError err = compile("prog.vrl", c.source, &out);
    EXPECT_EQ(err.kind, c.kind) << c.source << ": " << err.message;
    // Front-end failures stop before the "Compiled" line is printed and before the project
    // directory is created.
    EXPECT_EQ(out.find("Compiled"), std::string::npos) << c.source;
    EXPECT_FALSE(fs::exists(project())) << c.source;
  }
}

TEST_F(NativeCompile, MissingSourceFile) {
  // Called directly rather than through compile(), because compile() would write the source file
  // first.
  auto result = compile_to_binary((root_ / "absent.vrl").string(), std::nullopt, options_);
  ASSERT_TRUE(std::holds_alternative<RunError>(result));
  const RunError& err = std::get<RunError>(result);
  EXPECT_EQ(err.kind, RunError::Kind::Compile);
  EXPECT_EQ(err.message, "Cannot read '" + (root_ / "absent.vrl").string() +
                             "': No such file or directory (os error 2)");
}

// Someone who creates the predictable directory first must not get our build into it.
TEST_F(NativeCompile, TemporaryDirectoryThatIsNotOursIsRefused) {
  // Each planted entry that points somewhere points here. The emptiness check below proves nothing
  // was written through it.
  fs::create_directories(root_ / "elsewhere");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  };
  const Case cases[] = {
      {"symlink to a directory",
       [&](const fs::path& p) { fs::create_directory_symlink(root_ / "elsewhere", p); },
       "not a directory"},
      {"file", [&](const fs::path& p) { put(p, "x"); }, "not a directory"},
      {"world-writable directory",
       [&](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0777), fs::perm_options::replace);
       },
       "writable by other users"},
      {"another user's directory",
       [&](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0700), fs::perm_options::replace);
         if (::geteuid() == 0) {
           // Only root can hand the directory to uid 65534. Without root the loop skips this case.
           ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }
       },
       "another user"},
  };
  for (const Case& c : cases) {
    if (std::string(c.reason) == "another user" && ::geteuid() != 0) continue;  // needs root
    // Each case starts with no project, plants its entry, and expects the compile to refuse it.
    fs::remove_all(project());
    c.plant(project());
    RunError err = compile("prog.vrl", "transmit(1)\n");
    EXPECT_EQ(err.message.rfind("Cannot create temp dir: ", 0), 0u)
        << c.what << ": " << err.message;
    EXPECT_NE(err.message.find(c.reason), std::string::npos) << c.what << ": " << err.message;
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere")) << c.what;
    // Removes the planted entry itself. For the symlink this is the link, not elsewhere. The next
    // case then plants on a free path.
    fs::remove(project());
  }
}

TEST_F(NativeCompile, OurOwnLeftoverDirectoryIsEmptiedAndReused) {
  fs::create_directory(project());
  // A directory that is ours and 0700 is accepted. Its contents are removed before the blob is
  // written, so stale.cpp must be gone.
  fs::permissions(project(), fs::perms(0700), fs::perm_options::replace);
  put(project() / "stale.cpp", "#error stale\n");
  RunError err = compile("prog.vrl", "transmit(1)\n");
  EXPECT_EQ(err.message.rfind("Cannot read Vantorel src: ", 0), 0u) << err.message;
  EXPECT_FALSE(fs::exists(project() / "stale.cpp"));
  EXPECT_TRUE(fs::exists(project() / "src" / "program.plb"));
}

// The stem reaches the project only as data; names the build tools cannot carry are
// spelled with "_" there.
TEST_F(NativeCompile, PackageNameIsTheStemAsData) {
  struct Case {
    std::string file;
    std::string package;
  };
  const Case cases[] = {
      {"a b\"c'd;e$f#g.vrl", "a b\"c'd;e$f#g"},
      {"été ünï.vrl", "été ünï"},
      {"line\nfeed.vrl", "line_feed"},
      {"back\\slash.vrl", "back_slash"},
      {"noext", "noext"},
      {std::string("bad\xff") + ".vrl", "output"},
  };
  // Filled from the first case only. Every later name must yield byte-identical CMakeLists.txt, so
  // the stem never reaches the manifest text.
  std::string manifest;
  for (const Case& c : cases) {
    RunError err = compile(c.file, "transmit(1)\n");
    EXPECT_EQ(err.message.rfind("Cannot read Vantorel src: ", 0), 0u) << err.message;
    // Quotes, semicolons and non-ASCII letters pass through unchanged. A newline or backslash
    // becomes "_", and a stem that is not UTF-8 falls back to "output".
    EXPECT_EQ(slurp(project() / "package_name.txt"), c.package) << c.file;
    // The manifest is the same text whatever the name.
    if (manifest.empty()) manifest = slurp(project() / "CMakeLists.txt");
    EXPECT_EQ(slurp(project() / "CMakeLists.txt"), manifest) << c.file;
  }
}

}  // namespace
}  // namespace vantorel
