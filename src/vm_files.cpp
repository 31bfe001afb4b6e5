// File services. Paths are used as given (relative to the working directory); a tainted
// argument is checked in its normalised form, an untainted one as written, and text read
// from a file is always normalised before its content check.
#include "vm_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"
#include "security.hpp"

namespace vantorel {

namespace {

const SecurityEngine& engine() { return SecurityEngine::global(); }

std::string check_form(const std::string& text, bool tainted) {
  return tainted ? engine().normalize(text) : text;
}

Result<void> refused(const Refusal& r) {
  if (r) return make_error(*r);
  return {};
}

}  // namespace

Result<std::string> fs_airlock(const std::string& path, bool path_tainted) {
  if (auto r = refused(engine().check_path(check_form(path, path_tainted))); !r) {
    return std::move(r).take_error();
  }
  auto text = read_file_utf8(path);
  if (!text) return make_error("fs.airlock: cannot read '" + path + "': " + text.error());
  if (auto r = refused(engine().check_payload(engine().normalize(text.value()))); !r) {
    return std::move(r).take_error();
  }
  return std::move(text).value();
}

Result<void> fs_write(const std::string& path, bool path_tainted, const std::string& content,
                      bool content_tainted) {
  if (auto r = refused(engine().check_path(check_form(path, path_tainted))); !r) return r;
  const std::string content_form = check_form(content, content_tainted);
  if (auto r = refused(engine().check_write_content(content_form)); !r) return r;
  if (auto r = refused(engine().check_payload(content_form)); !r) return r;
  auto written = write_file(path, content);
  if (!written) return make_error("fs.write: cannot write '" + path + "': " + written.error());
  return {};
}

Result<bool> fs_exists(const std::string& path, bool path_tainted) {
  if (auto r = refused(engine().check_path(check_form(path, path_tainted))); !r) {
    return std::move(r).take_error();
  }
  if (path_has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> fs_delete(const std::string& path, bool path_tainted) {
  if (auto r = refused(engine().check_path(check_form(path, path_tainted))); !r) return r;
  if (path_has_nul(path)) {
    return make_error("fs.delete: cannot delete '" + path + "': " + kNulInPathText);
  }
  if (::unlink(path.c_str()) != 0) {
    return make_error("fs.delete: cannot delete '" + path + "': " + os_error_text(errno));
  }
  return {};
}

}  // namespace vantorel
