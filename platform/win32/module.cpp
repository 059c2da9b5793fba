#include "platform/module.h"

#include <windows.h>

#include <string>

namespace platform {

std::string executable_file_name() {
  // MAX_PATH as the launcher has always used: a longer name comes back cut and is not used.
  char buf[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(buf, n);
}

void harden_dll_loading() {
  // A game folder is writable by anyone who drops files into it: a DLL there under a system name
  // must never be loaded. SetDefaultDllDirectories is missing on systems without the loader update,
  // so it is looked up; where it is missing, at least the current folder leaves the search.
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  const auto set_default = kernel ? reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(
                                        ::GetProcAddress(kernel, "SetDefaultDllDirectories")))
                                  : nullptr;
  if (!set_default || !set_default(LOAD_LIBRARY_SEARCH_SYSTEM32)) ::SetDllDirectoryA("");
}

// The Windows program links its window in; Windows loads no library from memory without writing it
// to a file first, which a game folder must not be trusted with.
void* load_module_image(const char* name, const unsigned char*, std::size_t, const char*, std::string* why) {
  *why = std::string(name) + " is linked into the Windows program";
  return nullptr;
}

void* load_system_library(const char* name, std::string* why) {
  HMODULE library = ::LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) *why = std::string(name) + ": error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(library);
}

void* library_function(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace platform
