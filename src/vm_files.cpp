// File services. Paths are used as given (relative to the working directory); a tainted
// argument is checked in its normalised form, an untainted one as written, and text read
// from a file is always normalised before its content check.
#include "vm_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_io.hpp"
#include "security.hpp"
#include "vm.hpp"

namespace vantorel {

namespace {

// Each file service pops its string arguments from the VM, runs the security engine's checks on
// them, then does the file operation and pushes one result. The path check always runs before any
// disk access; it sees the normalised text for a tainted argument and the raw text otherwise.
// fs_airlock also checks what it read, normalised, but hands back the text as read. fs_write
// applies both write-content and payload checks to one shared form. Errors name the service, the
// path and the OS reason.
const SecurityEngine& engine() { return SecurityEngine::global(); }

// The form returned here is only ever given to checks; the file operations below still receive the
// string as the caller passed it.
std::string check_form(const std::string& text, bool tainted) {
  return tainted ? engine().normalize(text) : text;
}

// A set Refusal becomes an error holding its value, and an empty one becomes success, so each
// check can share one early-return pattern.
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
  // Computing the form once lets both content checks see the same text and normalises at most
  // once.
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
  // A path holding NUL cannot pass to stat as a C string. It answers false here rather than
  // failing, unlike fs_delete.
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

Result<void> service_fs_airlock(VM& vm) {
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  Result<std::string> text = fs_airlock(path->text, path->tainted);
  if (!text) return std::move(text).take_error();
  vm.push_external_string(Value::string(*text));
  return {};
}

Result<void> service_fs_write(VM& vm) {
  // Content sits on top of the stack and the path below it, so a script pushes the path first.
  Result<VM::PoppedString> content = vm.pop_string();
  if (!content) return std::move(content).take_error();
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  Result<void> written = fs_write(path->text, path->tainted, content->text, content->tainted);
  if (!written) return written;
  // An empty Value is pushed so the service still leaves exactly one result on the stack.
  vm.push(Value());
  return {};
}

Result<void> service_fs_exists(VM& vm) {
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  Result<bool> exists = fs_exists(path->text, path->tainted);
  if (!exists) return std::move(exists).take_error();
  vm.push(Value::boolean(*exists));
  return {};
}

Result<void> service_fs_delete(VM& vm) {
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  Result<void> deleted = fs_delete(path->text, path->tainted);
  if (!deleted) return deleted;
  vm.push(Value());
  return {};
}

}  // namespace vantorel
