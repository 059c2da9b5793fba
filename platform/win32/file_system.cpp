#include "platform/file_system.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/temporary_name.h"
#include "platform/win32/wide_text.h"

namespace platform {
namespace {

using win32::wide_path;

// Keeps the thread's last error of the failure that matters across the clean-up after it.
class KeepLastError {
 public:
  ~KeepLastError() { ::SetLastError(saved_); }

 private:
  DWORD saved_ = ::GetLastError();
};

// A C stream over a handle just opened, which it then owns; nullptr (the handle closed) when the
// handle is invalid or the C library gives no stream for it.
std::FILE* stream_of_handle(HANDLE handle, int flags, const char* mode) {
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    ::CloseHandle(handle);
    return nullptr;
  }
  std::FILE* file = ::_fdopen(fd, mode);
  if (!file) ::_close(fd);
  return file;
}

// Seconds between 1601-01-01 (FILETIME's origin) and 1970-01-01.
constexpr std::int64_t filetime_epoch_offset = 11644473600;
constexpr std::int64_t ticks_per_second = 10000000;

FILETIME to_filetime(std::time_t t) {
  std::int64_t seconds = static_cast<std::int64_t>(t) + filetime_epoch_offset;
  if (seconds < 0) seconds = 0;  // before 1601: the earliest time a file can have
  const auto ticks = static_cast<std::uint64_t>(seconds) * ticks_per_second;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffffu);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return ft;
}

// MoveFileEx and CopyFile refuse to replace a read-only file; the launcher replaces it all the same
// (an update may bring a new version of a file it once extracted as read-only). Answers the
// attributes to put back when the replacement fails, or INVALID_FILE_ATTRIBUTES for none.
DWORD clear_read_only(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY)) {
    return INVALID_FILE_ATTRIBUTES;
  }
  if (!::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    return INVALID_FILE_ATTRIBUTES;
  }
  return attributes;
}

void restore_attributes(const std::wstring& path, DWORD attributes) {
  KeepLastError keep;
  if (attributes != INVALID_FILE_ATTRIBUTES) ::SetFileAttributesW(path.c_str(), attributes);
}

// The C library's modes are ASCII ("rb", "at"): widened character by character.
std::wstring wide_mode(const char* mode) {
  std::wstring out;
  for (; *mode; ++mode) out += static_cast<wchar_t>(static_cast<unsigned char>(*mode));
  return out;
}

// A new file for writing, not shared while it is open; INVALID_HANDLE_VALUE when it exists already
// or cannot be made.
HANDLE create_new(const std::wstring& path) {
  return ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens what the name leads to for reading its attributes only; flags as CreateFile takes them.
HANDLE open_for_attributes(const std::string& path, DWORD access, DWORD flags) {
  const auto name = wide_path(path.empty() ? std::string_view(".") : std::string_view(path));
  if (!name) return INVALID_HANDLE_VALUE;
  return ::CreateFileW(name->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

}  // namespace

std::string native_path(std::string_view path) { return std::string(path); }

EntryKind entry_kind(const std::string& path) {
  const auto name = wide_path(path);
  if (!name) return EntryKind::none;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::none;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EntryKind::folder : EntryKind::other;
}

bool is_symlink(const std::string& path) {
  const auto name = wide_path(path);
  if (!name) return false;
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW(name->c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  ::FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

bool make_folder(const std::string& path) {
  const auto name = wide_path(path);
  return name && ::CreateDirectoryW(name->c_str(), nullptr) != 0;
}

std::FILE* open_file(const std::string& path, const char* mode) {
  const auto name = wide_path(path);
  return name ? ::_wfopen(name->c_str(), wide_mode(mode).c_str()) : nullptr;
}

std::FILE* create_fresh_file(const std::string& path) {
  const auto name = wide_path(path);
  if (!name) return nullptr;
  const DWORD attributes = ::GetFileAttributesW(name->c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // DeleteFile removes a link itself, never what it points to.
    clear_read_only(*name);
    if (!::DeleteFileW(name->c_str())) return nullptr;
  }
  return stream_of_handle(create_new(*name), _O_WRONLY | _O_BINARY, "wb");
}

std::FILE* open_for_append(const std::string& path) {
  if (is_symlink(path)) {
    ::SetLastError(ERROR_CANT_ACCESS_FILE);
    return nullptr;
  }
  return open_file(path, "ab");
}

bool remove_file(const std::string& path) {
  const auto name = wide_path(path);
  return name && ::DeleteFileW(name->c_str()) != 0;
}

bool replace_file(const std::string& from, const std::string& to) {
  const auto source = wide_path(from), target = wide_path(to);
  if (!source || !target) return false;
  const DWORD old = clear_read_only(*target);
  if (::MoveFileExW(source->c_str(), target->c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  restore_attributes(*target, old);
  return false;
}

std::FILE* create_unique_file(const std::string& folder, std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + new_temporary_name();
    const auto wide_name = wide_path(name);
    if (!wide_name) return nullptr;
    // CREATE_NEW fails when the name is taken; no sharing while the file is written.
    const HANDLE handle = create_new(*wide_name);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return nullptr;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
      ::CloseHandle(handle);
      ::DeleteFileW(wide_name->c_str());
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, "wb");
    if (!file) {
      ::_close(fd);
      ::DeleteFileW(wide_name->c_str());
      ::SetLastError(ERROR_TOO_MANY_OPEN_FILES);
      return nullptr;
    }
    path = std::move(name);
    return file;
  }
  ::SetLastError(ERROR_FILE_EXISTS);
  return nullptr;
}

std::int64_t file_size(const std::string& path) {
  const auto name = wide_path(path);
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!name || !::GetFileAttributesExW(name->c_str(), GetFileExInfoStandard, &data)) return -1;
  return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
  return ::_fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

std::string current_folder() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return {};
  std::vector<wchar_t> buf(needed);
  const DWORD n = ::GetCurrentDirectoryW(needed, buf.data());
  if (n == 0 || n >= needed) return {};
  return win32::utf8(std::wstring_view(buf.data(), n));
}

// The current folder has no long form: the system keeps at most MAX_PATH - 2 characters of it, and
// a longer one is refused here as it is.
bool set_current_folder(const std::string& path) {
  const auto name = win32::wide(path);
  return name && ::SetCurrentDirectoryW(name->c_str()) != 0;
}

bool copy_file(const std::string& from, const std::string& to) {
  // Copied beside the target first and then moved over it: a copy cut short never leaves half a
  // program under the target's name, and a target that is still running refuses the move.
  const auto cut = to.find_last_of("\\/");
  std::string temporary;
  std::FILE* made =
      create_unique_file(cut == std::string::npos ? std::string() : to.substr(0, cut + 1), temporary);
  if (!made) return false;
  std::fclose(made);
  const auto source = wide_path(from), copy = wide_path(temporary);
  if (source && copy && ::CopyFileW(source->c_str(), copy->c_str(), FALSE) && replace_file(temporary, to))
    return true;
  KeepLastError keep;
  remove_file(temporary);
  return false;
}

std::string last_error_text() {
  const DWORD error = ::GetLastError();
  char buffer[512] = {};
  const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                   0, buffer, sizeof buffer, nullptr);
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(error);
  ::SetLastError(error);
  return text;
}

bool list_folder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  std::string pattern = folder;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  const auto wide_pattern = wide_path(pattern);
  if (!wide_pattern) return false;
  WIN32_FIND_DATAW data;
  const HANDLE find = ::FindFirstFileW(wide_pattern->c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    const std::wstring_view name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    const DWORD attributes = data.dwFileAttributes;
    FolderEntry entry;
    entry.name = win32::utf8(name);
    entry.is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // Symbolic links and junctions stand for another name; other reparse points (cloud and
    // deduplicated files) are the files themselves. Wine shows a link of the system below it as a
    // reparse point without a tag.
    entry.is_link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                    (data.dwReserved0 == 0 || IsReparseTagNameSurrogate(data.dwReserved0));
    entry.is_file = !entry.is_folder && !entry.is_link && !(attributes & FILE_ATTRIBUTE_DEVICE);
    entries.push_back(std::move(entry));
  } while (::FindNextFileW(find, &data));
  const bool complete = ::GetLastError() == ERROR_NO_MORE_FILES;
  KeepLastError keep;
  ::FindClose(find);
  return complete;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  // Folders open only with backup semantics; reading attributes is the only right asked for.
  const HANDLE handle = open_for_attributes(path, FILE_READ_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0;
  {
    KeepLastError keep;
    ::CloseHandle(handle);
  }
  if (!ok) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileFacts> file_facts(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const HANDLE handle = open_for_attributes(path, FILE_READ_ATTRIBUTES, 0);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  const bool ok = ::GetFileInformationByHandle(handle, &info) != 0 &&
                  ::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) != 0;
  {
    KeepLastError keep;
    ::CloseHandle(handle);
  }
  if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return std::nullopt;
  return FileFacts{(static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                   basic.LastWriteTime.QuadPart,
                   basic.ChangeTime.QuadPart,
                   {info.dwVolumeSerialNumber,
                    (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow}};
}

std::int64_t file_clock_now() {
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) |
                                   now.dwLowDateTime);
}

// Windows runs any file that is a program; there is no permission to give.
bool make_executable(const std::string& path) { return entry_kind(path) == EntryKind::other; }

bool set_file_attributes(const std::string& path, std::uint32_t attributes) {
  DWORD bits = attributes & (attr_read_only | attr_hidden | attr_system | attr_archive);
  if (bits == 0) bits = FILE_ATTRIBUTE_NORMAL;
  const auto name = wide_path(path);
  return name && ::SetFileAttributesW(name->c_str(), bits) != 0;
}

bool set_file_times(const std::string& path, std::time_t creation, std::time_t access,
                    std::time_t modification) {
  // Changing times needs only the right to write attributes, which a read-only file still grants.
  if (path.empty()) return false;
  const HANDLE handle = open_for_attributes(path, FILE_WRITE_ATTRIBUTES, FILE_FLAG_BACKUP_SEMANTICS);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const FILETIME c = to_filetime(creation), a = to_filetime(access), m = to_filetime(modification);
  const bool ok = ::SetFileTime(handle, &c, &a, &m) != 0;
  ::CloseHandle(handle);
  return ok;
}

}  // namespace platform
