#pragma once
// What stood in the way of an operation of the publishing tool: the words an operator reads, and
// whether the run was stopped on request or never started for arguments it does not take rather than
// by a fault, which decides the exit status (130 for an interruption, 2 for bad arguments), whether
// "nothing was changed" may be said and whether the operator is pointed to --help.
#include <string>
#include <utility>

#include "common/result.h"

namespace publish {

enum class ErrorKind {
  failed,       // refused or failed: the words say why
  interrupted,  // the cancel flag stopped it (Ctrl-C, SIGTERM)
  usage,        // the command line asks for what the tool does not do: the words say what
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string words;

  bool interrupted() const { return kind == ErrorKind::interrupted; }
};

// The exit status of a run that ended with error: 130 when it was interrupted, as a shell reports a
// program that SIGINT ended; 2 for bad arguments; 1 for a refusal or a failure.
inline int exit_status_of(const Error& error) {
  switch (error.kind) {
    case ErrorKind::interrupted:
      return 130;
    case ErrorKind::usage:
      return 2;
    case ErrorKind::failed:
      break;
  }
  return 1;
}

// The words of an interruption, wherever one ends an operation.
inline constexpr const char* interrupted_words = "interrupted";

[[nodiscard]] inline Failure<Error> failed(std::string words) {
  return failure(Error{ErrorKind::failed, std::move(words)});
}
[[nodiscard]] inline Failure<Error> misused(std::string words) {
  return failure(Error{ErrorKind::usage, std::move(words)});
}
[[nodiscard]] inline Failure<Error> interruption() {
  return failure(Error{ErrorKind::interrupted, interrupted_words});
}

}  // namespace publish
