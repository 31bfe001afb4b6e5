// The canonical text of a program, for `vantorel fmt` and the editor's formatting: printed
// from the syntax tree, with the comments the parser skips put back where they stood.
// One style, no options: two spaces per level, one statement per line, braces on the line
// of their construct, no parentheses the tree does not need.
#pragma once

#include <string>
#include <string_view>

#include "front/parser.hpp"

namespace vantorel {

// The text of `parsed` (from parse_tolerant over `source`, without errors) in the
// canonical style. Every comment is kept, in order: one that stood on a line of its own
// stays on a line of its own before what followed it, one at the end of a line stays at
// the end of that construct's last line, and one inside an expression goes to the next
// line break the printer makes. Single blank lines between statements and members are
// kept; longer runs become one. Left-associative chains are printed in a loop, like every
// other walk (ast::chain_child). The caller checks that the result parses to the same
// tree (driver/fmt.cpp).
std::string print_program(const TolerantParse& parsed, std::string_view source);

}  // namespace vantorel
