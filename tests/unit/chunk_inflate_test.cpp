/*
 * Checks that a chunk of raw deflate data inflates on its own to exactly the bytes its length and
 * hash promise, and that anything else is refused. The helpers make repeatable input and compress
 * it with zlib, and the tests then pass it to inflate_chunk in one go or to ChunkInflater piece by
 * piece, where feed calls are followed by finish. Damaged, cut, mislabelled and wrongly flushed
 * chunks come from the same helpers, so a refusal can be traced to the one thing that was changed.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "update/chunk_index.h"
#include "update/chunk_inflate.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Raw deflate of each part in turn within one stream, each part ended with the given flush; the
// publishing tool makes every chunk a stream of its own ended with Z_FULL_FLUSH.
std::vector<Bytes> deflate_parts(const std::vector<Bytes>& parts, int flush, int level = 6) {
  // Negative window bits select raw deflate without the zlib header and checksum. The one stream
  // serves all parts: after Z_SYNC_FLUSH a later part may still refer back to earlier bytes, after
  // Z_FULL_FLUSH it may not.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<Bytes> out;
  for (const Bytes& part : parts) {
    // The extra 64 bytes leave room for what the flush adds.
    Bytes packed(deflateBound(&z, static_cast<uLong>(part.size())) + 64);
    z.next_in = const_cast<Bytef*>(part.data());
    z.avail_in = static_cast<uInt>(part.size());
    z.next_out = packed.data();
    z.avail_out = static_cast<uInt>(packed.size());
    deflate(&z, flush);
    // Space left over shows that deflate wrote everything in the single call; a full buffer could
    // mean that output is still pending.
    EXPECT_GT(z.avail_out, 0u);
    packed.resize(packed.size() - z.avail_out);
    out.push_back(packed);
  }
  deflateEnd(&z);
  return out;
}
Bytes deflate_chunk(const Bytes& data, int flush = Z_FULL_FLUSH) { return deflate_parts({data}, flush)[0]; }

// The phrase has 40 characters, and i / 7 shifts the position by one more every 7 bytes, so the
// text compresses well without being one short cycle. With seed 3, byte 6 takes character 18 and
// byte 7 takes 21 + 1 = 22.
Bytes text(std::size_t n, unsigned seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::uint8_t>("lorem ipsum dolor sit amet, consectetur "[(i * seed + i / 7) % 40]);
  return out;
}

// A xorshift generator with a fixed start gives the same bytes on every run. The start must not be
// zero, since zero would stay zero.
Bytes noise(std::size_t n) {
  Bytes out(n);
  std::uint32_t x = 2463534242u;
  for (std::uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(ChunkInflate, AChunkInflatesAloneToItsBytes) {
  for (const Bytes& data : {text(20000, 3), noise(20000), Bytes{42}}) {
    const Bytes packed = deflate_chunk(data);
    const Result<Bytes, std::string> whole = inflate_chunk(packed, data.size(), chunk_hash(data));
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(*whole, data);

    // Fed a byte at a time, as a slow transfer brings it.
    Bytes got;
    ChunkInflater inflater(data.size(), chunk_hash(data), [&](std::span<const std::uint8_t> piece) {
      got.insert(got.end(), piece.begin(), piece.end());
      return true;
    });
    // One inflater must carry its state over calls that may yield no output at all; finish then
    // gives the verdict on the whole chunk.
    for (const std::uint8_t& b : packed) ASSERT_TRUE(inflater.feed({&b, 1}).ok());
    const Check done = inflater.finish();
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(got, data);
  }
}

TEST(ChunkInflate, WrongBytesOrAWrongLengthAreRefused) {
  const Bytes data = text(20000, 5);
  const Bytes packed = deflate_chunk(data);
  const Bytes other = text(3000, 7);
  // The second part repeats the first, so it is packed as references into it and cannot be
  // inflated alone.
  const std::vector<Bytes> linked = deflate_parts({data, data}, Z_SYNC_FLUSH);
  struct Case {
    const char* name;
    Bytes packed;
    std::uint64_t length;
    ChunkHash hash;
    const char* reason;
  };
  // Cutting one byte damages only the flush's end marker: all 20000 bytes still come out with the
  // right hash, so the ending needs a check of its own. In 0xFF the two block type bits are both
  // set, a value deflate reserves.
  const Case cases[] = {
      {"one byte short", Bytes(packed.begin(), packed.end() - 1), data.size(), chunk_hash(data),
       "do not end with a full flush: they are cut short"},
      {"half", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2)),
       data.size(), chunk_hash(data), "give only"},
      {"nothing", {}, data.size(), chunk_hash(data), "give only 0 of its 20000 bytes"},
      {"a byte too many asked", packed, data.size() + 1, chunk_hash(data),
       "give only 20000 of its 20001 bytes"},
      {"a byte too few asked", packed, data.size() - 1, chunk_hash(data), "give more than its 19999 bytes"},
      {"another chunk behind it", concat(packed, deflate_chunk(other)), data.size(), chunk_hash(data),
       "give more than"},
      {"the stream's final block", deflate_chunk(data, Z_FINISH), data.size(), chunk_hash(data),
       "end the whole stream"},
      {"needs the chunk before it", linked[1], data.size(), chunk_hash(data),
       "damaged (invalid distance too far back)"},
      {"not a deflate stream", Bytes{0xFF, 0xFF, 0xFF}, data.size(), chunk_hash(data),
       "damaged (invalid block type)"},
      {"another hash", packed, data.size(), chunk_hash(other), "do not have the hash the index names"},
  };
  for (const Case& c : cases) {
    const Result<Bytes, std::string> got = inflate_chunk(c.packed, c.length, c.hash);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().find(c.reason), std::string::npos) << c.name << ": " << got.error();
  }
  // The same chunk, complete, passes: each row above fails for its own fault.
  EXPECT_TRUE(inflate_chunk(linked[0], data.size(), chunk_hash(data)).ok());
}

// Damage anywhere is refused, whether inflate notices it, the length comes out wrong, the chunk stops
// inside a block, or only the hash differs. A flip that inflate cannot see (the padding bits before a
// stored block's lengths) gives the right bytes, which pass: no damaged chunk ever gives wrong ones.
TEST(ChunkInflate, EveryTruncationAndEveryFlippedByteIsRefused) {
  for (const Bytes& data : {text(4000, 11), noise(1500)}) {
    const Bytes packed = deflate_chunk(data);
    const ChunkHash hash = chunk_hash(data);
    for (std::size_t keep = 0; keep < packed.size(); ++keep) {
      const Bytes cut(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(keep));
      EXPECT_FALSE(inflate_chunk(cut, data.size(), hash).ok())
          << "cut to " << keep << " of " << packed.size();
    }
    std::size_t flips = 0;
    std::size_t harmless = 0;
    for (std::size_t at = 0; at < packed.size(); ++at) {
      for (const std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x10}, std::uint8_t{0x80}}) {
        Bytes damaged = packed;
        damaged[at] ^= flip;
        const Result<Bytes, std::string> got = inflate_chunk(damaged, data.size(), hash);
        ++flips;
        if (got.ok()) {
          EXPECT_EQ(*got, data) << "byte " << at << " ^ " << int{flip};
          ++harmless;
        }
      }
    }
    // A stored block that starts on a byte boundary has 3 header bits and 5 padding bits, and the
    // masks 0x10 and 0x80 hit only padding. Noise in one stored block plus the flush's empty one
    // gives 2 * 2 = 4.
    EXPECT_LE(harmless, 4u) << "of " << flips;
  }
}

TEST(ChunkInflate, AFailedWriteStopsTheInflating) {
  const Bytes data = text(200000, 13);  // several pieces of output
  const Bytes packed = deflate_chunk(data);
  int calls = 0;
  // The sink accepts the first piece and refuses the second, so the input must be long enough to
  // give at least two.
  ChunkInflater inflater(data.size(), chunk_hash(data),
                         [&](std::span<const std::uint8_t>) { return ++calls < 2; });
  const Check fed = inflater.feed(packed);
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error(), "the chunk's bytes could not be written");
  EXPECT_EQ(calls, 2);
  // The failure stays: nothing more is taken.
  EXPECT_EQ(inflater.feed(packed).error(), fed.error());
  EXPECT_EQ(inflater.finish().error(), fed.error());
}

TEST(ChunkInflate, AChunkLongerThanAnIndexAllowsIsRefusedUnread) {
  // The packed bytes are empty as well, so getting the length message shows that the length is
  // checked before any inflating.
  const Result<Bytes, std::string> got = inflate_chunk({}, max_indexed_chunk_length + 1, ChunkHash{});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), "the chunk is longer than 67108864 bytes");
}

}  // namespace
