#include "update/chunking.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/parallel.h"
#include "platform/file_system.h"

namespace {

// The gear table: 256 fixed pseudo-random 64-bit values, one per byte value, drawn with splitmix64
// from a fixed seed. Cut points depend on every one of them: a published chunk index holds only for
// launchers with this exact table.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x7261'7665'6e6d'6f6fULL;  // "ravenmoo"
  for (std::uint64_t& value : table) {
    state += 0x9E37'79B9'7F4A'7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58'476D'1CE4'E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D0'49BB'1331'11EBULL;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<std::uint64_t, 256> gear = make_gear_table();

// A mask of the top bits of the hash. The gear hash shifts left, so its high bits depend on the most
// recent 64 bytes and its low bits on only the last few: testing high bits gives each cut point a
// window wide enough that it is rare in repetitive data too.
constexpr std::uint64_t top_bits(unsigned bits) { return bits == 0 ? 0 : ~0ULL << (64 - bits); }

constexpr std::uint32_t max_chunk_size_limit = 64u << 20;

void sodium_ready() {
  // Picks libsodium's fastest implementations; safe to repeat, from any thread.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

crypto_generichash_state* state_of(unsigned char* storage) {
  return std::launder(reinterpret_cast<crypto_generichash_state*>(storage));
}

}  // namespace

Check check_chunk_sizes(const ChunkSizes& sizes) {
  if (sizes.min < 64) return failure(std::string("the smallest chunk size must be at least 64 bytes"));
  if (!(sizes.min < sizes.average && sizes.average < sizes.max))
    return failure(std::string("chunk sizes must grow from smallest to average to largest"));
  if (!std::has_single_bit(sizes.average))
    return failure(std::string("the average chunk size must be a power of two"));
  if (sizes.max > max_chunk_size_limit)
    return failure(std::string("the largest chunk size must be at most 64 MiB"));
  return {};
}

ChunkHash chunk_hash(std::span<const std::uint8_t> bytes) {
  ChunkHashStream hash;
  hash.update(bytes);
  return hash.finish();
}

ChunkHashStream::ChunkHashStream() {
  static_assert(sizeof(crypto_generichash_state) <= sizeof state_);
  static_assert(alignof(crypto_generichash_state) <= 64);
  sodium_ready();
  new (state_) crypto_generichash_state;
  crypto_generichash_init(state_of(state_), nullptr, 0, chunk_hash_bytes);
}

void ChunkHashStream::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) crypto_generichash_update(state_of(state_), bytes.data(), bytes.size());
}

ChunkHash ChunkHashStream::finish() {
  ChunkHash out{};
  crypto_generichash_final(state_of(state_), out.data(), out.size());
  return out;
}

Chunker::Chunker(const ChunkSizes& sizes) : min_(sizes.min), average_(sizes.average), max_(sizes.max) {
  assert(check_chunk_sizes(sizes).ok());
  // Normalised chunking: before the average length a cut point needs two more zero bits than the
  // average asks for, after it two fewer, which gathers chunk lengths closely around the average.
  const auto bits = static_cast<unsigned>(std::countr_zero(sizes.average));
  mask_small_ = top_bits(bits + 2);
  mask_large_ = top_bits(bits - 2);
}

Chunker::Step Chunker::scan(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  std::size_t i = 0;
  // Bytes before the smallest length cannot end a chunk and are not hashed at all.
  if (length_ < min_) {
    i = static_cast<std::size_t>(std::min<std::uint64_t>(n, min_ - length_));
    length_ += i;
  }
  std::uint64_t h = hash_;
  // Hashes bytes while the chunk is shorter than until; true when one of them ends the chunk.
  auto run = [&](std::uint64_t until, std::uint64_t mask) {
    if (length_ >= until) return false;
    const std::size_t start = i;
    const std::size_t end = i + static_cast<std::size_t>(std::min<std::uint64_t>(n - i, until - length_));
    bool found = false;
    while (i < end) {
      h = (h << 1) + gear[data[i++]];
      if ((h & mask) == 0) {
        found = true;
        break;
      }
    }
    length_ += i - start;
    return found;
  };
  const bool cut =
      length_ >= min_ && (run(average_, mask_small_) || run(max_, mask_large_) || length_ >= max_);
  if (!cut) {
    hash_ = h;
    return {n, false};
  }
  hash_ = 0;
  length_ = 0;
  return {i, true};
}

ChunkList::ChunkList(const ChunkSizes& sizes) : sizes_(sizes), chunker_(sizes) {}

void ChunkList::feed(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const std::uint64_t before = chunker_.pending();
    const Chunker::Step step = chunker_.scan(data);
    hash_.update(data.first(step.used));
    data = data.subspan(step.used);
    if (!step.cut) break;
    const std::uint64_t length = before + step.used;
    chunks_.push_back({offset_, length, hash_.finish()});
    offset_ += length;
    hash_ = ChunkHashStream();
  }
}

std::vector<Chunk> ChunkList::finish() {
  if (const std::uint64_t rest = chunker_.pending(); rest > 0) {
    chunks_.push_back({offset_, rest, hash_.finish()});
    offset_ += rest;
    chunker_ = Chunker(sizes_);
    hash_ = ChunkHashStream();
  }
  return std::move(chunks_);
}

Result<std::vector<Chunk>, std::string> cut_file(const std::string& path, const ChunkSizes& sizes) {
  if (Check usable = check_chunk_sizes(sizes); !usable) return failure(std::move(usable.error()));
  std::FILE* f = platform::open_file(path, "rb");
  if (!f) return failure("cannot open it: " + platform::last_error_text());
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(f, &std::fclose);
  // One window for the whole file, so a pack of gigabytes is cut in the memory of a small one: the
  // cut points are found in it one after the other, then its whole chunks are hashed on every
  // processor (the hash costs several times what finding the cut points does). It holds two of the
  // largest chunks at least, so that every window ends one.
  const std::size_t window = std::max<std::size_t>(4u << 20, 2 * std::size_t{sizes.max});
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[window]);
  Chunker chunker(sizes);
  std::vector<Chunk> chunks;
  std::size_t held = 0;     // bytes in the window: the unfinished chunk carried over, then fresh ones
  std::size_t scanned = 0;  // of those, the ones the chunker has seen
  std::uint64_t window_offset = 0;
  bool at_end = false;
  while (!at_end) {
    while (held < window && !at_end) {
      const std::size_t got = std::fread(buffer.get() + held, 1, window - held, f);
      if (got == 0 && std::ferror(f)) return failure("cannot read it: " + platform::last_error_text());
      at_end = got == 0;
      held += got;
    }
    const std::size_t first = chunks.size();
    std::size_t begin = 0;  // of the chunk the chunker is in
    auto add = [&](std::size_t end) {
      chunks.push_back({window_offset + begin, end - begin, {}});
      begin = end;
    };
    while (scanned < held) {
      const Chunker::Step step = chunker.scan({buffer.get() + scanned, held - scanned});
      scanned += step.used;
      if (step.cut) add(scanned);
    }
    if (at_end && begin < held) add(held);
    parallel_for(static_cast<std::uint32_t>(chunks.size() - first), [&](std::uint32_t i) {
      Chunk& c = chunks[first + i];
      c.hash = chunk_hash({buffer.get() + (c.offset - window_offset), static_cast<std::size_t>(c.length)});
    });
    // The unfinished chunk moves to the front of the window and the next read fills in behind it.
    std::memmove(buffer.get(), buffer.get() + begin, held - begin);
    held -= begin;
    scanned -= begin;
    window_offset += begin;
  }
  return chunks;
}
