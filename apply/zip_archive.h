#pragma once
// Reading of the zip archives an update host serves: open, list members, extract a member to a file.
// Built on minizip's unzip and zlib's inflate; only stored and deflated members are read.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// Longest base folder, name, target or full path handled here (MAX_PATH less the terminator).
inline constexpr std::size_t zip_max_path = 259;

struct zlib_filefunc64_def_s;
class Murmur3Stream;
class Sha256Stream;

struct ZipItem {
  std::int32_t index = -1;
  std::string name;              // cleaned: no drive, no root, never climbs out of its folder
  std::uint32_t attributes = 0;  // platform::attr_* bits
  std::time_t access_time = 0, creation_time = 0, modification_time = 0;  // UTC
  std::int32_t compressed_size = 0, uncompressed_size = 0;                // larger sizes read as INT32_MAX
};

// Why an extraction did not succeed; success is the outcome's own, never one of these.
enum class ZipError {
  bad_index,      // no member with that index (or the archive is closed)
  cannot_create,  // the target (or its temporary file) cannot be created or put in place
  write_error,    // writing the temporary file failed
  encrypted,      // the member is encrypted
  damaged,        // unreadable entry or data, wrong CRC-32, fewer or more bytes than declared
  unsupported,    // a symbolic link, or a compression method other than stored and deflate
  too_large,      // the member is larger than the caller allows
  wrong_content,  // complete and undamaged, but not the size or the hash the caller asked for
  not_signed,     // complete and of the row's size and hash, but not the SHA-256 the caller asked for
};
using ZipOutcome = Result<void, ZipError>;

// What a member's bytes must be before they may take the target's name. The size and hash are
// taken from the bytes as they are written, so nothing is read twice.
struct ZipCheck {
  std::uint64_t max_size = ~std::uint64_t{0};  // a larger member is refused before a byte is written
  std::optional<std::uint64_t> size;           // the exact size wanted
  std::string hash;    // as hash_file writes it (eight upper-case hexadecimal digits); empty: any
  std::string sha256;  // as a signed statement names it (64 lower-case hexadecimal digits); empty: any
  // The member's times and attributes are given to the file. Off, the file keeps what the system
  // gives a new file: what a signature does not cover is not taken from the archive.
  bool member_times_and_attributes = true;
  // When set, the checked bytes stay in their temporary file beside the target, whose path this
  // receives, and the caller puts it in place: files that must land together, or not at all.
  std::string* staged = nullptr;
};

// A member name with drive designations, leading separators and ".." climbs removed (the rules are
// applied until none applies). A trailing ".." component is not a climb that these rules
// see; `extract` refuses to write a file named "." or "..".
std::string clean_member_name(std::string_view name);

class ZipArchive {
 public:
  // Nothing when the file cannot be read or is not a zip archive, or the current folder cannot be
  // told. The base folder for relative targets is the current folder at this moment, with "/"
  // appended; it stays fixed. Members behind a damaged central directory entry are not counted.
  static std::unique_ptr<ZipArchive> open(const std::string& path);
  // The same for an archive held in memory; the bytes must outlive the archive.
  static std::unique_ptr<ZipArchive> open_memory(std::string_view bytes);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // 0 once closed.
  std::int32_t item_count() const;
  // Nothing for an index outside 0 .. item_count() - 1, an unreadable entry, or a cleaned name
  // longer than zip_max_path. Times: the MS-DOS date and time taken as local time, replaced by the
  // times of an extended-timestamp ("UT") field where it holds them: the central directory's copy
  // first, then the local header's (whose copy alone usually holds access and creation times).
  std::optional<ZipItem> item(std::int32_t index);
  // Extracts a member to target: absolute when it begins with "\" or "/" or its second character
  // is ":", otherwise relative to the base folder. A folder member (folder attribute, or a target
  // ending in a separator) only creates folders. A file member is written to a new temporary file
  // beside the target and renamed over it (an existing link is replaced, never written through)
  // only when it was written completely, its CRC-32 matched and its size was the declared one;
  // otherwise an existing target stays as it was and the temporary file is removed. Full paths
  // longer than zip_max_path are refused. No link is ever created: link members are refused. The
  // check decides too: a member it refuses leaves the target as it was and no temporary file.
  [[nodiscard]] ZipOutcome extract(std::int32_t index, const std::string& target, const ZipCheck& check = {});
  // The system's words for the last cannot_create or write_error of this archive (for a path too long
  // to be made, the launcher's own).
  const std::string& system_error() const { return system_error_; }
  // Releases the archive file; harmless when repeated.
  void close();

 private:
  struct Position {  // minizip's unz64_file_pos
    std::uint64_t directory_offset = 0, file_number = 0;
  };
  struct Member;

  ZipArchive() = default;
  static std::unique_ptr<ZipArchive> open_with(std::unique_ptr<ZipArchive> archive, const std::string& name,
                                               zlib_filefunc64_def_s& reading);
  [[nodiscard]] bool read_member(std::int32_t index, Member& member);
  [[nodiscard]] bool read_entry(std::int32_t index, Member& member);
  std::string full_path(const std::string& target) const;
  [[nodiscard]] static ZipOutcome admissible(const Member& member, const ZipCheck& check);
  [[nodiscard]] ZipOutcome extract_file(const Member& member, const std::string& full, const ZipCheck& check);
  [[nodiscard]] ZipOutcome copy_member_bytes(const Member& member, std::FILE* out, Murmur3Stream& hash,
                                             Sha256Stream* sha256);
  [[nodiscard]] bool open_data_at(std::uint64_t offset);

  void* handle_ = nullptr;  // minizip's unzFile
  std::string path_;
  std::FILE* data_ = nullptr;               // the archive again, for reading members' bytes
  std::optional<std::string_view> memory_;  // the archive's bytes, when it is held in memory
  std::string base_;
  std::string system_error_;
  std::vector<Position> positions_;            // one per readable central directory entry
  std::vector<std::unique_ptr<Member>> read_;  // entries already read, by index
};
