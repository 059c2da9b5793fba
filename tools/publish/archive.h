#pragma once
// One file as the update host serves it: a zip archive with a single member, deflated with
// libdeflate (or stored when it does not compress), and the hash the manifest names for it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "publish/errors.h"
#include "update/chunk_index.h"
#include "update/chunking.h"

struct libdeflate_compressor;

namespace publish {

namespace fs = std::filesystem;

// What the manifest row and the archive's directory say about one file's content.
struct FileDigest {
  std::string hash;  // hash_file text: eight upper-case hexadecimal digits
  std::uint32_t crc32 = 0;
  std::uint32_t size = 0;
  std::time_t modification_time = 0;
  std::string sha256;  // 64 lower-case hexadecimal digits, when PackSettings::sha256 asks for it
};

// The launcher keeps file sizes as 32-bit signed counts: 2 GiB or more cannot be published.
inline constexpr std::uint64_t max_file_size = 0x7FFFFFFF;
// Why a file of the game folder is refused, after its name.
inline constexpr const char* too_large_words =
    "is 2 GiB or larger; the launcher handles files below 2 GiB only";
inline constexpr const char* not_regular_words = "is not a regular file";

// Limits how many bytes the workers hold in memory at once. A request larger than the whole budget
// still goes through, alone, so no file ever waits forever.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t bytes) : limit_(bytes) {}
  void acquire(std::uint64_t bytes);
  void release(std::uint64_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t limit_;
  std::uint64_t in_use_ = 0;
};

struct PackSettings {
  int level = 2;  // libdeflate level, 1..12; streamed files use zlib with the level capped at 9
  std::uint64_t whole_file_limit = 256u << 20;  // larger files stream through zlib
  const std::atomic<bool>* cancel = nullptr;    // checked between blocks of large files
  bool sha256 = false;                          // digest SHA-256 too, for a signed statement
  // Files of at least this size are deflated chunk by chunk and get a chunk index; the launcher
  // cuts its copies with the default chunk sizes, so the archives of a tree use them too.
  std::uint64_t chunked_from = UINT64_MAX;
  ChunkSizes chunk_sizes;
};

// What became of one file that was packed.
struct Packed {
  bool kept = false;    // the existing archive already holds this content
  bool stored = false;  // written without compression
  FileDigest digest;
  std::uint64_t packed_size = 0;  // size of the archive written
  // For a file written chunk by chunk: its chunks, placed at the archive's offsets.
  std::optional<ChunkIndex> index;
};

// Where the single member's compressed bytes lie in an archive, [begin, end), and its size.
struct MemberData {
  std::uint64_t begin = 0, end = 0;
  std::uint64_t size = 0;  // uncompressed
};
[[nodiscard]] Result<MemberData, std::string> member_data(const fs::path& archive);

// Reads the chunk index beside an archive and checks it against the archive's member: it parses, it
// has the member's size, and every chunk's compressed bytes lie within the member's data; with
// inflate set, every chunk is also inflated alone and must give its length and its hash. The words
// say what is wrong.
[[nodiscard]] Result<ChunkIndex, std::string> check_chunk_index(const fs::path& archive,
                                                                const fs::path& index, bool inflate);

// Decides whether an existing archive may stay: true when it is a plain file whose single member
// has this name and this content (size and CRC-32) and is not encrypted.
[[nodiscard]] bool archive_holds(const fs::path& archive, const std::string& member,
                                 const FileDigest& digest);

// One per worker thread: holds the compressors and buffers it reuses from file to file.
class Packer {
 public:
  Packer(const PackSettings& settings, MemoryBudget& budget);
  ~Packer();
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;

  // Where an archive is written: called only once it is clear that one is needed; gives the path
  // of a fresh file to replace, or why none could be made.
  using TempFile = std::function<Result<fs::path, Error>()>;
  using Keep = std::function<bool(const FileDigest&)>;

  // Reads source, digests it and, unless keep(digest) says the existing archive already holds that
  // content, writes the archive with one member named member to the file temp() gives. The digest
  // returned is always that of the bytes the archive holds. The words of a failure follow the file's
  // name ("cannot read it: ..."); a cancel ends it as an interruption. With may_chunk, a file of at
  // least PackSettings::chunked_from is deflated chunk by chunk and Packed::index describes it.
  Result<Packed, Error> pack(const fs::path& source, const std::string& member, const TempFile& temp,
                             const Keep& keep, bool may_chunk = true);

 private:
  Result<Packed, Error> pack_whole(int fd, std::uint64_t size, std::time_t modification_time,
                                   const std::string& member, const TempFile& temp, const Keep& keep);
  // A first pass over a file too large to hold: its digest in out, and out.kept when keep takes it.
  Result<void, Error> digest_for_keep(int fd, std::time_t modification_time, const Keep& keep, Packed& out);
  Result<Packed, Error> pack_chunked(int fd, std::time_t modification_time, const std::string& member,
                                     const TempFile& temp, const Keep& keep);
  Result<Packed, Error> pack_streaming(int fd, std::time_t modification_time, const std::string& member,
                                       const TempFile& temp, const Keep& keep);
  bool looks_incompressible(const unsigned char* data, std::size_t size);
  // A buffer of at least size bytes; reused from file to file up to reuse_limit, so that small and
  // middle-sized files do not pay for fresh pages each time.
  unsigned char* buffer(std::unique_ptr<unsigned char[]>& owner, std::size_t& capacity, std::size_t size);
  void drop_large_buffers();

  PackSettings settings_;
  MemoryBudget& budget_;
  libdeflate_compressor* compressor_ = nullptr;
  libdeflate_compressor* probe_ = nullptr;  // the fastest level, for guessing whether data compresses
  std::vector<unsigned char> block_, packed_block_;
  std::unique_ptr<unsigned char[]> input_, output_;
  std::size_t input_capacity_ = 0, output_capacity_ = 0;
};

}  // namespace publish
