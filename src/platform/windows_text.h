// Text at the Win32 boundary: the product speaks UTF-8, Windows UTF-16.
// Only the *_win32.cc files use this header.
#pragma once

#include <string>
#include <string_view>

namespace vantorel {

/// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::wstring widen(std::string_view text);
/// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
/// The system's text for an error code (GetLastError), without the line end.
std::string system_error_text(unsigned long code);

}  // namespace vantorel
