// Where a run ended in an error: the failing instruction's source position and the call
// stack, read from the chunk's line table. Only computed when VANTOREL_BACKTRACE asks for
// it and an error has already ended the run, so running code never pays for it.
// Covered by tests/programs/backtrace/.
#include <string>
#include <vector>

#include "support/source_map.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// A runaway recursion has up to kMaxCallDepth frames; its report shows the innermost
// calls, where the error is, and the outermost, where the recursion began, and counts
// the rest: a few dozen lines say everything a long listing would.
constexpr std::size_t kInnermostFramesShown = 16;
constexpr std::size_t kOutermostFramesShown = 4;

}  // namespace

Result<VMOutcome> VM::run_to_yield() {
  if (wait_.active) [[unlikely]] {
    // Back from a service wait: the service finishes first, and may wait again.
    if (Result<void> resumed = resume_wait(); !resumed.ok()) {
      if (!unwind_to_handler(Value::string(resumed.error()))) {
        std::string error = resumed.error();
        if (backtrace_enabled()) error += backtrace();
        return make_error(std::move(error));
      }
    } else if (wait_.active) {
      return VMOutcome::Waiting;
    }
  }
  Result<VMOutcome> r = execute();
  if (!r.ok() && backtrace_enabled() && r.error() != kProgramJettisoned) [[unlikely]] {
    return make_error(r.error() + backtrace());
  }
  return r;
}

std::string VM::backtrace() const {
  const Chunk& code = *chunk_arc_;
  const LineTable& lines = code.lines;
  // ip has moved past the failing instruction (an error before any instruction ran
  // leaves it at 0).
  const std::size_t failed = ip_ == 0 ? 0 : static_cast<std::size_t>(ip_ - 1);
  std::string out;
  if (const SourceScope* scope = lines.scope_at(failed)) {
    out += "\n  at " + describe_position(*scope->file, lines.offset_at(failed));
  }
  // One entry per running function: the failing one, then each caller at its call.
  std::vector<std::size_t> sites{failed};
  for (std::size_t i = frames_len_; i-- > 0;) {
    std::uint64_t return_ip = frames_[i].return_ip;
    // A library method's callback returns into the method, which was called here.
    if (return_ip == code.code.size()) {
      if (std::uint64_t caller = caller_of_callback(i)) return_ip = caller;
    }
    // An actor's or a task's first function returns to the end of the code: no caller.
    if (return_ip == 0 || return_ip >= code.code.size()) break;
    sites.push_back(static_cast<std::size_t>(return_ip - 1));
  }
  auto frame_line = [&](std::size_t site) {
    const SourceScope* scope = lines.scope_at(site);
    if (scope == nullptr) return std::string("\n  in <unknown>");
    LineColumn at = line_column(scope->file->text, lines.offset_at(site));
    return "\n  in " + scope->function + " at " + scope->file->path + ":" + std::to_string(at.line);
  };
  if (out.empty() && lines.scope_at(sites.back()) == nullptr) return out;  // no table
  const std::size_t shown = kInnermostFramesShown + kOutermostFramesShown;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    if (sites.size() > shown && i == kInnermostFramesShown) {
      out += "\n  ... " + std::to_string(sites.size() - shown) + " more calls";
      i = sites.size() - kOutermostFramesShown;
    }
    out += frame_line(sites[i]);
  }
  return out;
}

}  // namespace vantorel
