// The four file services behind `fs.airlock`, `fs.write`, `fs.exists` and `fs.delete`,
// with their protection checks. They take the operands the interpreter popped (text and
// taint bit) and return the result or the service error, which the interpreter routes to
// an `explore` handler like every service error.
//
// Tests: tests/programs/files/.
#pragma once

#include <string>

#include "support/result.hpp"

namespace vantorel {

class VM;

// The service handlers (see handlers.cpp): pop the operands, run the service below and push
// its result.
Result<void> service_fs_airlock(VM& vm);
Result<void> service_fs_write(VM& vm);
Result<void> service_fs_exists(VM& vm);
Result<void> service_fs_delete(VM& vm);

// The file's text (to be pushed tainted). The path is checked before the read, the
// normalised content after it.
Result<std::string> fs_airlock(const std::string& path, bool path_tainted);

// Both checks (path, then content) run before the file system is touched.
Result<void> fs_write(const std::string& path, bool path_tainted, const std::string& content,
                      bool content_tainted);

// Something (file or directory) exists at the path; an inaccessible path counts as absent.
Result<bool> fs_exists(const std::string& path, bool path_tainted);

// Removes a file; a directory is refused by the operating system.
Result<void> fs_delete(const std::string& path, bool path_tainted);

}  // namespace vantorel
