// `vantorel fmt [--check] FILE...`: rewrites source files in the one canonical style
// (front/printer.hpp), or with --check lists the files it would change. It never writes
// a text it has not re-parsed to the same tree with the same comments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vantorel {

// The canonical text of `source`, or why there is none: the first syntax or lexical error
// ("line:column: message"), or a formatted text that would not parse back to the same
// tree and comments (a fault of the printer, reported instead of written). The editor's
// formatting request uses this too.
Result<std::string> format_source(std::string_view source);

// The command; `files` are the arguments after `fmt`. Exit status: 0 when every file is
// formatted (or, with --check, already was); 1 when a file does not parse, could not be
// written or, with --check, would change; 64 without files; 66 when a file is unreadable.
int run_fmt(const std::vector<std::string>& arguments);

}  // namespace vantorel
