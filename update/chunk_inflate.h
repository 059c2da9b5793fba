#pragma once
// Inflates one chunk's compressed bytes on their own, as they were fetched from the middle of an
// archive by byte range. The publishing tool ends every chunk with a full flush, so a chunk is a run
// of complete deflate blocks that ends on a byte boundary and needs nothing that came before it. The
// bytes are untrusted: anything but exactly the chunk's length with exactly its hash is refused.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "update/chunking.h"

struct z_stream_s;

class ChunkInflater {
 public:
  // Takes a piece of the chunk's uncompressed bytes, in order; false stops the inflating (a write
  // that failed), which feed then reports.
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;

  ChunkInflater(std::uint64_t length, const ChunkHash& hash, Sink sink);
  ~ChunkInflater();
  ChunkInflater(const ChunkInflater&) = delete;
  ChunkInflater& operator=(const ChunkInflater&) = delete;

  // The next piece of compressed bytes, of any size. After a failure the inflater takes nothing more.
  [[nodiscard]] Check feed(std::span<const std::uint8_t> packed);
  // After the last piece: checks that the chunk ended where it should and has its hash.
  [[nodiscard]] Check finish();

 private:
  Check fail(std::string words);

  std::unique_ptr<z_stream_s> stream_;
  std::uint64_t length_;
  ChunkHash expected_;
  Sink sink_;
  ChunkHashStream hash_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint8_t> out_;
  std::array<std::uint8_t, 4> tail_{};  // the last bytes fed
  std::uint64_t fed_ = 0;
  std::string failed_;  // the first failure; every later call repeats it
  bool ready_ = false;
};

// The same for a chunk held whole in memory: its uncompressed bytes, or why they were refused.
// length is what the index says and is at most max_indexed_chunk_length; longer is refused unread.
[[nodiscard]] Result<std::vector<std::uint8_t>, std::string> inflate_chunk(
    std::span<const std::uint8_t> packed, std::uint64_t length, const ChunkHash& hash);
