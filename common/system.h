#pragma once
// Small services the launcher's parts share: folders, programs, processes, the registry.
#include <cstdint>
#include <string>

#include "common/file_path.h"

// Creates one folder level when nothing of that name exists; failures are ignored.
void create_directory(const FilePath& path);

// Creates every missing folder level of path: each prefix that ends before a separator, and the
// whole path unless it ends with one. Failures are ignored; they show when a file is made there.
void create_folders_on_the_way(const std::string& path);

// Starts a program or opens a document through the shell, inheriting the current folder; the
// result is not looked at and nobody waits.
enum class ShowMode { normal, hidden };
void start_program(const std::string& file, const std::string& arguments, ShowMode show = ShowMode::normal);

// Number of running processes whose executable name is exactly exe_name (case-sensitive), modulo
// 256. The id of the last match goes to process_id when given.
std::uint8_t count_processes(const std::string& exe_name, std::uint32_t* process_id = nullptr);

// Reads the default value of a key under HKEY_CLASSES_ROOT (at most 259 characters, as path_length
// counts them). Returns 0 and
// fills out, or the system's status and leaves out unchanged.
long read_registry(const std::string& sub_key, std::string& out);
