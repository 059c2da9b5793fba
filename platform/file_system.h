#pragma once
// File-system services of the operating system. Paths are 8-bit texts as the launcher stores them:
// "\" separators; the implementation turns them into what the system expects.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// The path as the system's calls want it ("\" becomes "/" on POSIX; unchanged on Windows).
std::string native_path(std::string_view path);

enum class EntryKind { none, folder, other };
// What exists under the name, following links.
EntryKind entry_kind(const std::string& path);
// True when the name itself is a symbolic link (a link is never followed when replacing it).
bool is_symlink(const std::string& path);

// Creates one folder level with default permissions; false when it failed.
bool make_folder(const std::string& path);
std::FILE* open_file(const std::string& path, const char* mode);
// Opens a new, empty file for binary writing: whatever file or link is at the name is removed
// first and the file is created exclusively, so nothing is ever written through a link that was
// planted at the name. nullptr when it cannot be created (a folder of that name, no permission).
std::FILE* create_fresh_file(const std::string& path);
// Opens a file for binary appending, creating it when missing; refuses (nullptr) a link at the name.
std::FILE* open_for_append(const std::string& path);
// The calling thread's last system error as the system words it, without a trailing line break.
std::string last_error_text();
bool remove_file(const std::string& path);
// Renames from over to, replacing a file (or a link, never what it points to) already there, a
// read-only one too.
bool replace_file(const std::string& from, const std::string& to);
// Creates a new, empty file under a name that nothing in folder has yet (folder is empty for the
// current folder, or ends with a separator), opened for binary writing and not shared while open.
// Sets path to its full name. nullptr when no file could be created there.
std::FILE* create_unique_file(const std::string& folder, std::string& path);
// Size in bytes, or -1 when the file cannot be looked at.
std::int64_t file_size(const std::string& path);
// The current folder, in the system's own form.
std::string current_folder();
bool set_current_folder(const std::string& path);
// Copies a file over another, keeping the source's permissions (an executable stays executable).
bool copy_file(const std::string& from, const std::string& to);

// Windows file attribute bits as the launcher keeps them.
enum : std::uint32_t {
  attr_read_only = 0x01,
  attr_hidden = 0x02,
  attr_system = 0x04,
  attr_folder = 0x10,
  attr_archive = 0x20,
};
// Lets the file be run as a program where the system keeps such a permission (POSIX); elsewhere
// every file may be run and nothing changes.
bool make_executable(const std::string& path);
// Applies the attribute bits that the system knows (POSIX: read-only only).
bool set_file_attributes(const std::string& path, std::uint32_t attributes);
// Times are seconds since 1970 (UTC). POSIX cannot set a creation time and ignores it.
bool set_file_times(const std::string& path, std::time_t creation, std::time_t access,
                    std::time_t modification);

}  // namespace platform
