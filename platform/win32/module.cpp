#include "platform/module.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/wide_text.h"

namespace platform {

std::string executable_file_name() {
  // The buffer grows until the whole name fits: a name cut at MAX_PATH would name another folder.
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) {
      std::wstring_view name(buf.data(), n);
      // Started through a "\\?\" path, the name carries the prefix: the launcher shows and stores
      // the plain form, which the wide calls take back as they take any other path.
      if (name.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + win32::utf8(name.substr(8));
      if (name.starts_with(L"\\\\?\\") && name.size() > 6 && name[5] == L':')
        return win32::utf8(name.substr(4));
      return win32::utf8(name);
    }
    if (buf.size() >= 32768) return {};
    buf.resize(buf.size() * 2);
  }
}

void harden_dll_loading() {
  // A game folder is writable by anyone who drops files into it: a DLL there under a system name
  // must never be loaded. SetDefaultDllDirectories is missing on systems without the loader update,
  // so it is looked up; where it is missing, at least the current folder leaves the search.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  const auto set_default = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                        ::GetProcAddress(kernel, "SetDefaultDllDirectories")))
                                  : nullptr;
  if (!set_default || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryW(L"");
}

// The Windows program links its window in; Windows loads no library from memory without writing it
// to a file first, which a game folder must not be trusted with.
void* load_module_image(const char* name, const unsigned char*, std::size_t, const char*, std::string* why) {
  *why = std::string(name) + " is linked into the Windows program";
  return nullptr;
}

void* load_system_library(const char* name, std::string* why) {
  const auto file = win32::wide(name);
  HMODULE library = file ? ::LoadLibraryExW(file->c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) : nullptr;
  if (!library) *why = std::string(name) + ": error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(library);
}

void* library_function(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace platform
