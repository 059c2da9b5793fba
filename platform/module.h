#pragma once
#include <string>

namespace platform {
// Full file name of the running executable, in the system's own form; empty when unknown.
std::string executable_file_name();
}  // namespace platform
