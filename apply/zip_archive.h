#pragma once
// Reading of the zip archives an update host serves: open, list members, extract a member to a file.
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ZipItem {
  std::int32_t index = -1;
  std::string name;              // cleaned: no drive, no root, never climbs out of its folder
  std::uint32_t attributes = 0;  // platform::attr_* bits
  std::time_t access_time = 0, creation_time = 0, modification_time = 0;  // UTC
  std::int32_t compressed_size = 0, uncompressed_size = 0;
};

enum class ZipResult { ok, bad_index, cannot_create, write_error, encrypted, damaged };

// A member name with drive designations, leading separators and ".." climbs removed.
std::string clean_member_name(std::string_view name);

class ZipArchive {
 public:
  // Nothing when the file cannot be read or is not a zip archive. The base folder for relative
  // targets is the current folder at this moment.
  static std::unique_ptr<ZipArchive> open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::int32_t item_count() const;
  std::optional<ZipItem> item(std::int32_t index);
  // Extracts a member to target (relative to the base folder unless absolute). The target is only
  // replaced once the member was written completely and its CRC-32 matched; otherwise an existing
  // file stays as it was and nothing is left behind.
  ZipResult extract(std::int32_t index, const std::string& target);
  void close();

  const std::string& base_folder() const { return base_; }

 private:
  ZipArchive() = default;
  void* handle_ = nullptr;  // minizip's unzFile
  std::string base_;
  std::int32_t count_ = 0;
};
