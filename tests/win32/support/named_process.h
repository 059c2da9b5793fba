#pragma once
// A running program under a chosen executable name: a copy of rm_test_child.exe, started from a folder
// of its own, ended at the end of the test unless something else ended it first. The Windows form of
// the POSIX support/named_process.h, with the same interface.
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/test_child.h"

class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& name) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    // The name is UTF-8, as the launcher keeps names.
    const fs::path program = fs::absolute(folder / path_of(name));
    fs::copy_file(test_child_program(), program);
    std::wstring command_line = L"\"" + program.wstring() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         fs::absolute(folder).c_str(), &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
      pid_ = info.dwProcessId;
    }
    // Wait until the system's process list shows it.
    for (int i = 0; i < 400 && !listed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~NamedProcess() {
    if (!process_) return;
    ::TerminateProcess(process_, 99);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  std::uint32_t pid() const { return pid_; }

  // True when the process has been ended by someone else with exit code 0, as the launcher ends it
  // (the program itself never exits with 0). A process still running is given a few seconds.
  bool was_killed() {
    if (!process_) return false;
    for (int i = 0; i < 400 && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    DWORD code = STILL_ACTIVE;
    return ::GetExitCodeProcess(process_, &code) && code == 0;
  }
  // True while the process runs.
  bool running() { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

 private:
  bool listed() const {
    bool found = false;
    platform::for_each_process(
        [&](std::uint32_t pid, const std::vector<std::string>&) { found |= pid == pid_; });
    return found;
  }

  HANDLE process_ = nullptr;
  std::uint32_t pid_ = 0;
};
