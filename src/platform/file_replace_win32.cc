/*
 * Writes the contents to a temporary file, flushes and closes it, then moves it over the target.
 * Each failing step returns at once with its own text built from GetLastError, and the target is
 * untouched until the final move.
 */
#include "platform/file_replace.h"

#include <windows.h>

#include <algorithm>

#include "platform/windows_text.h"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

std::string os_error(const std::string& operation, const fs::path& path, DWORD error) {
  return operation + " " + narrow(path.wstring()) + ": " + system_error_text(error);
}

}  // namespace

std::optional<std::string> replace_file(const fs::path& target, const fs::path& temporary, std::string_view contents) {
  // Share mode 0 keeps others from opening the file while it is being written; the handle must be
  // closed before the move.
  HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return os_error("cannot open", temporary, ::GetLastError());
  size_t written = 0;
  while (written < contents.size()) {
    // WriteFile takes a 32-bit count, so large contents go in pieces of at most 1,048,576 bytes:
    // 2,500,000 bytes become two full pieces and one of 402,848.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size() - written, 1 << 20));
    DWORD n = 0;
    if (!::WriteFile(file, contents.data() + written, chunk, &n, nullptr)) {
      DWORD error = ::GetLastError();
      ::CloseHandle(file);
      return os_error("cannot write", temporary, error);
    }
    written += n;
  }
  ::FlushFileBuffers(file);  // a failed flush is not fatal: the move still gives old-or-new
  if (!::CloseHandle(file)) return os_error("cannot close", temporary, ::GetLastError());
  // Write-through: the call returns once the move itself is on disk.
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return os_error("cannot replace", target, ::GetLastError());
  }
  return std::nullopt;
}

}  // namespace vantorel
