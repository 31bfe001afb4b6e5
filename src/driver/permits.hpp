// `vantorel permits FILE --nats`: the publish and subscribe permissions that a program's
// permits imply on a NATS server, as an authorization block for the server's
// configuration. Given to the server, they keep the node from talking on any name its
// program did not declare, whatever the program computes at run time.
//
// Tests: tests/cluster/nats_peers.py (the printed block given to a real server).
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vantorel {

// The permissions block for the program `source` (read from `path`), or the front end's
// first error as its failure line.
Result<std::string> nats_permissions(std::string_view source, std::string_view path);

}  // namespace vantorel
