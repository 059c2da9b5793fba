#include "update/chunk_inflate.h"

#include <zlib.h>

#include <algorithm>

#include "update/chunk_index.h"

namespace {

constexpr std::size_t out_piece = 64 * 1024;

// What inflate reports in data_type when it stopped right after a block, on a byte boundary, and the
// block was not the stream's last: exactly where a chunk that ends with a full flush ends.
constexpr int between_blocks = 128;
// Set in data_type once inflate has met the block that ends the whole stream.
constexpr int last_block_seen = 64;
// A full flush ends with an empty stored block: its lengths are these four bytes.
constexpr std::uint8_t flush_marker[] = {0x00, 0x00, 0xFF, 0xFF};

}  // namespace

ChunkInflater::ChunkInflater(std::uint64_t length, const ChunkHash& hash, Sink sink)
    : stream_(std::make_unique<z_stream_s>()), length_(length), expected_(hash), sink_(std::move(sink)) {
  ready_ = inflateInit2(stream_.get(), -MAX_WBITS) == Z_OK;
  if (!ready_)
    failed_ = "out of memory for inflating a chunk";
  else
    out_.resize(out_piece);
}

ChunkInflater::~ChunkInflater() {
  if (ready_) inflateEnd(stream_.get());
}

Check ChunkInflater::fail(std::string words) {
  failed_ = std::move(words);
  return failure(failed_);
}

Check ChunkInflater::feed(std::span<const std::uint8_t> packed) {
  if (!failed_.empty()) return failure(failed_);
  for (const std::uint8_t b : packed.last(std::min<std::size_t>(packed.size(), tail_.size()))) {
    std::copy(tail_.begin() + 1, tail_.end(), tail_.begin());
    tail_.back() = b;
  }
  fed_ += packed.size();
  z_stream& z = *stream_;
  while (!packed.empty()) {
    const std::size_t piece = std::min<std::size_t>(packed.size(), 1u << 30);
    z.next_in = const_cast<Bytef*>(packed.data());
    z.avail_in = static_cast<uInt>(piece);
    while (z.avail_in > 0) {
      z.next_out = out_.data();
      z.avail_out = static_cast<uInt>(out_.size());
      // Stops at every block boundary, so that where the input ends can be told from data_type.
      const int status = inflate(&z, Z_BLOCK);
      const std::size_t got = out_.size() - z.avail_out;
      if (got > length_ - produced_)
        return fail("the chunk's compressed bytes give more than its " + std::to_string(length_) + " bytes");
      if (got > 0) {
        const std::span<const std::uint8_t> bytes(out_.data(), got);
        hash_.update(bytes);
        produced_ += got;
        if (!sink_(bytes)) return fail("the chunk's bytes could not be written");
      }
      if (status == Z_STREAM_END)
        return fail("the chunk's compressed bytes end the whole stream, which no chunk does");
      if (status == Z_MEM_ERROR) return fail("out of memory for inflating a chunk");
      if (status != Z_OK) {
        return fail(std::string("the chunk's compressed bytes are damaged (") +
                    (z.msg ? z.msg : "no reason given") + ")");
      }
    }
    packed = packed.subspan(piece);
  }
  return {};
}

Check ChunkInflater::finish() {
  if (!failed_.empty()) return failure(failed_);
  if (produced_ < length_)
    return fail("the chunk's compressed bytes give only " + std::to_string(produced_) + " of its " +
                std::to_string(length_) + " bytes");
  if ((stream_->data_type & last_block_seen) != 0)
    return fail("the chunk's compressed bytes end the whole stream, which no chunk does");
  // A run of whole blocks would inflate alone, but without the flush that ends every chunk it is
  // not all of what the index names.
  if (stream_->data_type != between_blocks || fed_ < tail_.size() ||
      !std::equal(tail_.begin(), tail_.end(), std::begin(flush_marker)))
    return fail("the chunk's compressed bytes do not end with a full flush: they are cut short");
  if (hash_.finish() != expected_) return fail("the chunk's bytes do not have the hash the index names");
  return {};
}

Result<std::vector<std::uint8_t>, std::string> inflate_chunk(std::span<const std::uint8_t> packed,
                                                             std::uint64_t length, const ChunkHash& hash) {
  if (length > max_indexed_chunk_length)
    return failure("the chunk is longer than " + std::to_string(max_indexed_chunk_length) + " bytes");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(length));
  ChunkInflater inflater(length, hash, [&](std::span<const std::uint8_t> piece) {
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    return true;
  });
  if (Check fed = inflater.feed(packed); !fed) return failure(std::move(fed.error()));
  if (Check done = inflater.finish(); !done) return failure(std::move(done.error()));
  return bytes;
}
