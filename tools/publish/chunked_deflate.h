#pragma once
// A large file deflated chunk by chunk, so that a launcher can fetch and inflate any one chunk alone.
// Every chunk (update/chunking.h) is a fresh raw deflate stream ended with a full flush: it starts with
// an empty history and ends on a byte boundary between blocks. The chunks are written one after the
// other and followed by one empty final block, so the whole is still a single ordinary deflate stream
// that every zip reader, and every launcher before chunks, inflates as before.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <vector>

#include "publish/errors.h"
#include "update/chunk_index.h"
#include "update/chunking.h"

namespace publish {

struct ChunkedDeflateSettings {
  int level = 2;  // libdeflate's level, 1..12: the tool's own level
  ChunkSizes sizes;
  unsigned threads = 0;  // 0: one per hardware thread
  // Input bytes read and compressed at a time; with their compressed form, about twice this is
  // held. At least two of the largest chunks are held whatever it says.
  std::size_t window = 32u << 20;
  const std::atomic<bool>* cancel = nullptr;  // checked between windows
};

struct ChunkedDeflate {
  // The chunks with their compressed bytes' place in the deflate stream written (from its first
  // byte); an archive's index adds the offset of the member's data.
  ChunkIndex index;
  std::uint32_t crc32 = 0;        // of the whole file
  std::uint64_t packed_size = 0;  // of the whole deflate stream, final block included
};

// Gives up to size bytes of the source at data: how many it gave (0 only at the end), or why it could
// not read.
using ReadSource = std::function<Result<std::size_t, Error>(std::uint8_t* data, std::size_t size)>;
// Takes the next bytes of the deflate stream; false when they could not be written.
using WriteStream = std::function<bool(std::span<const std::uint8_t>)>;

// Reads the source to its end and writes its deflate stream in order. The words of a failure follow
// the file's name ("cannot read it: ...", "cannot write the archive").
[[nodiscard]] Result<ChunkedDeflate, Error> deflate_in_chunks(const ReadSource& read,
                                                              const WriteStream& write,
                                                              const ChunkedDeflateSettings& settings = {});
// The same from one open file to another.
[[nodiscard]] Result<ChunkedDeflate, Error> deflate_in_chunks(std::FILE* source, std::FILE* stream,
                                                              const ChunkedDeflateSettings& settings = {});

// One chunk alone as the stream holds it: a fresh raw deflate stream ended with a full flush, in out
// (level 1..12). False only when there was no memory.
[[nodiscard]] bool deflate_chunk(std::span<const std::uint8_t> chunk, int level,
                                 std::vector<std::uint8_t>& out);

// Moves every chunk's compressed offset by base: from the stream's first byte to the archive's.
void place_in_archive(ChunkIndex& index, std::uint64_t base);

}  // namespace publish
