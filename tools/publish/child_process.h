#pragma once
// Running another program (rclone) from the publishing tool and waiting for it.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace publish {

// What a program said, when it was captured.
struct ChildOutput {
  std::string output;  // its standard output
  std::string errors;  // its standard error
};

// How a program failed to end with exit status 0.
struct ChildFailure {
  enum Kind {
    not_started,  // it could not be run at all
    exit_status,  // it ended by itself with another status
    signal,       // a signal ended it
    interrupted,  // it was stopped because cancel became true
  } kind = not_started;
  int number = 0;  // the exit status or the signal
  // "exit status 3", "ended by signal 15", "interrupted", "could not start rclone: ..."
  std::string words;
  ChildOutput said;  // what it said before it ended

  bool ended_with(int status) const { return kind == exit_status && number == status; }
};

using ChildResult = Result<ChildOutput, ChildFailure>;

// Runs program with args (args[0] is the first argument, not the program name), found through PATH
// when it holds no "/". Standard input is /dev/null; standard output and error are either shared with
// this process or captured into ChildOutput::output and errors. With error_lines, standard error is
// not shared but handed to it line by line as the child writes it (and not kept in errors). The
// child ends when this process dies, so a killed run never leaves a transfer going on behind it.
// When cancel becomes true the child is asked to stop (SIGTERM) and the call returns once it has.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      const std::atomic<bool>* cancel = nullptr,
                      const std::function<void(const std::string&)>& error_lines = {});

}  // namespace publish
