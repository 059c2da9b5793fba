#pragma once
// Writing into the output folder without ever leaving a half-written file under a served name:
// every file is written under a temporary name beside its final one and renamed when complete.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "publish/errors.h"

namespace publish {

namespace fs = std::filesystem;

// Temporary names are "<final name>" + temp_marker + six characters; no served name (archives end
// in ".zip", the manifest is Patch.txt) has that form, so leftovers of a killed run are recognised.
inline constexpr std::string_view temp_marker = ".publish-tmp-";
[[nodiscard]] bool is_temporary_name(std::string_view file_name);

// Permission bits for new output files: what the process's umask allows of rw-rw-rw-, so that a
// web server reading the tree sees them as it sees files copied there by hand. Computed on first
// call, which must happen before other threads create files.
unsigned new_file_mode();

class PendingFile {
 public:
  // Creates an empty temporary file beside target.
  static Result<std::unique_ptr<PendingFile>, Error> create(const fs::path& target);
  ~PendingFile();  // removes the temporary file unless it was committed
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const fs::path& temp() const { return temp_; }
  const fs::path& target() const { return target_; }
  // Asks the system to start writing the data to the disk without waiting for it, so that a later
  // sync() finds little left to do.
  void start_writeback() const;
  // Writes text as the temporary file's whole content, on the disk when it returns.
  Result<void, Error> write(const std::string& text) const;
  // Forces the written data to the disk, so a rename never exposes a name without its content.
  Result<void, Error> sync() const;
  // Renames the temporary file over the target.
  Result<void, Error> commit();

 private:
  PendingFile(fs::path target, fs::path temp) : target_(std::move(target)), temp_(std::move(temp)) {}
  fs::path target_, temp_;
  bool committed_ = false;
};

// Makes out/folder ("/"-separated, empty for out itself) level by level. Refuses a level that is a
// link or not a folder, so nothing is ever written outside out. Appends the folders it made.
Result<void, Error> make_output_folders(const fs::path& out, std::string_view folder,
                                        std::vector<fs::path>& created);
// True when every level below out down to out/folder exists and is a real folder (no link).
[[nodiscard]] bool is_plain_output_folder(const fs::path& out, std::string_view folder);

// Makes a rename in this folder durable.
void sync_folder(const fs::path& folder);

// An exclusive hold on the output folder for one run; a second run on the same folder is refused
// instead of mixing its files with the first one's.
class OutputLock {
 public:
  static Result<std::unique_ptr<OutputLock>, Error> acquire(const fs::path& out);
  ~OutputLock();
  OutputLock(const OutputLock&) = delete;
  OutputLock& operator=(const OutputLock&) = delete;

 private:
  explicit OutputLock(int fd) : fd_(fd) {}
  int fd_;
};

// The text of an errno value.
std::string system_error_text(int error_number);

// "cannot write FILE": a file whose bytes did not all reach it.
std::string cannot_write_text(const fs::path& file);

}  // namespace publish
