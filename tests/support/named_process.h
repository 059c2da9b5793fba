#pragma once
// A running program under a chosen executable name: a copy of sleep, started from a folder of its
// own, killed and reaped at the end of the test unless something else ended it first.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

class NamedProcess {
 public:
  NamedProcess(const std::filesystem::path& folder, const std::string& name) {
    namespace fs = std::filesystem;
    fs::create_directories(folder);
    const fs::path program = fs::absolute(folder / name);
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The forked test is not yet the program: wait until the system shows its executable.
    std::error_code ec;
    for (int i = 0; i < 400 && fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) != program; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~NamedProcess() {
    if (reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }

  // True when the process has been killed by someone. It is reaped then; a process still running is
  // given a few seconds to show that it was signalled (the signal may still be on its way).
  bool was_killed() {
    for (int i = 0; i < 400; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // True while the process runs (not ended, not a zombie waiting to be reaped).
  bool running() {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) reaped_ = true;
    return r == 0;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};
