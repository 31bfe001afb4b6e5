// `vantorel repl`: the interactive session. Each entry is compiled behind the entries
// before it and run on the same actor 1, so what one entry defines the next can use.
#pragma once

#include <string_view>

namespace vantorel {

// Runs a session on standard input until its end (Ctrl-D, `:quit`, or the end of the
// input). On a terminal it edits lines with libedit and keeps a history; otherwise it
// reads entries line by line without a prompt. Returns the exit status: 1 when standard
// input is not a terminal and an entry failed, else 0.
int run_repl();

// Whether `text` is a whole entry: no brace, parenthesis or bracket left open and no
// string unterminated (comments and strings are skipped). A surplus closing bracket counts
// as whole, for the parser to report.
bool entry_is_complete(std::string_view text);

}  // namespace vantorel
