// Where a program's output and the toolchain's diagnostics go. Program output is
// buffered for speed, yet a line written is on its way within a few tens of
// milliseconds even when standard output is a pipe (a server's log read by `tee`), every
// diagnostic line is preceded by a flush of what the program wrote before it (a terminal
// showing both keeps their order), and an interrupt or termination request flushes before
// the process ends.
//
// Tests: tests/programs/ (order of output and errors), tests/output/ (pipes and signals).
#pragma once

#include <string_view>

namespace vantorel {

// Writes program output (`transmit`) to standard output.
void write_program_output(std::string_view text);
// Flushes program output now.
void flush_program_output();
// Writes a diagnostic line (the text includes its line feed) to standard error, after
// flushing program output.
void write_diagnostic(std::string_view text);
// From now on SIGINT and SIGTERM flush program output and end the process with status
// 128 + the signal (130, 143). Call before the process starts its other threads: the
// signals are blocked in the calling thread and every thread it starts, and one thread
// of its own takes them.
void flush_and_exit_on_signals();

}  // namespace vantorel
