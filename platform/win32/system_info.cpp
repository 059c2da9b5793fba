#include "platform/system_info.h"

#include <winsock2.h>
// winsock2.h before windows.h, or windows.h brings the old winsock.h.
#include <windows.h>

#include <iterator>
#include <thread>

#include "platform/win32/wide_text.h"

namespace platform {
namespace {

// The version the system really is. GetVersionEx answers with the version the executable's manifest
// claims to know (Windows 8 without one), so the kernel's own call is asked instead.
bool real_version(DWORD& major, DWORD& minor) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const auto get = ntdll ? reinterpret_cast<RtlGetVersionFn>(
                               reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                         : nullptr;
  if (!get) return false;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get(&info) != 0) return false;
  major = info.dwMajorVersion;
  minor = info.dwMinorVersion;
  return true;
}

}  // namespace

unsigned hardware_threads() { return std::thread::hardware_concurrency(); }

bool local_time(std::time_t t, std::tm& out) { return ::localtime_s(&out, &t) == 0; }

bool is_windows_xp() {
  DWORD major = 0, minor = 0;
  return real_version(major, minor) && major == 5 && (minor == 1 || minor == 2);
}

std::string windows_folder() {
  wchar_t buf[520];
  const UINT n = ::GetSystemWindowsDirectoryW(buf, std::size(buf));
  if (n == 0 || n >= std::size(buf)) return {};
  return win32::utf8(std::wstring_view(buf, n));
}

bool init_sockets() {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
}

int last_socket_error() { return ::WSAGetLastError(); }

}  // namespace platform
