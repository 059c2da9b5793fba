#include "publish/chunked_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/parallel.h"
#include "publish/output_files.h"

namespace publish {

namespace {

// An empty block of fixed Huffman codes with the final bit set: the end of the whole stream.
constexpr std::uint8_t final_block[] = {0x03, 0x00};
// The lengths of an empty stored block, which a full flush writes on a byte boundary.
constexpr std::uint8_t flush_marker[] = {0x00, 0x00, 0xFF, 0xFF};

// Where a complete raw deflate stream's last block begins (in bits from its first byte) and how many
// bits of its last byte are left unused.
struct StreamEnd {
  std::size_t last_header_bit = 0;
  int unused_bits = 0;
};

// Walks the stream block by block with zlib's inflate, which stops after each block and tells where
// in the last byte it stopped, and whether that block was the last. Nothing when the stream is not
// one complete stream that ends with the last byte given.
std::optional<StreamEnd> find_stream_end(std::span<const std::uint8_t> stream) {
  constexpr int between_blocks = 128;
  constexpr int after_last_block = 64;
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::nullopt;
  std::vector<std::uint8_t> scratch(64 * 1024);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  // A raw stream has no header to stop after: its first block begins at bit 0.
  std::optional<std::size_t> last_header;
  if (!stream.empty() && (stream[0] & 1)) last_header = 0;
  std::optional<StreamEnd> end;
  while (!end) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    if (inflate(&z, Z_BLOCK) != Z_OK) break;
    if (!(z.data_type & between_blocks)) continue;
    const int unused = z.data_type & 7;
    const std::size_t next_bit = (stream.size() - z.avail_in) * 8 - static_cast<std::size_t>(unused);
    if (z.data_type & after_last_block) {
      if (z.avail_in == 0 && last_header) end = StreamEnd{*last_header, unused};
      break;
    }
    if (!last_header && next_bit / 8 < stream.size() && (stream[next_bit / 8] >> (next_bit % 8) & 1))
      last_header = next_bit;
  }
  inflateEnd(&z);
  return end;
}

// One chunk as the stream holds it (see deflate_chunk); false when it could not be packed.
bool pack_chunk(libdeflate_compressor* c, std::span<const std::uint8_t> chunk,
                std::vector<std::uint8_t>& out) {
  // libdeflate packs tighter than zlib at the same speed, but only whole streams: the chunk is
  // packed as one, then its last block is made an ordinary one and an empty stored block (what a
  // full flush writes) puts the end on a byte boundary. A fresh stream refers to nothing before the
  // chunk, so it inflates alone, and the chunks written one after the other form one stream.
  out.resize(libdeflate_deflate_compress_bound(c, chunk.size()) + sizeof flush_marker + 1);
  const std::size_t packed =
      libdeflate_deflate_compress(c, chunk.data(), chunk.size(), out.data(), out.size());
  if (packed == 0) return false;
  out.resize(packed);
  const std::optional<StreamEnd> end = find_stream_end(out);
  if (!end) return false;
  out[end->last_header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (end->last_header_bit % 8)));
  // The stored block's three header bits, all zero, go in the last byte's unused bits when they fit;
  // the rest of that byte pads up to its lengths.
  out.back() &= static_cast<std::uint8_t>((1u << (8 - end->unused_bits)) - 1);
  if (end->unused_bits < 3) out.push_back(0);
  out.insert(out.end(), std::begin(flush_marker), std::end(flush_marker));
  return true;
}

// One chunk of the window and what compressing it gave.
struct Piece {
  std::size_t begin = 0;  // in the window
  std::size_t length = 0;
  std::vector<std::uint8_t> packed;  // kept from window to window, so its memory is reused
  std::uint32_t crc = 0;
  ChunkHash hash{};
  bool ok = false;
};

// libdeflate's compressors, one for each thread packing at a time: making one costs about what
// packing a small chunk does. Kept for the whole file and handed from chunk to chunk.
class Compressors {
 public:
  explicit Compressors(int level) : level_(level) {}
  ~Compressors() {
    for (libdeflate_compressor* c : idle_) libdeflate_free_compressor(c);
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  libdeflate_compressor* take() {
    {
      std::lock_guard lock(lock_);
      if (!idle_.empty()) {
        libdeflate_compressor* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return libdeflate_alloc_compressor(level_);
  }
  void give_back(libdeflate_compressor* c) {
    if (!c) return;
    std::lock_guard lock(lock_);
    idle_.push_back(c);
  }

 private:
  int level_;
  std::mutex lock_;
  std::vector<libdeflate_compressor*> idle_;
};

void pack_piece(const std::uint8_t* window, Piece& piece, Compressors& compressors) {
  const std::uint8_t* data = window + piece.begin;
  piece.crc = static_cast<std::uint32_t>(crc32(0, data, static_cast<uInt>(piece.length)));
  piece.hash = chunk_hash({data, piece.length});
  libdeflate_compressor* c = compressors.take();
  piece.ok = c && pack_chunk(c, {data, piece.length}, piece.packed);
  compressors.give_back(c);
}

}  // namespace

Result<ChunkedDeflate, Error> deflate_in_chunks(const ReadSource& read, const WriteStream& write,
                                                const ChunkedDeflateSettings& settings) {
  if (Check usable = check_chunk_sizes(settings.sizes); !usable) return failed(usable.error());
  const int level = std::clamp(settings.level, 1, 12);
  // Two of the largest chunks at least: a window that holds an unfinished chunk always has room for
  // the rest of it, so every window ends at least one chunk.
  const std::size_t window = std::max<std::size_t>(settings.window, 2 * std::size_t{settings.sizes.max});
  std::vector<std::uint8_t> input(window);
  std::vector<Piece> pieces;
  Compressors compressors(level);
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
        [&](std::uint32_t i) { pack_piece(input.data(), pieces[i], compressors); }, settings.threads);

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
  libdeflate_compressor* c = libdeflate_alloc_compressor(std::clamp(level, 1, 12));
  const bool ok = c && pack_chunk(c, chunk, out);
  libdeflate_free_compressor(c);
  return ok;
}

void place_in_archive(ChunkIndex& index, std::uint64_t base) {
  for (ChunkEntry& chunk : index.chunks) chunk.packed_offset += base;
}

}  // namespace publish
