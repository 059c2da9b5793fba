/*
 * Writes the output tree so that a reader meets a file either whole or not at all. A PendingFile
 * is a temporary beside its target, filled and synced, then renamed over it by commit, or deleted
 * if destroyed first. Its folder has to exist before create; make_output_folders makes it and
 * refuses symbolic links on the way. OutputLock holds off a second run that asks for the same
 * lock, and sync_folder puts finished renames on disk.
 */
#include "publish/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace publish {

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

std::string cannot_write_text(const fs::path& file) { return "cannot write " + file.string(); }

bool is_temporary_name(std::string_view file_name) {
  // The last marker counts, so a target whose own name holds one is judged by its real ending:
  // exactly six letters or digits, as mkstemp fills in.
  const std::size_t at = file_name.rfind(temp_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view suffix = file_name.substr(at + temp_marker.size());
  if (suffix.size() != 6) return false;
  for (char ch : suffix)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  return true;
}

unsigned new_file_mode() {
  // The umask can only be read by setting it, for the whole process, so this is done once and
  // kept. A mask of 022 gives 0666 & ~022 = 0644.
  static const unsigned mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(0666 & ~mask);
  }();
  return mode;
}

Result<std::unique_ptr<PendingFile>, Error> PendingFile::create(const fs::path& target) {
  // Beside the target, because rename cannot cross file systems; mkstemp writes the real name over
  // the six X.
  std::string name = target.native() + std::string(temp_marker) + "XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0)
    return failed("cannot create a file in " + target.parent_path().string() + ": " +
                  system_error_text(errno));
  // mkstemp makes the file private to its owner; a served file must be readable like any other.
  ::fchmod(fd, static_cast<mode_t>(new_file_mode()));
  ::close(fd);
  return std::unique_ptr<PendingFile>(new PendingFile(target, name));
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
}

// Only a head start for the later sync: it does not wait and reports no errors. Offset and length
// 0 mean the whole file.
void PendingFile::start_writeback() const {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

Result<void, Error> PendingFile::write(const std::string& text) const {
  std::FILE* f = std::fopen(temp_.c_str(), "wb");
  const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closed even after a short write. Buffered bytes may reach a full disk only here, so a failed
  // close counts as a failed write.
  const bool closed = f && std::fclose(f) == 0;
  if (!written || !closed) return failed(cannot_write_text(target_));
  return sync();
}

Result<void, Error> PendingFile::sync() const {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  const int error_number = errno;
  if (fd >= 0) ::close(fd);
  if (!ok) return failed(cannot_write_text(target_) + " to the disk: " + system_error_text(error_number));
  return {};
}

// Does not sync: contents not put in by write need sync first, or a crash could leave the new name
// with missing data.
Result<void, Error> PendingFile::commit() {
  if (::rename(temp_.c_str(), target_.c_str()) != 0)
    return failed("cannot rename " + temp_.string() + " to " + target_.filename().string() + ": " +
                  system_error_text(errno));
  committed_ = true;
  return {};
}

namespace {

// Walks out/folder level by level; calls step(path, status) for every level below out.
template <typename Step>
bool walk_levels(const fs::path& out, std::string_view folder, Step step) {
  fs::path at = out;
  std::size_t start = 0;
  while (start < folder.size()) {
    std::size_t end = folder.find('/', start);
    if (end == std::string_view::npos) end = folder.size();
    at /= std::string(folder.substr(start, end - start));
    std::error_code ec;
    // Looks at a link itself, not at what it points to. For "a/b" the levels are out/a and
    // out/a/b; an empty folder has none and gives true.
    if (!step(at, fs::symlink_status(at, ec))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

Result<void, Error> make_output_folders(const fs::path& out, std::string_view folder,
                                        std::vector<fs::path>& created) {
  std::string error;
  const bool made = walk_levels(out, folder, [&](const fs::path& at, const fs::file_status& st) {
    if (st.type() == fs::file_type::not_found) {
      if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot create the folder " + at.string() + ": " + system_error_text(errno);
        return false;
      }
      created.push_back(at);
      return true;
    }
    if (st.type() == fs::file_type::directory) return true;
    error = at.string() + (st.type() == fs::file_type::symlink
                               ? " is a symbolic link; the output tree must hold real folders"
                               : " is in the way of a folder the output needs");
    return false;
  });
  if (!made) return failed(std::move(error));
  return {};
}

bool is_plain_output_folder(const fs::path& out, std::string_view folder) {
  return walk_levels(out, folder, [](const fs::path&, const fs::file_status& st) {
    return st.type() == fs::file_type::directory;
  });
}

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<std::unique_ptr<OutputLock>, Error> OutputLock::acquire(const fs::path& out) {
  // The lock belongs to this open descriptor: the kernel drops it when the process ends, however
  // that happens, and O_CLOEXEC keeps started programs from holding it on.
  const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return failed("cannot open the output folder " + out.string() + ": " + system_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Put into words before close, which may change errno.
    std::string words = errno == EWOULDBLOCK ? "another ravenmoor-publish is writing to " + out.string()
                                             : "cannot lock the output folder " + out.string() + ": " +
                                                   system_error_text(errno);
    ::close(fd);
    return failed(std::move(words));
  }
  return std::unique_ptr<OutputLock>(new OutputLock(fd));
}

OutputLock::~OutputLock() { ::close(fd_); }

}  // namespace publish
