/*
 * Carries out file and folder work through POSIX calls, turning the launcher's "\" paths into "/"
 * paths as each call is made. Failure is reported through the return value, and errno is the only
 * state the functions share: last_error_text reads it, so it must be called before anything else
 * can overwrite errno. For the same reason, clean-up after a failure saves and restores it.
 * Copying builds on create_unique_file: the data goes into a new file beside the target, which a
 * rename then puts in place.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/temporary_name.h"

namespace platform {
namespace {

// Keeps errno of the failure that matters across the clean-up after it.
class KeepErrno {
 public:
  // Construct it before the clean-up calls, in the same scope: errno is captured at construction
  // and put back when the scope ends.
  ~KeepErrno() { errno = saved_; }

 private:
  int saved_ = errno;
};

// strerror_r comes in two forms (GNU answers the text, XSI fills the buffer); both are taken.
[[maybe_unused]] const char* error_text(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* error_text(int xsi, const char* buffer) { return xsi == 0 ? buffer : nullptr; }

}  // namespace

std::string native_path(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Any failure of stat counts as none, so a link whose target is gone is none here while is_symlink
// still says true.
EntryKind entry_kind(const std::string& path) {
  struct stat st {};
  if (::stat(native_path(path).c_str(), &st) != 0) return EntryKind::none;
  return S_ISDIR(st.st_mode) ? EntryKind::folder : EntryKind::other;
}

bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(native_path(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The umask narrows 0777. A folder that already exists gives false too, with errno EEXIST.
bool make_folder(const std::string& path) { return ::mkdir(native_path(path).c_str(), 0777) == 0; }

std::FILE* open_file(const std::string& path, const char* mode) {
  // POSIX has no text mode; callers that want CR LF translation do it themselves.
  std::string m;
  // "rt" becomes "r", for example.
  for (const char* p = mode; *p; ++p)
    if (*p != 't') m += *p;
  return std::fopen(native_path(path).c_str(), m.c_str());
}

namespace {

// A stream over an open descriptor; nullptr (and errno kept) when either failed.
std::FILE* stream_of(int fd, const char* mode) {
  // A failed open passes straight through with its errno, so callers can nest the open call in the
  // argument.
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, mode);
  if (!file) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

}  // namespace

std::FILE* create_fresh_file(const std::string& path) {
  const std::string p = native_path(path);
  struct stat st {};
  // lstat looks at the link itself, so unlink removes the link and not its target. A folder is
  // left alone and makes the exclusive open below fail with EEXIST.
  if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(p.c_str()) != 0) return nullptr;
  return stream_of(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666), "wb");
}

std::FILE* open_for_append(const std::string& path) {
  return stream_of(
      ::open(native_path(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666), "ab");
}

bool remove_file(const std::string& path) { return ::unlink(native_path(path).c_str()) == 0; }

bool replace_file(const std::string& from, const std::string& to) {
  return ::rename(native_path(from).c_str(), native_path(to).c_str()) == 0;
}

std::FILE* create_unique_file(const std::string& folder, std::string& path) {
  // O_EXCL makes the test for the name and the creation one step. Only a taken name is worth
  // another try; any other error, such as a missing folder, would repeat and ends the loop at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = folder + new_temporary_name();
    // 0666 as any new file: the umask decides, as it does for files made with fopen.
    const int fd = ::open(native_path(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
      KeepErrno keep;
      ::close(fd);
      ::unlink(native_path(name).c_str());
      return nullptr;
    }
    // Set only on success, so after a failure the caller's path is unchanged.
    path = std::move(name);
    return file;
  }
  errno = EEXIST;
  return nullptr;
}

std::int64_t file_size(const std::string& path) {
  struct stat st {};
  if (::stat(native_path(path).c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
  return ::fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

std::string current_folder() {
  std::vector<char> buf(4096);
  // The buffer includes the terminating zero: a path over 4095 bytes gives an empty result.
  if (!::getcwd(buf.data(), buf.size())) return {};
  return buf.data();
}

bool set_current_folder(const std::string& path) { return ::chdir(native_path(path).c_str()) == 0; }

bool copy_file(const std::string& from, const std::string& to) {
  const int in = ::open(native_path(from).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    KeepErrno keep;
    ::close(in);
    return false;
  }
  // Replace rather than rewrite: the target may be the program that is still running, and a copy
  // cut short must not leave half a program under its name.
  const auto cut = to.find_last_of("\\/");
  std::string temporary;
  std::FILE* out =
      create_unique_file(cut == std::string::npos ? std::string() : to.substr(0, cut + 1), temporary);
  // Set on the open descriptor, so the umask does not narrow the copied permissions and they are
  // in place before the file gets its final name.
  bool ok = out && ::fchmod(::fileno(out), st.st_mode & 07777) == 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    ok = n > 0 && ::write(::fileno(out), buf, static_cast<std::size_t>(n)) == n;
  }
  {
    KeepErrno keep;
    ::close(in);
  }
  // The stream is closed before the rename, so an error reported only on closing still keeps the
  // old target.
  if (out && std::fclose(out) != 0) ok = false;
  if (ok) ok = ::rename(native_path(temporary).c_str(), native_path(to).c_str()) == 0;
  if (!ok && out) {
    KeepErrno keep;
    ::unlink(native_path(temporary).c_str());
  }
  return ok;
}

std::string last_error_text() {
  // Taken first, since the calls below may change errno.
  const int error = errno;
  char buffer[256] = {};
  const char* text = error_text(::strerror_r(error, buffer, sizeof buffer), buffer);
  if (!text || !*text) return "error " + std::to_string(error);
  std::string out = text;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

bool list_folder(const std::string& folder, std::vector<FolderEntry>& entries) {
  entries.clear();
  DIR* dir = ::opendir(folder.empty() ? "." : native_path(folder).c_str());
  if (!dir) return false;
  const int fd = ::dirfd(dir);
  // readdir returns null both at the end and on an error; only errno tells them apart. It is
  // cleared again after each entry because fstatat may have set it.
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    struct stat st {};
    // Some file systems do not report a type in the entry, so it is looked up without following
    // links.
    if (type == DT_UNKNOWN && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISDIR(st.st_mode)   ? DT_DIR
             : S_ISLNK(st.st_mode) ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
                                   : DT_UNKNOWN;
    }
    FolderEntry entry;
    entry.name = name;
    entry.is_folder = type == DT_DIR;
    entry.is_link = type == DT_LNK;
    entry.is_file = type == DT_REG;
    // This second look follows the link. A dangling link stays a non-folder, and is_file remains
    // false even if the link leads to a file.
    if (entry.is_link) entry.is_folder = ::fstatat(fd, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(entry));
    errno = 0;
  }
  const bool complete = errno == 0;
  {
    KeepErrno keep;
    ::closedir(dir);
  }
  return complete;
}

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  // Empty stands for the current folder, as in list_folder.
  if (::stat(path.empty() ? "." : native_path(path).c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileFacts> file_facts(const std::string& path) {
  struct stat st {};
  if (::stat(native_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // 2 s and 5 ns become 2000000005, the same scale that file_clock_now uses.
  auto ticks = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return FileFacts{static_cast<std::uint64_t>(st.st_size),
                   ticks(st.st_mtim),
                   ticks(st.st_ctim),
                   {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

std::int64_t file_clock_now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

bool make_executable(const std::string& path) {
  struct stat st {};
  const std::string p = native_path(path);
  if (::stat(p.c_str(), &st) != 0) return false;
  // Execute wherever reading is allowed, as a freshly built program would have it.
  const mode_t read_bits = st.st_mode & 0444;
  // Shifting by two moves each read bit onto its execute bit: 0640 gives 0440 >> 2 = 0110, hence
  // 0750.
  return ::chmod(p.c_str(), (st.st_mode & 07777) | (read_bits >> 2)) == 0;
}

bool set_file_attributes(const std::string& path, std::uint32_t attributes) {
  struct stat st {};
  const std::string p = native_path(path);
  if (::stat(p.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  // Read-only takes write permission from everyone, but clearing it gives it back to the owner
  // alone: 0664 becomes 0444, then 0644.
  if (attributes & attr_read_only)
    mode &= static_cast<mode_t>(~0222);
  else
    mode |= S_IWUSR;
  // Nearly every extracted file already has its mode: a change costs the folder's lock for nothing.
  if (mode == (st.st_mode & 07777)) return true;
  return ::chmod(p.c_str(), mode) == 0;
}

bool set_file_times(const std::string& path, std::time_t, std::time_t access, std::time_t modification) {
  // The order is fixed by utimensat: access first, then modification. Nanoseconds stay zero.
  struct timespec times[2]{};
  times[0].tv_sec = access;
  times[1].tv_sec = modification;
  return ::utimensat(AT_FDCWD, native_path(path).c_str(), times, 0) == 0;
}

}  // namespace platform
