#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// Walks a snapshot of the running processes, calling visit once per process with its id and the
// names it may be known by (executable file names, no folder). Returns false when no snapshot could
// be taken.
using ProcessVisitor = std::function<void(std::uint32_t pid, const std::vector<std::string>& names)>;
bool for_each_process(const ProcessVisitor& visit);

bool terminate_process(std::uint32_t pid);

enum class ShowMode { normal, hidden };
// Starts a program or opens a document with the system's default action, inheriting the current
// folder. Does not wait. Returns false when nothing could be started.
bool shell_open(const std::string& file, const std::string& arguments, ShowMode show);
// Runs a whole command line (program and arguments in one text), not waiting for it.
bool run_command_line(const std::string& command_line);

}  // namespace platform
