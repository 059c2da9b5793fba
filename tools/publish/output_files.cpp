#include "publish/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace publish {

std::string system_error_text(int error_number) { return std::generic_category().message(error_number); }

bool is_temporary_name(std::string_view file_name) {
  const std::size_t at = file_name.rfind(temp_marker);
  if (at == std::string_view::npos || at == 0) return false;
  const std::string_view suffix = file_name.substr(at + temp_marker.size());
  if (suffix.size() != 6) return false;
  for (char ch : suffix)
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
  return true;
}

unsigned new_file_mode() {
  static const unsigned mode = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return static_cast<unsigned>(0666 & ~mask);
  }();
  return mode;
}

std::unique_ptr<PendingFile> PendingFile::create(const fs::path& target, std::string& error) {
  std::string name = target.native() + std::string(temp_marker) + "XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error = "cannot create a file in " + target.parent_path().string() + ": " + system_error_text(errno);
    return nullptr;
  }
  // mkstemp makes the file private to its owner; a served file must be readable like any other.
  ::fchmod(fd, static_cast<mode_t>(new_file_mode()));
  ::close(fd);
  return std::unique_ptr<PendingFile>(new PendingFile(target, name));
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
}

void PendingFile::start_writeback() const {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  ::close(fd);
}

bool PendingFile::sync(std::string& error) const {
  const int fd = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = fd >= 0 && ::fsync(fd) == 0;
  if (!ok) error = "cannot write " + target_.string() + " to the disk: " + system_error_text(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

bool PendingFile::commit(std::string& error) {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    error = "cannot rename " + temp_.string() + " to " + target_.filename().string() + ": " +
            system_error_text(errno);
    return false;
  }
  committed_ = true;
  return true;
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
    if (!step(at, fs::symlink_status(at, ec))) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

bool make_output_folders(const fs::path& out, std::string_view folder, std::vector<fs::path>& created,
                         std::string& error) {
  return walk_levels(out, folder, [&](const fs::path& at, const fs::file_status& st) {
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

std::unique_ptr<OutputLock> OutputLock::acquire(const fs::path& out, std::string& error) {
  const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the output folder " + out.string() + ": " + system_error_text(errno);
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK
                ? "another ravenmoor-publish is writing to " + out.string()
                : "cannot lock the output folder " + out.string() + ": " + system_error_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<OutputLock>(new OutputLock(fd));
}

OutputLock::~OutputLock() { ::close(fd_); }

}  // namespace publish
