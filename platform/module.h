#pragma once
#include <cstddef>
#include <string>

namespace platform {
// Full file name of the running executable, in the system's own form; empty when unknown.
std::string executable_file_name();
// Keeps the program from loading libraries out of its own or the current folder (Windows: system
// folder only). The launcher's main calls it first, before anything can load a library.
void harden_dll_loading();
// Loads a part of the program that it carries as the bytes of a library, and returns the address of
// its function entry; null, with the system's reason in why, when it cannot. The part stays loaded
// until the program ends.
void* load_module_image(const char* name, const unsigned char* bytes, std::size_t size, const char* entry,
                        std::string* why);
// Loads a library of the system by its file name (the system's own search, never the program's or the
// current folder); null, with the system's reason in why, when it cannot. It stays loaded until the
// program ends.
void* load_system_library(const char* name, std::string* why);
// The address of a function of a library from load_system_library; null when it has none of that name.
void* library_function(void* library, const char* name);
}  // namespace platform
