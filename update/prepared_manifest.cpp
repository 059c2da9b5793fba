#include "update/prepared_manifest.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "net/connection_log.h"
#include "platform/file_system.h"

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Stands for "no launcher row was read": a hash is a token of one line and never holds a line end.
const char* const no_launcher_row = "\n";

// True when the file at path holds exactly bytes, read through a fixed buffer.
bool file_holds(const std::string& path, const std::string& bytes) {
  File f(platform::open_file(path, "rb"));
  if (!f) return false;
  char buf[65536];
  std::size_t offset = 0;
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0; offset += n)
    if (n > bytes.size() - offset || std::memcmp(buf, bytes.data() + offset, n) != 0) return false;
  return offset == bytes.size() && !std::ferror(f.get());
}

bool read_whole(std::FILE* f, std::uint64_t max_bytes, std::string& bytes) {
  if (std::fseek(f, 0, SEEK_END) != 0) return false;
  const long long size = ftello(f);
  if (size <= 0 || static_cast<unsigned long long>(size) > max_bytes) return false;
  std::rewind(f);
  bytes.resize(static_cast<std::size_t>(size));
  return std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
}

}  // namespace

std::unique_ptr<PreparedManifest> PreparedManifest::start(const std::string& path, std::uint64_t max_bytes) {
  std::FILE* file = platform::open_file(path, "rb");
  if (!file) return nullptr;
  std::unique_ptr<PreparedManifest> prepared(new PreparedManifest);
  try {
    prepared->thread_ = std::thread(
        [p = prepared.get(), file, path, max_bytes] { p->read_remove_and_parse(file, path, max_bytes); });
  } catch (const std::system_error&) {
    // Without a thread nothing is prepared: the run reads what it downloads, as it always can.
    std::fclose(file);
    platform::remove_file(path);
  }
  return prepared;
}

void PreparedManifest::read_remove_and_parse(std::FILE* file, const std::string& path,
                                             std::uint64_t max_bytes) {
  const bool read = read_whole(file, max_bytes, bytes_);
  // Windows keeps a removed name for as long as a handle to it is open: closed first.
  std::fclose(file);
  platform::remove_file(path);
  {
    std::lock_guard lock(removed_lock_);
    removed_ = true;
  }
  removed_signal_.notify_all();
  if (!read) return;
  parsed_.launcher_hash = no_launcher_row;
  parsed_ok_ = parsed_.parse_manifest_string(bytes_, &held_log_);
}

void PreparedManifest::wait_until_removed() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(removed_lock_);
  removed_signal_.wait(lock, [this] { return removed_; });
}

PreparedManifest::~PreparedManifest() {
  if (thread_.joinable()) thread_.join();
}

bool PreparedManifest::adopt(const std::string& path, PatchManifest& manifest) {
  if (thread_.joinable()) thread_.join();
  if (used_ || !parsed_ok_ || !manifest.rows.empty() || manifest.launcher_ver != 0) return false;
  if (!file_holds(path, bytes_)) return false;
  used_ = true;
  manifest.rows = std::move(parsed_.rows);
  manifest.launcher_ver = parsed_.launcher_ver;
  if (parsed_.launcher_hash != no_launcher_row) {
    manifest.launcher_hash = std::move(parsed_.launcher_hash);
    manifest.launcher_size = parsed_.launcher_size;
  }
  for (const std::string& line : held_log_) ConnectionLog::log_line(line);
  std::string().swap(bytes_);
  return true;
}
