#pragma once
#include <string>
#include <vector>

#include "publish/publish.h"

namespace publish {

struct CommandLine {
  enum Kind { run, help, usage_error } kind = usage_error;
  PublishOptions options;
  std::string error;
};

// Reads the arguments after the program name.
CommandLine parse_command_line(const std::vector<std::string>& args);
std::string usage_text();

}  // namespace publish
