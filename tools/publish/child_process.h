#pragma once
// Running another program (rclone) from the publishing tool and waiting for it.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace publish {

struct ChildResult {
  bool started = false;
  int status = -1;         // exit status when it ended by itself, -1 otherwise
  int signal = 0;          // the signal that ended it, 0 when it exited
  bool cancelled = false;  // ended because cancel became true
  std::string output;      // its standard output, when captured
  std::string errors;      // its standard error, when captured
  std::string error;       // why it could not be started

  bool ok() const { return started && status == 0 && signal == 0 && !cancelled; }
  // "exit status 3", "ended by signal 15", "could not start rclone: ..."
  std::string describe() const;
};

// Runs program with args (args[0] is the first argument, not the program name), found through PATH
// when it holds no "/". Standard input is /dev/null; standard output and error are either shared with
// this process or captured into ChildResult::output and errors. With error_lines, standard error is
// not shared but handed to it line by line as the child writes it (and not kept in errors). The
// child ends when this process dies, so a killed run never leaves a transfer going on behind it.
// When cancel becomes true the child is asked to stop (SIGTERM) and the call returns once it has.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      const std::atomic<bool>* cancel = nullptr,
                      const std::function<void(const std::string&)>& error_lines = {});

}  // namespace publish
