// Whole-file reading and writing with the error descriptions every part of the toolchain
// reports: the operating system's message and " (os error N)", or "stream did not
// contain valid UTF-8".
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vantorel {

// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

inline constexpr const char* kNotUtf8Text = "stream did not contain valid UTF-8";
// A path with a NUL byte would reach the operating system cut short at the NUL, naming
// another file than the program did; such paths are refused with this description.
inline constexpr const char* kNulInPathText = "file name contained an unexpected NUL byte";

inline bool path_has_nul(std::string_view path) {
  return path.find('\0') != std::string_view::npos;
}

// The description of a read given up because the file holds more than the reader's limit.
inline constexpr const char* kFileTooLargeText = "file is larger than the limit";
inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

// The whole file's bytes; the error is the description alone. A file that holds more than
// `max_bytes` is not read to its end (kFileTooLargeText).
Result<std::string> read_file_bytes(const std::string& path, std::size_t max_bytes = kNoReadLimit);

// The whole file as UTF-8 text; the error is the description alone.
Result<std::string> read_file_utf8(const std::string& path, std::size_t max_bytes = kNoReadLimit);

// Creates or truncates the file and writes all of `content`; the error is the description.
// Errors reported only when the file is closed (a full disk on some file systems) count.
Result<void> write_file(const std::string& path, std::string_view content);

}  // namespace vantorel
