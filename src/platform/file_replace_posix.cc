/*
 * Writes new contents to a temporary file, flushes it and renames it over the target, then flushes
 * the parent folder. The two entry points differ in who names the temporary file and in how strict
 * they are: replace_file ignores a failed flush and leaves the temporary file behind on failure,
 * while save_file counts a failed flush as an error and removes its file.
 */
#include "platform/file_replace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& operation, const fs::path& path, int error) {
  return operation + " " + path.string() + ": " + std::strerror(error);
}

// A single write may take fewer bytes than asked, so the view shrinks by what was accepted until
// nothing is left. On false, errno still holds the reason for the caller.
bool write_all(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    contents.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Makes the rename itself durable; best effort.
void flush_folder(const fs::path& target) {
  // A bare name such as "a.json" has no parent path, and opening an empty path would fail, so the
  // current folder stands in.
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace

std::optional<std::string> replace_file(const fs::path& target, const fs::path& temporary, std::string_view contents) {
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return os_error("cannot open", temporary, errno);
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return os_error("cannot write", temporary, error);
    }
    written += static_cast<size_t>(n);
  }
  ::fsync(fd);  // a failed flush is not fatal: the rename still gives old-or-new
  if (::close(fd) != 0 && errno != EINTR) return os_error("cannot close", temporary, errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error("cannot replace", target, errno);
  flush_folder(target);
  return std::nullopt;
}

std::optional<std::string> save_file(const fs::path& target, std::string_view contents) {
  // mkstemp overwrites the six X's in place, so from then on this string is the real name that
  // rename and unlink need.
  std::string temporary = target.string() + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return std::string(std::strerror(errno));
  // mkstemp makes the file private; a saved file gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  int error = 0;
  if (!write_all(fd, contents) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  // Skipped after any earlier error, so a partly written file never reaches the target.
  if (error == 0 && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return std::string(std::strerror(error));
  }
  flush_folder(target);
  return std::nullopt;
}

}  // namespace vantorel
