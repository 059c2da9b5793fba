#include "platform/process.h"

#include <windows.h>
// windows.h first: the Toolhelp and shell headers rely on its types.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>

namespace platform {

bool for_each_process(const ProcessVisitor& visit) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32First(snapshot, &entry); more; more = ::Process32Next(snapshot, &entry)) {
    visit(entry.th32ProcessID, {std::string(entry.szExeFile)});
  }
  ::CloseHandle(snapshot);
  return true;
}

bool terminate_process(std::uint32_t pid) {
  const HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (!process) return false;
  const bool ok = ::TerminateProcess(process, 0) != 0;
  ::CloseHandle(process);
  return ok;
}

bool shell_open(const std::string& file, const std::string& arguments, ShowMode show) {
  // No working folder: what is started inherits the launcher's current folder, the game folder.
  const HINSTANCE result =
      ::ShellExecuteA(nullptr, "open", file.c_str(), arguments.empty() ? nullptr : arguments.c_str(), nullptr,
                      show == ShowMode::hidden ? SW_HIDE : SW_SHOWNORMAL);
  // The shell answers a number disguised as a handle; above 32 means started.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool run_command_line(const std::string& command_line) {
  return ::WinExec(command_line.c_str(), SW_SHOW) > 31;
}

void end_process_now(int status) {
  std::fflush(nullptr);
  ::ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
