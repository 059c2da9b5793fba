#pragma once
// The system's settings store. On Windows it is the registry; on POSIX a small text file with the same
// keys and values, so that what the launcher writes can be seen and checked.
#include <string>

namespace platform {

enum class RegistryRoot { classes_root, current_user };

// Reads a value of a key (empty name: the key's default value). Returns a non-zero status and leaves
// out unchanged when the key does not exist; a key without that value reads as empty text (status 0).
long registry_read(RegistryRoot root, const std::string& key, const std::string& name, std::string& out);
// Creates the key when needed and writes a text value. Returns 0 on success.
long registry_write(RegistryRoot root, const std::string& key, const std::string& name,
                    const std::string& value);

}  // namespace platform
