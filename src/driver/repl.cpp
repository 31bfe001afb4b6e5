// `vantorel repl`: reads entries (libedit on a terminal, plain lines otherwise), compiles
// each behind the ones before and runs it on the session's actor 1, printing the value of
// a final expression and the error of a failed entry with its position.
//
// Why the session looks as it does. Top-level variables live in actor 1's local slots
// and functions and methods at code addresses, so the session keeps one compiler (its
// names, slots and addresses) and one VM (its locals, heap and classes) for its whole
// life: each entry's code is appended behind the Halt of the entry before and the VM is
// pointed at it. Nothing earlier is compiled or run again, and a value made by one entry
// is the same object for the next. The price is one copy of the code per entry (the VMs
// share a chunk read-only, so a grown one is a new chunk), negligible at typing speed.
//
// Failures. An entry that does not lex, parse, pass the permit check or compile leaves
// nothing behind: the compiler and the permits are as before it. An entry that fails
// while running keeps what it did before the error (assignments, declarations, output);
// the names it introduces after the error stay defined, reading as Vacuum.
//
// Ctrl-C sets an atomic flag, nothing else. The session's VM runs the code form that
// charges calls and backward jumps (the one step budgets use), which looks at the flag
// there; `launch` never runs that form. While typing, Ctrl-C ends the read of the line.
//
// Tests: tests/repl/check_repl.py (a real terminal through pexpect and tmux, and pipes).
#include "driver/repl.hpp"

#include <histedit.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "driver/pipeline.hpp"
#include "front/analyzer.hpp"
#include "front/chamber.hpp"
#include "front/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "runtime/scheduler.hpp"
#include "services/handlers.hpp"
#include "support/file_io.hpp"
#include "support/output.hpp"
#include "support/source_map.hpp"
#include "vm/gc.hpp"
#include "vm/library.hpp"
#include "vm/service_catalogue.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

constexpr const char* kPrompt = "vrl> ";
constexpr const char* kContinuationPrompt = "...> ";
constexpr const char* kEntryName = "<repl>";
// Entries kept in the history file.
constexpr int kHistorySize = 1000;

constexpr const char* kHelp =
    "Enter statements and expressions; an expression's value is printed.\n"
    "An entry goes on over several lines while a brace, parenthesis, bracket or string\n"
    "is open. Ctrl-C stops a running entry or clears the line; Ctrl-D ends the session.\n"
    "  :help         this text\n"
    "  :quit         end the session\n"
    "  :load FILE    run a file's code in the session\n"
    "  :reset        forget everything defined so far\n"
    "  :env          the names defined so far\n";

// ---- Ctrl-C ----

std::atomic<bool> g_interrupt{false};
pthread_t g_session_thread;

// Only raises the flag, and makes sure the session's thread sees the signal too: a read
// of the terminal there must end with EINTR.
extern "C" void on_sigint(int) {
  g_interrupt.store(true);
  if (!pthread_equal(pthread_self(), g_session_thread)) pthread_kill(g_session_thread, SIGINT);
}

void install_sigint_handler() {
  g_session_thread = pthread_self();
  struct sigaction action {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a read of the terminal ends on Ctrl-C
  sigaction(SIGINT, &action, nullptr);
}

// ---- the session ----

std::string located(const std::string& where, const RunError& error) {
  std::string line = error.launch_line();  // "[X] Kind: message"
  if (where.empty()) return line;
  return "[X] " + where + ": " + line.substr(4);
}

class Session {
 public:
  Session() { start(); }
  ~Session() { stop(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs one entry; false when it failed (the error has been written).
  bool run(std::string_view text, const std::string& name) {
    auto file = std::make_shared<const SourceFile>(SourceFile{name, std::string(text)});
    auto report = [&](const RunError& error, std::size_t offset) {
      write_diagnostic(located(describe_position(*file, offset), error) + "\n");
      return false;
    };
    auto lexed = tokenize(text);
    if (auto* err = std::get_if<LexError>(&lexed)) {
      return report(RunError::Lex(err->message, err->start, err->end), err->start);
    }
    Parser parser(std::get<std::vector<Token>>(std::move(lexed)));
    auto parsed = parser.parse();
    if (!parsed) return report(RunError::Parse(parsed.error()), parser.error_offset());
    const Program& program = parsed.value();
    for (const Statement& statement : program.statements) {
      if (std::holds_alternative<ast::Chamber>(statement.node)) {
        return report(RunError::Compile("chamber imports cannot be added to a running session"),
                      statement.span.start);
      }
    }
    SemanticAnalyzer analyzer = analyzer_;
    if (auto analyzed = analyzer.analyze(program); !analyzed) {
      return report(RunError::Analyze(analyzed.error()), analyzer.error_offset());
    }
    std::uint32_t error_offset = 0;
    auto compiled = compiler_.compile_entry(program, file, &error_offset);
    if (!compiled) return report(RunError::Compile(compiled.error()), error_offset);
    analyzer_ = std::move(analyzer);
    CompiledEntry& entry = compiled.value();

    publish(entry);
    vm_->replace_chunk(entry.chunk);
    vm_->set_scheduler(scheduler_->session_handle(handle_));
    vm_->set_ip(entry.start);
    Result<void> ran = scheduler_->run_session_entry(*vm_, g_interrupt);
    publish(entry);  // the classes the entry registered, for actors it spawns later
    if (!ran) {
      std::string where;
      const std::string trace = vm_->backtrace();
      const std::string at = "\n  at ";
      if (trace.rfind(at, 0) == 0) where = trace.substr(at.size(), trace.find('\n', 1) - at.size());
      std::string message = ran.error();
      message = message.substr(0, message.find('\n'));  // without a backtrace of its own
      vm_->recover_top_level();
      flush_program_output();
      write_diagnostic(located(where, RunError::Runtime(message)) + "\n");
      return false;
    }
    if (entry.leaves_value) {
      Result<Value> value = vm_->pop();
      if (value && !value->is_vacuum()) {
        write_program_output(printed_form(*value, vm_->heap()) + "\n");
      }
    }
    vm_->recover_top_level();
    return true;
  }

  std::vector<DefinedName> names() const { return compiler_.defined_names(); }

  // Forgets everything: a new compiler, permits, actor 1 and actors.
  void reset() {
    if (!stop()) {
      // Actors of the old session still run code whose strings the compiler owns: it
      // stays, unreachable, for as long as they may (the life of the process).
      (void)new Compiler(std::move(compiler_));
    }
    compiler_ = Compiler();
    analyzer_ = SemanticAnalyzer();
    start();
  }

  // Ends actor 1 and the runtime. When actors the session spawned still run, their
  // workers cannot be joined: the process must end without waiting for them.
  bool stop() {
    if (!scheduler_) return true;
    scheduler_->end_session(std::move(vm_));
    const bool idle = scheduler_->actors_alive() == 0;
    if (idle) {
      // The runtime's copies of the code go before the compiler that owns their strings.
      scheduler_.reset();
      handle_ = SchedulerHandle{};
    } else {
      // Left running until the process ends, which a session's end does at once.
      (void)scheduler_.release();
    }
    return idle;
  }

 private:
  void start() {
    // The runtime's threads never take Ctrl-C: they start with SIGINT blocked.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    scheduler_ = std::make_unique<Scheduler>(std::make_shared<const Chunk>(), FunctionTable{},
                                             FunctionTable{}, &service_table(), false);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    handle_ = scheduler_->start_session();
    vm_ = std::make_unique<VM>(std::make_shared<const Chunk>());
    vm_->install_services(&service_table());
    vm_->set_scheduler(handle_);
    vm_->set_interrupt_flag(&g_interrupt);
  }

  // Hands the program and actor 1's classes to the runtime, for the actors spawned next.
  void publish(const CompiledEntry& entry) {
    ClassDataSnapshot classes{vm_->class_registry(), vm_->capsule_field_names(), Heap()};
    scheduler_->set_program(entry.chunk, entry.function_addresses, entry.function_arities,
                            std::move(classes));
  }

  Compiler compiler_;
  SemanticAnalyzer analyzer_;
  std::unique_ptr<Scheduler> scheduler_;
  SchedulerHandle handle_;
  std::unique_ptr<VM> vm_;
};

const char* kind_name(DefinedName::Kind kind) {
  switch (kind) {
    case DefinedName::Kind::Variable: return "variable";
    case DefinedName::Kind::Function: return "function";
    case DefinedName::Kind::Capsule: return "capsule";
    case DefinedName::Kind::Module: return "module";
  }
  return "";
}

std::string trim(std::string_view s) {
  const char* space = " \t\r\n";
  std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(space);
  return std::string(s.substr(b, e - b + 1));
}

// ---- the loop around the session ----

enum class Step { Continue, Quit };

class Repl {
 public:
  // Runs a command (a line starting with ':') or an entry.
  Step handle(const std::string& entry) {
    const std::string text = trim(entry);
    if (text.empty()) return Step::Continue;
    if (text[0] == ':') return command(text);
    g_interrupt.store(false);
    if (!session_.run(entry, kEntryName)) failed_ = true;
    g_interrupt.store(false);  // the Ctrl-C that stopped the entry, if any, is spent
    flush_program_output();
    return Step::Continue;
  }

  bool any_failed() const { return failed_; }
  Session& session() { return session_; }

  // Names that complete `word` (which may hold a dot: module.operation, value.method).
  std::vector<std::string> completions(const std::string& word) const {
    std::vector<std::string> out;
    auto offer = [&](std::string candidate) {
      if (candidate.size() >= word.size() && candidate.compare(0, word.size(), word) == 0) {
        out.push_back(std::move(candidate));
      }
    };
    const std::size_t dot = word.rfind('.');
    if (dot != std::string::npos) {
      const std::string object = word.substr(0, dot + 1);
      if (is_service_module(word.substr(0, dot))) {
        for (std::size_t i = 0; i < kSysCallCount; ++i) {
          const ServiceInfo& s = service_info(static_cast<SysCall>(i));
          if (s.module() == word.substr(0, dot)) offer(std::string(s.source_name));
        }
      } else {
        for (auto table : {text_methods(), list_methods(), map_methods()}) {
          for (const MethodRow& row : table) offer(object + std::string(row.name));
        }
      }
    } else {
      for (std::size_t k = 0; k < kTokenKindCount; ++k) {
        std::string_view keyword = keyword_text(static_cast<TokenKind>(k));
        if (!keyword.empty()) offer(std::string(keyword));
      }
      for (const DefinedName& name : session_.names()) offer(name.name);
      for (std::size_t i = 0; i < kSysCallCount; ++i) {
        const ServiceInfo& s = service_info(static_cast<SysCall>(i));
        if (!s.module().empty()) offer(std::string(s.module()));
      }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  Step command(const std::string& text) {
    const std::size_t space = text.find_first_of(" \t");
    const std::string name = text.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : trim(text.substr(space));
    if (name == ":quit" || name == ":q") return Step::Quit;
    if (name == ":help") {
      write_program_output(kHelp);
    } else if (name == ":reset") {
      session_.reset();
      write_program_output("Session reset.\n");
    } else if (name == ":env") {
      for (const DefinedName& n : session_.names()) {
        write_program_output(n.name + "  " + kind_name(n.kind) + "\n");
      }
    } else if (name == ":load") {
      load(argument);
    } else {
      write_diagnostic("[X] Unknown command '" + name + "'. Type :help for the commands.\n");
      failed_ = true;
    }
    flush_program_output();
    return Step::Continue;
  }

  void load(const std::string& path) {
    if (path.empty()) {
      write_diagnostic("[X] :load needs a file name.\n");
      failed_ = true;
      return;
    }
    auto read = read_file_utf8(path);
    if (!read) {
      write_diagnostic("[X] Unable to read '" + path + "': " + read.error() + "\n");
      failed_ = true;
      return;
    }
    g_interrupt.store(false);
    if (!session_.run(read.value(), path)) failed_ = true;
    g_interrupt.store(false);
  }

  Session session_;
  bool failed_ = false;
};

// ---- reading entries without a terminal ----

int run_piped(Repl& repl) {
  std::string entry;
  std::string line;
  while (std::getline(std::cin, line)) {
    entry += line;
    entry += '\n';
    if (!entry_is_complete(entry)) continue;
    if (repl.handle(entry) == Step::Quit) {
      entry.clear();
      break;
    }
    entry.clear();
  }
  if (!trim(entry).empty()) repl.handle(entry);  // cut off: the parser says where
  return repl.any_failed() ? 1 : 0;
}

// ---- reading entries on a terminal ----

std::filesystem::path history_path() {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::filesystem::path base;
  if (state != nullptr && state[0] == '/') {
    base = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    base = std::filesystem::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return base / "vantorel" / "history";
}

Repl* g_repl = nullptr;
bool g_continuing = false;

const char* prompt(EditLine*) { return g_continuing ? kContinuationPrompt : kPrompt; }

// Reads one character for libedit. Unlike libedit's own reader, a read that Ctrl-C
// interrupts ends the line at once (its own retries the read once).
int read_char(EditLine*, wchar_t* out) {
  std::mbstate_t state{};
  for (std::size_t count = 1;; ++count) {
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0) {
      if (errno == EINTR && !g_interrupt.load()) {
        --count;
        continue;
      }
      return -1;
    }
    if (n == 0) return 0;
    wchar_t wc = 0;
    // The state holds the bytes of a character seen so far; each call adds one.
    const std::size_t used = std::mbrtowc(&wc, &byte, 1, &state);
    if (used == static_cast<std::size_t>(-2) && count < MB_LEN_MAX) continue;  // more to come
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2)) {
      *out = 0xFFFD;  // not UTF-8: the replacement character, and on
      return 1;
    }
    *out = wc;
    return 1;
  }
}

unsigned char complete(EditLine* el, int) {
  const LineInfo* line = el_line(el);
  std::string before(line->buffer, line->cursor);
  std::size_t start = before.size();
  while (start > 0) {
    const unsigned char c = static_cast<unsigned char>(before[start - 1]);
    if (!(std::isalnum(c) || c == '_' || c == '.' || c >= 0x80)) break;
    --start;
  }
  const std::string word = before.substr(start);
  const std::vector<std::string> found = g_repl->completions(word);
  if (found.empty()) return CC_REFRESH_BEEP;
  std::string common = found.front();
  for (const std::string& f : found) {
    std::size_t n = 0;
    while (n < common.size() && n < f.size() && common[n] == f[n]) ++n;
    common.resize(n);
  }
  if (common.size() > word.size()) {
    el_insertstr(el, common.substr(word.size()).c_str());
    return CC_REFRESH;
  }
  std::string listing = "\n";
  for (const std::string& f : found) listing += f + "  ";
  listing += "\n";
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  std::fflush(stdout);
  return CC_REDISPLAY;
}

int run_terminal(Repl& repl) {
  // Wide characters in and out need a UTF-8 locale; the language's text is UTF-8.
  if (std::setlocale(LC_CTYPE, "") == nullptr || MB_CUR_MAX == 1) {
    std::setlocale(LC_CTYPE, "C.UTF-8");
  }
  g_repl = &repl;
  EditLine* el = el_init("vantorel", stdin, stdout, stderr);
  History* history_list = history_init();
  HistEvent ev;
  history(history_list, &ev, H_SETSIZE, kHistorySize);
  const std::filesystem::path path = history_path();
  if (!path.empty()) history(history_list, &ev, H_LOAD, path.c_str());
  el_set(el, EL_EDITOR, "emacs");
  el_set(el, EL_SIGNAL, 0);
  el_set(el, EL_PROMPT, &prompt);
  el_set(el, EL_HIST, history, history_list);
  el_set(el, EL_GETCFN, &read_char);
  el_set(el, EL_ADDFN, "vrl-complete", "Complete a name", &complete);
  el_set(el, EL_BIND, "^I", "vrl-complete", nullptr);
  el_source(el, nullptr);  // the user's ~/.editrc, if any

  auto remember = [&](const std::string& entry) {
    std::string kept = entry;
    while (!kept.empty() && kept.back() == '\n') kept.pop_back();
    if (trim(kept).empty()) return;
    history(history_list, &ev, H_ENTER, kept.c_str());
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
    history(history_list, &ev, H_SAVE, path.c_str());
  };

  std::string entry;
  for (;;) {
    g_continuing = !entry.empty();
    flush_program_output();
    int count = 0;
    const char* got = el_gets(el, &count);
    if (g_interrupt.exchange(false)) {
      // Ctrl-C while typing: the entry is dropped.
      std::fputs("^C\n", stdout);
      std::fflush(stdout);
      entry.clear();
      continue;
    }
    if (got == nullptr || count <= 0) {
      if (entry.empty()) break;  // Ctrl-D on an empty line
      entry.clear();             // Ctrl-D inside an entry: dropped
      std::fputs("\n", stdout);
      continue;
    }
    entry += got;
    if (entry.back() != '\n') entry += '\n';
    if (!entry_is_complete(entry)) continue;
    remember(entry);
    const Step step = repl.handle(entry);
    entry.clear();
    if (step == Step::Quit) break;
  }
  std::fputs("\n", stdout);
  history_end(history_list);
  el_end(el);
  g_repl = nullptr;
  return 0;
}

}  // namespace

bool entry_is_complete(std::string_view text) {
  long depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '/':
        if (i + 1 < text.size() && text[i + 1] == '/') {
          i = text.find('\n', i);
          if (i == std::string_view::npos) i = text.size();
        }
        break;
      case '(':
      case '{':
      case '[': ++depth; break;
      case ')':
      case '}':
      case ']': --depth; break;
      default: break;
    }
  }
  return !in_string && depth <= 0;
}

int run_repl() {
  install_sigint_handler();
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  int status = 0;
  bool idle = true;
  {
    auto repl = std::make_unique<Repl>();
    status = terminal ? run_terminal(*repl) : run_piped(*repl);
    idle = repl->session().stop();
    if (idle)
      repl.reset();
    else
      (void)repl.release();
  }
  flush_program_output();
  std::fflush(stdout);
  // Actors still running hold worker threads that cannot be joined: end without them.
  if (!idle) std::_Exit(status);
  return status;
}

}  // namespace vantorel
