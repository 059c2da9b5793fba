#pragma once
// Wine stands in for Windows in the tests, and a few things it cannot do: a Linux file system keeps
// no creation time and no archive flag. Checks of those run on Windows only.
#include <windows.h>

inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}
