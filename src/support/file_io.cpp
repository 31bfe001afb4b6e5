// POSIX file access: read(2)/write(2) loops that survive EINTR and short transfers.
#include "support/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/utf8.hpp"

namespace vantorel {

std::string os_error_text(int error_number) {
  return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) +
         ")";
}

Result<std::string> read_file_bytes(const std::string& path, std::size_t max_bytes) {
  if (path_has_nul(path)) return make_error(kNulInPathText);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error(os_error_text(errno));
  std::string out;
  // A regular file's size is known: one allocation instead of a doubling series of
  // copies. The size is only a hint (the file may change while it is read), and one
  // beyond kMaxSizeHint (a sparse file, say) is not trusted with an allocation up front.
  constexpr off_t kMaxSizeHint = off_t{256} << 20;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      st.st_size <= kMaxSizeHint && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return make_error(os_error_text(e));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return make_error(kFileTooLargeText);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_file_utf8(const std::string& path, std::size_t max_bytes) {
  Result<std::string> bytes = read_file_bytes(path, max_bytes);
  if (bytes && !utf8_valid(*bytes)) return make_error(kNotUtf8Text);
  return bytes;
}

Result<void> write_file(const std::string& path, std::string_view content) {
  if (path_has_nul(path)) return make_error(kNulInPathText);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return make_error(os_error_text(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return make_error(os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return make_error(os_error_text(errno));
  return {};
}

}  // namespace vantorel
