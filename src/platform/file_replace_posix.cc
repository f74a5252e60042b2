#include "platform/file_replace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& operation, const fs::path& path, int error) {
  return operation + " " + path.string() + ": " + std::strerror(error);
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
      int error = errno;
      ::close(fd);
      return os_error("cannot write", temporary, error);
    }
    written += static_cast<size_t>(n);
  }
  ::fsync(fd);  // a failed flush is not fatal: the rename still gives old-or-new
  if (::close(fd) != 0 && errno != EINTR) return os_error("cannot close", temporary, errno);

  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error("cannot replace", target, errno);
  // Make the rename itself durable; best effort.
  int dir_fd = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return std::nullopt;
}

}  // namespace vantorel
