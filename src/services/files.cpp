// File services. Paths are used as given (relative to the working directory); a tainted
// argument is checked in its normalised form, an untainted one as written, and text read
// from a file is always normalised before its content check. A path is also checked in
// the forms the operating system will read it in (see check_path_forms).
#include "services/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "protect/engine.hpp"
#include "services/guard.hpp"
#include "services/offload.hpp"
#include "support/file_io.hpp"
#include "vm/vm.hpp"

namespace vantorel {

namespace {

// How many symbolic links are followed by hand when resolving a path whose final link
// dangles; the kernel gives up after 40 as well (its ELOOP limit).
constexpr int kMaxLinkHops = 40;

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// The path with every link resolved, as the file that would be opened. For a path that
// does not exist yet (a file about to be written) that is its resolved directory plus
// its name, following a final link that dangles: open(O_CREAT) creates the link's target.
// Empty when even the directory cannot be resolved (nothing will be opened there).
std::string resolved_form(const std::string& path) {
  std::string current = lexical_path(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    if (auto full = real_path(current)) return *full;
    struct stat st;
    if (::lstat(current.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = ::readlink(current.c_str(), target, sizeof target - 1);
      if (n <= 0) return {};
      std::string link(target, static_cast<std::size_t>(n));
      current = lexical_path(link.front() == '/' ? link : parent_of(current) + "/" + link);
      continue;
    }
    auto dir = real_path(parent_of(current));
    if (!dir) return {};
    return (*dir == "/" ? "" : *dir) + "/" + base_of(current);
  }
  return {};
}

// The rules are written against paths as programs spell them, but the operating system
// reads "/etc/./passwd", "/etc//passwd" and a link to /etc/passwd as /etc/passwd. So a
// path is refused when its check form, the lexically tidied check form or path, or the
// resolved path matches a rule; refusals of the other forms quote the path as given.
// `resolved` receives the resolved path (empty for a path that never reaches the file
// system), which also tells a policy's directory-scoped exclusions where the file is. A
// report on one form is enough: the others would only repeat it.
Result<void> check_path_forms(const std::string& path, bool tainted, std::string& resolved) {
  const bool scoped = policy_scopes_files();
  if (scoped && !path_has_nul(path)) resolved = resolved_form(path);
  const std::string form = check_form(path, tainted);
  Inspection what{.point = CheckPoint::Path,
                  .set = RuleSetId::Path,
                  .text = form,
                  .inspected = form,
                  .subject = path,
                  .file = scoped ? std::string_view(resolved) : std::string_view()};
  Verdict verdict = inspect(what);
  if (verdict.outcome != Outcome::Pass) return refused(verdict);
  if (path_has_nul(path)) return {};  // never reaches the file system
  if (!scoped) resolved = resolved_form(path);
  std::string others[] = {lexical_path(form), lexical_path(path), resolved};
  for (const std::string& other : others) {
    if (other.empty() || other == form) continue;
    what.text = other;
    what.inspected = path;
    verdict = inspect(what);
    if (verdict.outcome != Outcome::Pass) return refused(verdict);
  }
  return {};
}

// The check of a file's text, read or about to be written.
Inspection file_text(CheckPoint point, RuleSetId set, std::string_view text,
                     const std::string& path, const std::string& resolved) {
  return Inspection{.point = point, .set = set, .text = text, .subject = path, .file = resolved};
}

}  // namespace

Result<std::string> fs_airlock(const std::string& path, bool path_tainted) {
  std::string resolved;
  if (auto r = check_path_forms(path, path_tainted, resolved); !r) {
    return std::move(r).take_error();
  }
  Result<std::string> text = read_file_utf8(path);
  if (!text) return make_error("fs.airlock: cannot read '" + path + "': " + text.error());
  Inspection content = file_text(CheckPoint::Read, RuleSetId::Payload, *text, path, resolved);
  content.incoming = true;
  if (auto r = guard(content); !r) return std::move(r).take_error();
  return std::move(text).value();
}

Result<void> fs_write(const std::string& path, bool path_tainted, const std::string& content,
                      bool content_tainted) {
  std::string resolved;
  if (auto r = check_path_forms(path, path_tainted, resolved); !r) return r;
  const std::string content_form = check_form(content, content_tainted);
  for (RuleSetId set : {RuleSetId::Write, RuleSetId::Payload}) {
    if (auto r = guard(file_text(CheckPoint::Write, set, content_form, path, resolved)); !r) {
      return r;
    }
  }
  Result<void> written = write_file(path, content);
  if (!written) return make_error("fs.write: cannot write '" + path + "': " + written.error());
  return {};
}

Result<bool> fs_exists(const std::string& path, bool path_tainted) {
  std::string resolved;
  if (auto r = check_path_forms(path, path_tainted, resolved); !r) {
    return std::move(r).take_error();
  }
  if (path_has_nul(path)) return false;
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> fs_delete(const std::string& path, bool path_tainted) {
  std::string resolved;
  if (auto r = check_path_forms(path, path_tainted, resolved); !r) return r;
  if (path_has_nul(path)) {
    return make_error("fs.delete: cannot delete '" + path + "': " + kNulInPathText);
  }
  if (::unlink(path.c_str()) != 0) {
    return make_error("fs.delete: cannot delete '" + path + "': " + os_error_text(errno));
  }
  return {};
}

// Opening, reading or writing a file can wait for a long time (a FIFO without a writer, a
// slow network file system), so an actor's transfer runs on the blocking pool while the
// actor is parked: other actors go on.
Result<void> service_fs_airlock(VM& vm) {
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  return offload(
      vm, "fs.airlock",
      [path = std::move(path->text), tainted = path->tainted] { return fs_airlock(path, tainted); },
      [](VM& reader, Result<std::string> text) -> Result<void> {
        if (!text) return std::move(text).take_error();
        reader.push_external_string(Value::string(*text));
        return {};
      });
}

Result<void> service_fs_write(VM& vm) {
  Result<VM::PoppedString> content = vm.pop_string();
  if (!content) return std::move(content).take_error();
  Result<VM::PoppedString> path = vm.pop_string();
  if (!path) return std::move(path).take_error();
  return offload(
      vm, "fs.write",
      [path = std::move(path->text), path_tainted = path->tainted,
       content = std::move(content->text), content_tainted = content->tainted] {
        return fs_write(path, path_tainted, content, content_tainted);
      },
      [](VM& writer, Result<void> written) -> Result<void> {
        if (!written) return written;
        writer.push(Value());
        return {};
      });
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
