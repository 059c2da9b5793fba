#pragma once
// File-system services of the operating system. Paths are 8-bit texts as the launcher stores them:
// "\" separators; the implementation turns them into what the system expects.
#include <compare>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
[[nodiscard]] std::FILE* open_file(const std::string& path, const char* mode);
// Opens a new, empty file for binary writing: whatever file or link is at the name is removed
// first and the file is created exclusively, so nothing is ever written through a link that was
// planted at the name. nullptr when it cannot be created (a folder of that name, no permission).
[[nodiscard]] std::FILE* create_fresh_file(const std::string& path);
// Opens a file for binary appending, creating it when missing; refuses (nullptr) a link at the name.
[[nodiscard]] std::FILE* open_for_append(const std::string& path);
bool remove_file(const std::string& path);
// Renames from over to, replacing a file (or a link, never what it points to) already there, a
// read-only one too.
[[nodiscard]] bool replace_file(const std::string& from, const std::string& to);
// Creates a new, empty file under a name that nothing in folder has yet (folder is empty for the
// current folder, or ends with a separator), opened for binary writing and not shared while open.
// Sets path to its full name. nullptr when no file could be created there. The name is one that
// is_own_temporary_name recognises.
[[nodiscard]] std::FILE* create_unique_file(const std::string& folder, std::string& path);
// True when file_name (a name, not a path) is exactly a name that create_unique_file makes:
// "~ravenmoor-" + 12 lower-case hexadecimal digits + ".tmp". Whatever a killed launcher left under
// such a name is its own and may go; nothing else matches.
bool is_own_temporary_name(std::string_view file_name);
// Size in bytes, or -1 when the file cannot be looked at.
std::int64_t file_size(const std::string& path);
// Moves an open file's position to offset bytes from its start, beyond 2 GiB too.
[[nodiscard]] bool seek_file(std::FILE* file, std::uint64_t offset);
// The current folder, in the system's own form.
std::string current_folder();
[[nodiscard]] bool set_current_folder(const std::string& path);
// Copies a file over another, keeping the source's permissions (an executable stays executable).
// The copy is made beside the target under a name of create_unique_file and then put in its place,
// so the target is either the old file or the whole new one. False, with the system's error kept
// for last_error_text, when it could not be done.
[[nodiscard]] bool copy_file(const std::string& from, const std::string& to);

// The calling thread's last system error as the system words it (strerror of errno on POSIX,
// FormatMessage of GetLastError on Windows), without trailing line breaks.
std::string last_error_text();

struct FolderEntry {
  std::string name;
  bool is_folder = false;  // a folder, or a link that leads to one
  bool is_link = false;    // a symbolic link (Windows: also a junction)
  bool is_file = false;    // a regular file in its own right: no link, folder, device or pipe
};
// The entries of folder (empty for the current folder), without "." and "..", in the system's
// order. False when the folder cannot be read.
[[nodiscard]] bool list_folder(const std::string& folder, std::vector<FolderEntry>& entries);

// What a name leads to, links followed: two names of the same folder or file have equal identities.
// POSIX: device and inode; Windows: volume serial number and file index.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  auto operator<=>(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::string& path);

// What changes when a file's content may have changed: its size, its modification time, the time
// its entry last changed (which no program can set back) and its identity. Times in the system's own
// ticks (POSIX: nanoseconds; Windows: 100 ns), only ever compared with earlier facts of the same file.
struct FileFacts {
  std::uint64_t size = 0;
  std::int64_t modification = 0;
  std::int64_t change = 0;
  FileIdentity identity;
  bool operator==(const FileFacts&) const = default;
};
// Nothing when the name is not a regular file or cannot be looked at.
std::optional<FileFacts> file_facts(const std::string& path);
// The current time in the ticks of FileFacts.
std::int64_t file_clock_now();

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
