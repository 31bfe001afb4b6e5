// Growth of every stage with the size of what a program can make large: for each
// construct, a program of size N and one of size 4N go through lex, parse, chamber
// resolution, the permit analyzer, the compiler and a run on one VM (and the protection
// engine's checks for the rules input), each stage measured on its own. A stage whose cost
// grows linearly shows a factor near 4; near 16 is quadratic. The table flags every factor
// above 6.
//
// Two measures (bench/scaling.sh runs both):
// - time (default): the least thread CPU time of a few runs. At these sizes the tables
//   and trees outgrow the caches, and each memory access gets dearer as they grow, so a
//   linear stage that is mostly lookups can show 6-8 here.
// - instructions (--instructions, under `valgrind --tool=callgrind --collect-atstart=no`):
//   each stage once, its instruction count written as a callgrind dump named
//   "construct|N|stage". Exact and blind to caches: the verdict on the algorithm.
//
// usage: scaling_bench [--instructions] [CONSTRUCT[=N]...]   (default: all, each at its N)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "front/analyzer.hpp"
#include "front/chamber.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "protect/engine.hpp"
#include "services/handlers.hpp"
#include "vm/vm.hpp"

// The instruction counts need callgrind's client requests (Debian: valgrind); without the
// header the benchmark only times.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VRL_HAVE_CALLGRIND 1
#endif

using namespace vantorel;
namespace fs = std::filesystem;

namespace {

// A growth factor above this is reported as not linear: 4 is linear, 16 quadratic, and
// n log n at these sizes stays near 5.
constexpr double kWorstLinearFactor = 6.0;
// Stage times below this are mostly timer and cache noise; their factor is not judged.
constexpr double kMeasurableMs = 0.5;
constexpr int kRepeats = 5;

struct Construct {
  const char* name;
  std::size_t n;  // the smaller size; the larger is 4n
  // The program text for size n; `dir` is a fresh directory for module files.
  std::function<std::string(std::size_t n, const fs::path& dir)> program;
};

std::string numbered(const char* prefix, std::size_t i) { return prefix + std::to_string(i); }

const Construct kConstructs[] = {
    {"fields", 25000,
     [](std::size_t n, const fs::path&) {
       std::string s = "capsule Wide { ";
       for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + numbered("f", i);
       s += " }\nw = Wide { ";
       for (std::size_t i = 0; i < n; ++i) s += numbered("f", i) + ": " + std::to_string(i) + ", ";
       return s + "f0: 0 }\ntransmit(w." + numbered("f", n - 1) + ")\n";
     }},
    {"methods", 10000,
     [](std::size_t n, const fs::path&) {
       std::string s = "capsule Many {\n";
       for (std::size_t i = 0; i < n; ++i)
         s += numbered("m", i) + "() { return " + std::to_string(i) + " }\n";
       s += "}\nm = Many { }\n";
       for (std::size_t i = 0; i < n; i += 7) s += "transmit(m." + numbered("m", i) + "())\n";
       return s;
     }},
    {"functions", 10000,
     [](std::size_t n, const fs::path&) {
       std::string s = "system Many {\n";
       for (std::size_t i = 0; i < n; ++i)
         s += numbered("f", i) + "(x) { return x + " + std::to_string(i) + " }\n";
       s += "}\n";
       for (std::size_t i = 0; i < n; i += 7) s += "transmit(" + numbered("f", i) + "(1))\n";
       return s;
     }},
    {"parameters", 10000,
     [](std::size_t n, const fs::path&) {
       std::string params, args;
       for (std::size_t i = 0; i < n; ++i) {
         params += (i ? ", " : "") + numbered("p", i);
         args += (i ? ", " : "") + std::to_string(i);
       }
       return "system S { wide(" + params + ") { return " + numbered("p", n - 1) + " } }\n" +
              "transmit(wide(" + args + "))\n";
     }},
    {"locals", 20000,
     [](std::size_t n, const fs::path&) {
       std::string s = "system S { f() {\n";
       for (std::size_t i = 0; i < n; ++i) s += numbered("x", i) + " = " + std::to_string(i) + "\n";
       for (std::size_t i = 0; i < n; i += 3)
         s += numbered("x", i) + " = " + numbered("x", n - 1 - i) + "\n";
       return s + "return " + numbered("x", 0) + " } }\ntransmit(f())\n";
     }},
    {"nesting", 100,  // depth; the syntax tree stops at 512 levels
     [](std::size_t n, const fs::path&) {
       std::string nest;
       for (std::size_t i = 0; i < n; ++i) nest += "if i < " + std::to_string(n + i) + " { ";
       nest += "total = total + 1 ";
       for (std::size_t i = 0; i < n; ++i) nest += "} ";
       std::string s = "total = 0\ni = 0\n";
       for (int copy = 0; copy < 200; ++copy) s += nest + "\n";
       return s + "transmit(total)\n";
     }},
    {"string_length", 1 << 20,
     [](std::size_t n, const fs::path&) {
       std::string text(n, 'a');
       for (std::size_t i = 0; i < n; i += 61) text[i] = ' ';
       return "s = \"" + text + "\"\ntransmit(s)\ntransmit(s == s)\n";
     }},
    {"list_length", 50000,
     [](std::size_t n, const fs::path&) {
       std::string s = "l = [";
       for (std::size_t i = 0; i < n; ++i) s += (i ? ", " : "") + std::to_string(i);
       return s + "]\ntransmit(l[" + std::to_string(n - 1) + "])\ntransmit(l)\n";
     }},
    {"match_arms", 5000,
     [](std::size_t n, const fs::path&) {
       std::string s = "x = " + std::to_string(n - 1) + "\nmatch x {\n";
       for (std::size_t i = 0; i < n; ++i)
         s += std::to_string(i) + " => { transmit(" + std::to_string(i) + ") }\n";
       return s + "}\n";
     }},
    {"modules", 300,
     [](std::size_t n, const fs::path& dir) {
       std::string s;
       for (std::size_t i = 0; i < n; ++i) {
         // Each module imports the one before it: chains as well as breadth.
         std::string text = i ? "chamber " + numbered("mod", i - 1) + "\n" : "";
         text += "system " + numbered("M", i) + " { " + numbered("g", i) + "() { return " +
                 std::to_string(i) + " } }\n";
         std::ofstream(dir / (numbered("mod", i) + ".plt")) << text;
         s += "chamber " + numbered("mod", i) + "\n";
       }
       return s + "transmit(" + numbered("g", n - 1) + "())\n";
     }},
};

// The thread's CPU time, not the wall clock: the machine this runs on is shared, and time
// spent waiting for a core says nothing about the algorithm.
struct Clock {
  using time_point = double;
  static double now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  }
};

double ms_since(double start) { return Clock::now() - start; }

// Under callgrind, each stage's instructions go to a dump of their own instead of being
// timed; the timings then read 0.
bool g_instructions = false;

struct StageMeter {
  std::string label;  // "construct|N|", the stage's name is appended
  double start = 0;
  void begin() {
#ifdef VRL_HAVE_CALLGRIND
    if (g_instructions) {
      CALLGRIND_ZERO_STATS;
      CALLGRIND_TOGGLE_COLLECT;  // on: the run starts with --collect-atstart=no
    }
#endif
    start = Clock::now();
  }
  double end(const char* stage) {
    double ms = ms_since(start);
#ifdef VRL_HAVE_CALLGRIND
    if (g_instructions) {
      CALLGRIND_TOGGLE_COLLECT;                // off
      const std::string name = label + stage;  // must outlive the request
      CALLGRIND_DUMP_STATS_AT(name.c_str());
    }
#else
    (void)stage;
#endif
    return ms;
  }
};

int repeats() { return g_instructions ? 1 : kRepeats; }

constexpr const char* kStages[] = {"lex", "parse", "chambers", "analyze", "compile", "run"};
constexpr std::size_t kStageCount = std::size(kStages);

// One pass through every stage; the best time of each over kRepeats passes.
std::vector<double> time_stages(const std::string& source, const fs::path& dir,
                                const std::string& label) {
  std::vector<double> best(kStageCount, 1e300);
  StageMeter meter{label};
  for (int rep = 0; rep < repeats(); ++rep) {
    std::vector<double> t(kStageCount, 0);
    meter.begin();
    auto lexed = tokenize(source);
    t[0] = meter.end(kStages[0]);
    if (auto* e = std::get_if<LexError>(&lexed)) {
      std::fprintf(stderr, "lex error: %s\n", e->message.c_str());
      std::exit(1);
    }
    meter.begin();
    Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
    Result<Program> parsed = parser.parse();
    t[1] = meter.end(kStages[1]);
    if (!parsed.ok()) {
      std::fprintf(stderr, "parse error: %s\n", parsed.error().c_str());
      std::exit(1);
    }
    meter.begin();
    Result<MergedChamber> merged =
        ChamberResolver(dir).resolve_all(extract_imports(parsed.value()));
    t[2] = meter.end(kStages[2]);
    if (!merged.ok()) {
      std::fprintf(stderr, "chamber error: %s\n", merged.error().c_str());
      std::exit(1);
    }
    meter.begin();
    Result<void> analyzed = SemanticAnalyzer().analyze(parsed.value());
    t[3] = meter.end(kStages[3]);
    if (!analyzed.ok()) {
      std::fprintf(stderr, "analyze error: %s\n", analyzed.error().c_str());
      std::exit(1);
    }
    meter.begin();
    Result<CompiledProgram> compiled =
        Compiler().with_prelude(std::move(merged).value()).compile(parsed.value());
    t[4] = meter.end(kStages[4]);
    if (!compiled.ok()) {
      std::fprintf(stderr, "compile error: %s\n", compiled.error().c_str());
      std::exit(1);
    }
    meter.begin();
    auto chunk = std::make_shared<const Chunk>(std::move(compiled.value().chunk));
    VM boot(chunk);
    (void)boot.run_class_prelude();
    ClassDataSnapshot classes = boot.snapshot_class_data();
    VM vm(chunk);
    vm.install_services(&service_table());
    vm.install_class_data(classes.classes, classes.field_names);
    vm.install_heap(std::move(classes.heap));
    std::string output;
    vm.capture_output(&output);
    Result<Value> ran = vm.run_sync();
    t[5] = meter.end(kStages[5]);
    if (!ran.ok()) {
      std::fprintf(stderr, "runtime error: %s\n", ran.error().c_str());
      std::exit(1);
    }
    for (std::size_t s = 0; s < kStageCount; ++s) best[s] = std::min(best[s], t[s]);
  }
  return best;
}

bool report(const char* construct, std::size_t n, const char* stage, double small, double large) {
  if (g_instructions)
    return true;  // the counts are in the dumps; timings under callgrind mean nothing
  bool judged = large >= kMeasurableMs;
  double factor = small > 0 ? large / small : 0;
  bool bad = judged && factor > kWorstLinearFactor;
  if (judged) {
    std::printf("| %-14s | %8zu | %-9s | %10.2f | %10.2f | %6.2f %s|\n", construct, n, stage, small,
                large, factor, bad ? "> 6 " : "");
  } else {
    std::printf("| %-14s | %8zu | %-9s | %10.3f | %10.3f |      - |\n", construct, n, stage, small,
                large);
  }
  return !bad;
}

// The rules input: normalisation and every check over ordinary text with attack pieces.
bool rules_input(std::size_t n) {
  const SecurityEngine& engine = SecurityEngine::global();
  auto text_of = [](std::size_t size) {
    const std::string piece =
        "The quick brown fox %41 jumps over 1=1 the lazy dog; select/**/ x <b>&amp;</b> ";
    std::string t;
    while (t.size() < size) t += piece;
    t.resize(size);
    return t;
  };
  struct Stage {
    const char* name;
    std::function<void(const std::string&)> run;
  };
  const Stage stages[] = {
      {"normalize", [&](const std::string& t) { (void)engine.normalize(t); }},
      {"path", [&](const std::string& t) { (void)engine.check_path(t); }},
      {"write", [&](const std::string& t) { (void)engine.check_write_content(t); }},
      {"url", [&](const std::string& t) { (void)engine.check_url(t); }},
      {"payload", [&](const std::string& t) { (void)engine.check_payload(t); }},
      {"headers", [&](const std::string& t) { (void)engine.check_headers(t); }},
  };
  bool ok = true;
  for (const Stage& stage : stages) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      std::string text = text_of(k ? 4 * n : n);
      StageMeter meter{"rules_input|" + std::to_string(k ? 4 * n : n) + "|"};
      t[k] = 1e300;
      for (int rep = 0; rep < repeats(); ++rep) {
        meter.begin();
        stage.run(text);
        t[k] = std::min(t[k], meter.end(stage.name));
      }
    }
    ok &= report("rules_input", n, stage.name, t[0], t[1]);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed by one repetition stays with the process for the next: the best of the
  // repetitions then measures the stages, not the kernel handing out fresh zeroed pages.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, -1);
  // Arguments name the constructs to run, each optionally with its N: "locals=80000".
  std::vector<std::pair<std::string, std::size_t>> wanted;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--instructions") {
#ifndef VRL_HAVE_CALLGRIND
      std::fprintf(stderr, "scaling_bench: built without valgrind/callgrind.h\n");
      return 2;
#endif
      g_instructions = true;
      continue;
    }
    std::size_t eq = arg.find('=');
    wanted.emplace_back(arg.substr(0, eq),
                        eq == std::string::npos ? 0 : std::stoul(arg.substr(eq + 1)));
  }
  auto size_of = [&](const char* name, std::size_t n) -> std::size_t {
    if (wanted.empty()) return n;
    for (const auto& [w, size] : wanted) {
      if (w == name) return size ? size : n;
    }
    return 0;  // not wanted
  };
  fs::path scratch = fs::temp_directory_path() / ("vantorel-scaling-" + std::to_string(getpid()));
  if (!g_instructions) {
    std::printf("| construct      |        N | stage     |   ms at N  |  ms at 4N  | factor |\n");
    std::printf("|----------------|----------|-----------|------------|------------|--------|\n");
  }
  bool all_linear = true;
  for (const Construct& c : kConstructs) {
    std::size_t n = size_of(c.name, c.n);
    if (n == 0) continue;
    std::vector<double> times[2];
    for (int k = 0; k < 2; ++k) {
      fs::path dir = scratch / (std::string(c.name) + std::to_string(k));
      fs::create_directories(dir);
      std::size_t size = k ? 4 * n : n;
      times[k] = time_stages(c.program(size, dir), dir,
                             std::string(c.name) + "|" + std::to_string(size) + "|");
    }
    for (std::size_t s = 0; s < kStageCount; ++s) {
      all_linear &= report(c.name, n, kStages[s], times[0][s], times[1][s]);
    }
  }
  if (std::size_t n = size_of("rules_input", std::size_t{1} << 18)) all_linear &= rules_input(n);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  if (g_instructions) return 0;
  std::printf(all_linear
                  ? "\nEvery measurable stage grows linearly (factor <= %.0f).\n"
                  : "\nSome stage's time grows faster than linearly (factor > %.0f); "
                    "bench/scaling.sh's instruction counts tell an algorithm from the caches.\n",
              kWorstLinearFactor);
  return all_linear ? 0 : 1;
}
