#pragma once
// Writes zip archives on minizip's zip.h: stored or deflated members with chosen names, external
// attributes, host, MS-DOS time and extra fields, optionally encrypted (traditional PKWARE), and, for
// tests of damaged input, members whose compressed bytes and declared CRC-32 and size are given as
// they are. General enough for tools that publish archives as well as for tests.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ZipMethod { stored = 0, deflated = 8 };

// Host numbers of "version made by" (PKWARE's application note, 4.4.2).
namespace zip_host {
inline constexpr std::uint8_t msdos = 0, unix = 3, macintosh = 7, ntfs = 11, vfat = 14, osx = 19;
}

// The extended-timestamp extra field ("UT", tag 0x5455): Unix seconds, UTC. The local header gets
// every time given; the central directory's copy, as Info-ZIP writes it, announces them all in its
// flags but holds only the modification time, unless all_in_central is set.
struct ZipTimestamp {
  std::optional<std::int32_t> modification, access, creation;
  bool all_in_central = false;
};

// Declared values of a member written raw (see ZipMember::raw).
struct ZipDeclared {
  std::uint32_t crc32 = 0;
  std::uint64_t uncompressed_size = 0;
};

// MS-DOS date (high 16 bits) and time (low 16 bits); seconds are kept in steps of two.
std::uint32_t dos_date_time(int year, int month, int day, int hour, int minute, int second);
// A raw deflate stream (no zlib header), as a zip member holds it.
std::string deflate_raw(std::string_view data, int level = -1);
std::uint32_t crc32_of(std::string_view data);

struct ZipMember {
  std::string name;
  std::string data;
  ZipMethod method = ZipMethod::deflated;
  int level = -1;  // zlib's level for deflate; -1 is zlib's default
  std::uint8_t host = zip_host::msdos;
  std::uint8_t spec_version = 20;  // low byte of "version made by"
  std::uint32_t external_attributes = 0;
  std::uint32_t dos_time = dos_date_time(2020, 1, 1, 0, 0, 0);
  std::optional<ZipTimestamp> timestamp;
  std::string extra_local, extra_central;  // further extra-field blocks, written as given
  std::string comment;
  std::string password;  // not empty: the member is encrypted with it
  // When set, data is written as it is as the member's compressed bytes (make them with
  // deflate_raw, then cut or alter them) and these values are declared instead of computed ones.
  // Not combined with a password.
  std::optional<ZipDeclared> raw;
};

class ZipWriter {
 public:
  // Creates the archive, replacing a file of that name. Check is_open().
  explicit ZipWriter(const std::string& path);
  ~ZipWriter();  // closes without a comment when close() was not called
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  bool is_open() const { return zip_ != nullptr; }
  bool add(const ZipMember& member);
  // Writes the central directory. False when it or any earlier step failed.
  bool close(const std::string& comment = {});

 private:
  void* zip_ = nullptr;  // minizip's zipFile
  bool ok_ = true;
};

// Writes an archive with these members; false when any step failed.
bool write_zip(const std::string& path, const std::vector<ZipMember>& members);
