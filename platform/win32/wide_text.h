#pragma once
// The launcher keeps every text as UTF-8; Windows names files in UTF-16. The system's 8-bit calls
// would turn every character outside the code page into "?", so the Win32 layer uses the wide calls
// only, and converts here, at the boundary.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::win32 {

// Nothing for text that is not UTF-8 (the thread's last error then says so): a name is never guessed.
inline std::optional<std::wstring> wide(std::string_view utf8) {
  if (utf8.empty()) return std::wstring();
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) {
    ::SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return std::nullopt;
  }
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, out.data(), n);
  return out;
}

// A name the system gives may hold a lone surrogate, which no UTF-8 text can: it becomes U+FFFD.
inline std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

// Below this many characters a full path is taken by every call as it is; from here on a folder
// could no longer hold a name of 8.3 form, which is where CreateDirectory stops.
inline constexpr std::size_t plain_path_limit = MAX_PATH - 12;

// The path as the wide file calls take it. A path whose full form would reach the plain limit is
// given in its full form with the "\\?\" prefix, which the system takes up to 32767 characters;
// any other path stays as it is, relative ones relative. Nothing when the text is not UTF-8.
inline std::optional<std::wstring> wide_path(std::string_view utf8_path) {
  std::optional<std::wstring> path = wide(utf8_path);
  if (!path || path->empty()) return path;
  const std::wstring& p = *path;
  const bool absolute = (p.size() >= 2 && p[1] == L':') || p[0] == L'\\' || p[0] == L'/';
  std::size_t full_length = p.size();
  if (!absolute) full_length += ::GetCurrentDirectoryW(0, nullptr);
  if (full_length < plain_path_limit) return path;
  // "\\?\" and "\\.\" paths go to the system as they are.
  if (p.size() >= 4 && (p[0] == L'\\' || p[0] == L'/') && (p[1] == L'\\' || p[1] == L'/') &&
      (p[2] == L'?' || p[2] == L'.') && (p[3] == L'\\' || p[3] == L'/'))
    return path;
  // The prefixed form is taken literally: separators, "." and ".." are resolved first.
  const DWORD needed = ::GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return path;
  std::wstring full(needed, L'\0');
  const DWORD n = ::GetFullPathNameW(p.c_str(), needed, full.data(), nullptr);
  if (n == 0 || n >= needed) return path;
  full.resize(n);
  if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
  if (full.size() >= 3 && full[0] == L'\\' && full[1] == L'\\' && full[2] != L'?' && full[2] != L'.')
    return L"\\\\?\\UNC\\" + full.substr(2);
  return path;
}

}  // namespace platform::win32
