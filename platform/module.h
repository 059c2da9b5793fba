#pragma once
#include <string>

namespace platform {
// Full file name of the running executable, in the system's own form; empty when unknown.
std::string executable_file_name();
// Keeps the program from loading libraries out of its own or the current folder (Windows: system
// folder only). The launcher's main calls it first, before anything can load a library.
void harden_dll_loading();
}  // namespace platform
