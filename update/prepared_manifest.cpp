#include "update/prepared_manifest.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "common/text_file.h"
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

}  // namespace

PreparedManifest::PreparedManifest(std::string bytes) : bytes_(std::move(bytes)) {
  parsed_.launcher_hash = no_launcher_row;
  try {
    thread_ = std::thread([this] { parsed_ok_ = parsed_.parse_manifest_text(bytes_, &held_log_); });
  } catch (const std::system_error&) {
    // Without a thread there is nothing prepared: the run reads what it downloads, as it always can.
  }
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

std::optional<std::string> read_previous_manifest(const std::string& path, std::uint64_t max_bytes) {
  File f(platform::open_file(path, "rb"));
  if (!f || std::fseek(f.get(), 0, SEEK_END) != 0) return std::nullopt;
  const long long size = ftello(f.get());
  if (size <= 0 || static_cast<unsigned long long>(size) > max_bytes) return std::nullopt;
  std::rewind(f.get());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return std::nullopt;
  return bytes;
}
