#pragma once
// What stood in the way of an operation of the publishing tool: the words an operator reads, and
// whether the run was stopped on request rather than by a fault, which decides the exit status
// (130 for an interruption) and whether "nothing was changed" may be said.
#include <string>
#include <utility>

#include "common/result.h"

namespace publish {

enum class ErrorKind {
  failed,       // refused or failed: the words say why
  interrupted,  // the cancel flag stopped it (Ctrl-C, SIGTERM)
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string words;

  bool interrupted() const { return kind == ErrorKind::interrupted; }
};

// The words of an interruption, wherever one ends an operation.
inline constexpr const char* interrupted_words = "interrupted";

[[nodiscard]] inline Failure<Error> failed(std::string words) {
  return failure(Error{ErrorKind::failed, std::move(words)});
}
[[nodiscard]] inline Failure<Error> interruption() {
  return failure(Error{ErrorKind::interrupted, interrupted_words});
}

}  // namespace publish
