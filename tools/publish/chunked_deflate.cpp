#include "publish/chunked_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/parallel.h"
#include "publish/output_files.h"

namespace publish {

namespace {

// An empty block of fixed Huffman codes with the final bit set: the end of the whole stream.
constexpr std::uint8_t final_block[] = {0x03, 0x00};

// One chunk of the window and what compressing it gave.
struct Piece {
  std::size_t begin = 0;  // in the window
  std::size_t length = 0;
  std::vector<std::uint8_t> packed;  // kept from window to window, so its memory is reused
  std::uint32_t crc = 0;
  ChunkHash hash{};
  bool ok = false;
};

void pack_piece(const std::uint8_t* window, Piece& piece, int level) {
  const std::uint8_t* data = window + piece.begin;
  piece.crc = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(piece.length)));
  piece.hash = chunk_hash({data, piece.length});
  piece.ok = deflate_chunk({data, piece.length}, level, piece.packed);
}

}  // namespace

Result<ChunkedDeflate, Error> deflate_in_chunks(const ReadSource& read, const WriteStream& write,
                                                const ChunkedDeflateSettings& settings) {
  if (Check usable = check_chunk_sizes(settings.sizes); !usable) return failed(usable.error());
  const int level = std::clamp(settings.level, 1, 9);
  // Two of the largest chunks at least: a window that holds an unfinished chunk always has room for
  // the rest of it, so every window ends at least one chunk.
  const std::size_t window = std::max<std::size_t>(settings.window, 2 * std::size_t{settings.sizes.max});
  std::vector<std::uint8_t> input(window);
  std::vector<Piece> pieces;
  Chunker chunker(settings.sizes);
  ChunkedDeflate out;
  std::size_t held = 0;             // bytes in the window: the unfinished chunk carried over, then fresh ones
  std::size_t scanned = 0;          // of those, the ones the chunker has seen
  std::uint64_t window_offset = 0;  // where the window's first byte lies in the file
  bool at_end = false;
  while (!at_end) {
    if (settings.cancel && settings.cancel->load()) return interruption();
    while (held < window && !at_end) {
      const Result<std::size_t, Error> got = read(input.data() + held, window - held);
      if (!got) return failure(got.error());
      at_end = *got == 0;
      held += *got;
    }
    std::size_t count = 0;
    std::size_t begin = 0;  // of the chunk the chunker is in
    auto add_piece = [&](std::size_t end) {
      if (count == pieces.size()) pieces.emplace_back();
      pieces[count].begin = begin;
      pieces[count].length = end - begin;
      ++count;
      begin = end;
    };
    while (scanned < held) {
      const Chunker::Step step = chunker.scan({input.data() + scanned, held - scanned});
      scanned += step.used;
      if (step.cut) add_piece(scanned);
    }
    if (at_end && begin < held) add_piece(held);

    parallel_for(
        static_cast<std::uint32_t>(count),
        [&](std::uint32_t i) { pack_piece(input.data(), pieces[i], level); }, settings.threads);

    for (std::size_t i = 0; i < count; ++i) {
      const Piece& piece = pieces[i];
      if (!piece.ok) return failed("out of memory");
      if (!write(piece.packed)) return failed("cannot write the archive: " + system_error_text(errno));
      const std::uint64_t offset = window_offset + piece.begin;
      out.index.chunks.push_back({offset, piece.length, out.packed_size, piece.packed.size(), piece.hash});
      out.crc32 =
          static_cast<std::uint32_t>(crc32_combine(out.crc32, piece.crc, static_cast<z_off_t>(piece.length)));
      out.packed_size += piece.packed.size();
    }
    // The unfinished chunk moves to the front of the window and the next read fills in behind it.
    std::memmove(input.data(), input.data() + begin, held - begin);
    held -= begin;
    scanned -= begin;
    window_offset += begin;
  }
  if (!write(final_block)) return failed("cannot write the archive: " + system_error_text(errno));
  out.packed_size += sizeof final_block;
  out.index.size = window_offset;
  return out;
}

Result<ChunkedDeflate, Error> deflate_in_chunks(std::FILE* source, std::FILE* stream,
                                                const ChunkedDeflateSettings& settings) {
  const ReadSource read = [source](std::uint8_t* data, std::size_t size) -> Result<std::size_t, Error> {
    const std::size_t got = std::fread(data, 1, size, source);
    if (got == 0 && std::ferror(source)) return failed("cannot read it: " + system_error_text(errno));
    return got;
  };
  const WriteStream write = [stream](std::span<const std::uint8_t> bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  };
  return deflate_in_chunks(read, write, settings);
}

bool deflate_chunk(std::span<const std::uint8_t> chunk, int level, std::vector<std::uint8_t>& out) {
  // A fresh stream refers to nothing before the chunk; the full flush ends it between blocks, on a
  // byte boundary.
  z_stream z{};
  if (deflateInit2(&z, std::clamp(level, 1, 9), Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return false;
  // The bound covers a stream that finishes; a full flush adds at most its marker of 5 bytes and
  // the bits that align it.
  out.resize(deflateBound(&z, static_cast<uLong>(chunk.size())) + 16);
  z.next_in = const_cast<Bytef*>(chunk.data());
  z.avail_in = static_cast<uInt>(chunk.size());
  std::size_t written = 0;
  bool ok = true;
  for (;;) {
    z.next_out = out.data() + written;
    z.avail_out = static_cast<uInt>(out.size() - written);
    const int status = deflate(&z, Z_FULL_FLUSH);
    written = out.size() - z.avail_out;
    // The flush is complete once deflate leaves output room unused.
    if (z.avail_out > 0 && z.avail_in == 0) break;
    if (status != Z_OK && status != Z_BUF_ERROR) {
      ok = false;
      break;
    }
    out.resize(out.size() * 2);
  }
  deflateEnd(&z);
  out.resize(written);
  return ok;
}

void place_in_archive(ChunkIndex& index, std::uint64_t base) {
  for (ChunkEntry& chunk : index.chunks) chunk.packed_offset += base;
}

}  // namespace publish
