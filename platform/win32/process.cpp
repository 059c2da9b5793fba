#include "platform/process.h"

#include <windows.h>
// windows.h first: the Toolhelp and shell headers rely on its types.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <optional>
#include <string>

#include "platform/win32/wide_text.h"

namespace platform {

bool for_each_process(const ProcessVisitor& visit) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    visit(entry.th32ProcessID, {win32::utf8(entry.szExeFile)});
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
  // The shell takes a program, a folder or a web address: the name goes to it as it is, never in
  // the long file form, which it does not know.
  const auto what = win32::wide(file), parameters = win32::wide(arguments);
  if (!what || !parameters) return false;
  // No working folder: what is started inherits the launcher's current folder, the game folder.
  const HINSTANCE result =
      ::ShellExecuteW(nullptr, L"open", what->c_str(), parameters->empty() ? nullptr : parameters->c_str(),
                      nullptr, show == ShowMode::hidden ? SW_HIDE : SW_SHOWNORMAL);
  // The shell answers a number disguised as a handle; above 32 means started.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool run_command_line(const std::string& command_line) {
  // What WinExec does, through the wide call it is made of: the program is the line's first word
  // (quoted or not), shown as SW_SHOW, inheriting the current folder; nobody waits for it.
  std::optional<std::wstring> line = win32::wide(command_line);
  if (!line || line->empty()) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOW;
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(nullptr, line->data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started))
    return false;
  ::CloseHandle(started.hThread);
  ::CloseHandle(started.hProcess);
  return true;
}

}  // namespace platform
