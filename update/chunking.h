#pragma once
// Content-defined chunks of a large file. The cut points are chosen by the bytes around them (FastCDC:
// a gear hash over a sliding window, normalised chunk sizes), so an edit moves only the cut points
// near it: the chunks elsewhere keep their bytes and their hashes, and a launcher that holds the old
// file already has them. The publishing tool and the launcher must cut alike, so both use this code
// and nothing in it may change without a new chunk index version.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

// The defaults were measured on generated packs (bench/chunk_bench): a quarter MiB on average fetches
// about half what 1 MiB chunks fetch after a small edit, while the index stays near 0.02 % of the file
// and the archive within 0.05 % of one deflate stream; smaller chunks gain nothing more.
struct ChunkSizes {
  std::uint32_t min = 64 * 1024;       // no cut before this many bytes
  std::uint32_t average = 256 * 1024;  // a power of two: the length cut points aim at
  std::uint32_t max = 1024 * 1024;     // a chunk that found no cut point ends here
};

// The sizes this chunker works with: 64 <= min < average < max <= 64 MiB and average a power of two.
[[nodiscard]] Check check_chunk_sizes(const ChunkSizes& sizes);

// BLAKE2b of a chunk's bytes, cut to 16 bytes: an accidental match of two different chunks is out of
// reach at any number of chunks a game could have, and the whole file is still checked against its
// manifest row after assembly.
inline constexpr std::size_t chunk_hash_bytes = 16;
using ChunkHash = std::array<std::uint8_t, chunk_hash_bytes>;
[[nodiscard]] ChunkHash chunk_hash(std::span<const std::uint8_t> bytes);

// The same hash fed in pieces of any size.
class ChunkHashStream {
 public:
  ChunkHashStream();
  void update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] ChunkHash finish();

 private:
  // crypto_generichash_state, kept opaque so that callers need no libsodium headers.
  alignas(64) unsigned char state_[384];
};

// One chunk of a file: where it lies in the uncompressed bytes and the hash of those bytes.
struct Chunk {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  ChunkHash hash{};
  bool operator==(const Chunk&) const = default;
};

// Finds the cut points of a stream fed in pieces of any size; the cut points are the same however
// the stream is split into pieces.
class Chunker {
 public:
  // sizes must pass check_chunk_sizes.
  explicit Chunker(const ChunkSizes& sizes = {});

  struct Step {
    std::size_t used = 0;  // bytes at the start of the piece that belong to the current chunk
    bool cut = false;      // the current chunk ends after them; the rest of the piece begins the next
  };
  // Looks at data up to the first cut point in it. Call again with the rest of the piece after a cut.
  Step scan(std::span<const std::uint8_t> data);
  // Bytes of the current chunk seen so far: at the end of the stream, the length of its last chunk.
  [[nodiscard]] std::uint64_t pending() const { return length_; }

 private:
  std::uint64_t min_, average_, max_;
  std::uint64_t mask_small_, mask_large_;
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;
};

// Cuts a stream and hashes its chunks as it is fed, holding no more of it than the piece at hand.
class ChunkList {
 public:
  explicit ChunkList(const ChunkSizes& sizes = {});
  void feed(std::span<const std::uint8_t> data);
  // Ends the stream: the bytes since the last cut form its last chunk. An empty stream has no chunk.
  [[nodiscard]] std::vector<Chunk> finish();

 private:
  ChunkSizes sizes_;
  Chunker chunker_;
  ChunkHashStream hash_;
  std::uint64_t offset_ = 0;  // where the current chunk begins
  std::vector<Chunk> chunks_;
};

// The chunks of a file, read once from start to end through a fixed buffer, so a file of any size
// costs the same memory. On failure, the words say why ("cannot read it: ...").
[[nodiscard]] Result<std::vector<Chunk>, std::string> cut_file(const std::string& path,
                                                               const ChunkSizes& sizes = {});
