#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "update/chunk_index.h"
#include "update/chunking.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Small sizes, so that files of a few hundred KiB have many chunks.
constexpr ChunkSizes small_sizes{1024, 4096, 16384};

// splitmix64 output, little-endian: the same bytes on every system and in any other language.
Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t state = seed;
  for (std::size_t at = 0; at < n; at += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && at + b < n; ++b) out[at + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return out;
}

// The chunks of data fed in pieces whose sizes cycle through pieces.
std::vector<Chunk> chunks_of(const Bytes& data, const ChunkSizes& sizes,
                             const std::vector<std::size_t>& pieces = {1 << 20}) {
  ChunkList list(sizes);
  std::size_t at = 0;
  for (std::size_t k = 0; at < data.size(); ++k) {
    const std::size_t n = std::min(pieces[k % pieces.size()], data.size() - at);
    list.feed({data.data() + at, n});
    at += n;
  }
  return list.finish();
}

// The chunks tile the data, each has the hash of its bytes, and all but the last are within the sizes.
void expect_sound(const std::vector<Chunk>& chunks, const Bytes& data, const ChunkSizes& sizes) {
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    ASSERT_EQ(c.offset, at) << "chunk " << i;
    ASSERT_GE(c.length, 1u);
    ASSERT_LE(c.length, sizes.max) << "chunk " << i;
    if (i + 1 < chunks.size()) ASSERT_GE(c.length, sizes.min) << "chunk " << i;
    ASSERT_EQ(c.hash, chunk_hash({data.data() + c.offset, c.length})) << "chunk " << i;
    at += c.length;
  }
  EXPECT_EQ(at, data.size());
}

TEST(Chunking, HashIsBlake2bOf16Bytes) {
  // Values of Python's hashlib.blake2b(data, digest_size=16).
  const std::string abc = "abc";
  EXPECT_EQ(chunk_hash_text(chunk_hash({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()})),
            "cf4ab791c62b8d2b2109c90275287816");
  EXPECT_EQ(chunk_hash_text(chunk_hash({})), "cae66941d9efbd404e4d88758ea67670");
  ChunkHashStream pieces;
  for (const char c : abc) pieces.update({reinterpret_cast<const std::uint8_t*>(&c), 1});
  EXPECT_EQ(chunk_hash_text(pieces.finish()), "cf4ab791c62b8d2b2109c90275287816");
}

// Indexes already on hosts were cut this way: the cut points of a fixed input are pinned, as an
// independent model of the chunker (gear table from splitmix64, top-bit masks, normalised sizes)
// computes them.
TEST(Chunking, CutPointsOfAFixedInputStayPut) {
  const Bytes data = noise(256 * 1024, 1);
  const std::vector<std::uint64_t> lengths = {
      2502, 5300, 7325, 7621, 4144, 2404, 4226, 4667, 5852, 3257, 5747, 5887, 6456, 4729,
      1606, 3215, 7364, 4257, 5684, 2621, 6428, 5709, 9293, 4391, 5318, 4367, 1189, 4151,
      1893, 4116, 5432, 4575, 4732, 7843, 5647, 5893, 4526, 4962, 5206, 4606, 5500, 4771,
      4731, 6828, 4584, 4974, 4681, 5749, 5362, 4361, 4721, 6878, 3863};
  const std::vector<Chunk> chunks = chunks_of(data, small_sizes);
  std::vector<std::uint64_t> got;
  for (const Chunk& c : chunks) got.push_back(c.length);
  EXPECT_EQ(got, lengths);
  ASSERT_FALSE(chunks.empty());
  EXPECT_EQ(chunk_hash_text(chunks[0].hash), "656a18f5c6f548c475c639578df6ff59");
}

TEST(Chunking, CutPointsDoNotDependOnHowTheStreamIsFed) {
  const Bytes data = noise(600 * 1024, 7);
  const std::vector<Chunk> whole = chunks_of(data, small_sizes);
  expect_sound(whole, data, small_sizes);
  ASSERT_GT(whole.size(), 100u);
  const std::vector<std::vector<std::size_t>> feeds = {
      {1}, {4096}, {7}, {1023, 1, 1025}, {16383, 16385}, {65537}, {3, 977, 4093, 12289, 1}};
  for (const auto& pieces : feeds) {
    SCOPED_TRACE(::testing::Message() << "first piece " << pieces[0]);
    EXPECT_EQ(chunks_of(data, small_sizes, pieces), whole);
  }
}

TEST(Chunking, ChunkLengthsStayWithinTheSizes) {
  struct Case {
    const char* name;
    ChunkSizes sizes;
    Bytes data;
  };
  Bytes text(300 * 1024);
  for (std::size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<std::uint8_t>("the quick brown fox "[i % 20]);
  const Case cases[] = {
      {"noise, small sizes", small_sizes, noise(300 * 1024, 3)},
      {"noise, tiny sizes", {64, 256, 1024}, noise(100 * 1024, 4)},
      {"noise, defaults", {}, noise(12 << 20, 5)},
      // No cut point anywhere: every chunk is cut at the largest size.
      {"zeros", small_sizes, Bytes(100 * 1024, 0)},
      {"a short repeated phrase", small_sizes, text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Chunk> chunks = chunks_of(c.data, c.sizes);
    expect_sound(chunks, c.data, c.sizes);
    // Normalised chunking keeps the average near the one asked for.
    if (std::string(c.name).starts_with("noise")) {
      const double average = static_cast<double>(c.data.size()) / static_cast<double>(chunks.size());
      EXPECT_GT(average, c.sizes.average * 0.75);
      EXPECT_LT(average, c.sizes.average * 1.5);
    }
  }
  const std::vector<Chunk> zeros = chunks_of(Bytes(100 * 1024, 0), small_sizes);
  for (std::size_t i = 0; i + 1 < zeros.size(); ++i) EXPECT_EQ(zeros[i].length, small_sizes.max);
}

TEST(Chunking, ShortStreams) {
  EXPECT_TRUE(chunks_of({}, small_sizes).empty());
  for (const std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{1024}, std::size_t{1025}}) {
    const Bytes data = noise(n, n);
    const std::vector<Chunk> chunks = chunks_of(data, small_sizes);
    ASSERT_EQ(chunks.size(), 1u) << n;
    EXPECT_EQ(chunks[0].offset, 0u);
    EXPECT_EQ(chunks[0].length, n);
    EXPECT_EQ(chunks[0].hash, chunk_hash(data));
  }
}

// An edit changes only the chunks around it. The chunks before it are the same chunks (a cut point
// depends only on the bytes before it); after it, cutting falls back into step with the old file within
// a chunk or two, and from there on the chunks are the old ones moved by the edit's change in length.
TEST(Chunking, AnEditChangesOnlyTheChunksAroundIt) {
  const Bytes old_data = noise(600 * 1024, 11);
  const std::vector<Chunk> old_chunks = chunks_of(old_data, small_sizes);
  struct Case {
    const char* name;
    std::size_t at;        // where the edit begins
    std::size_t removed;   // old bytes it replaces
    std::size_t inserted;  // new bytes it puts there
    std::size_t most_new;  // chunks of the new file that the old one lacks, at most
  };
  const std::size_t end = old_data.size();
  const Case cases[] = {
      {"one byte changed in the middle", 300'000, 1, 1, 2},
      {"100 bytes changed", 150'000, 100, 100, 2},
      {"8 KiB changed", 200'000, 8192, 8192, 4},
      {"64 KiB inserted near the middle", 310'000, 0, 65536, 18},
      {"10 KiB deleted", 250'000, 10240, 0, 2},
      {"first 10 bytes changed", 0, 10, 10, 2},
      {"last 10 bytes changed", end - 10, 10, 10, 2},
      {"1 KiB appended", end, 0, 1024, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data(old_data.begin(), old_data.begin() + static_cast<std::ptrdiff_t>(c.at));
    const Bytes fresh = noise(c.inserted, 99);
    data.insert(data.end(), fresh.begin(), fresh.end());
    data.insert(data.end(), old_data.begin() + static_cast<std::ptrdiff_t>(c.at + c.removed), old_data.end());
    const std::vector<Chunk> chunks = chunks_of(data, small_sizes);
    expect_sound(chunks, data, small_sizes);

    std::size_t same_front = 0;
    while (same_front < chunks.size() && same_front < old_chunks.size() &&
           chunks[same_front] == old_chunks[same_front])
      ++same_front;
    std::size_t same_back = 0;
    const std::int64_t moved = static_cast<std::int64_t>(c.inserted) - static_cast<std::int64_t>(c.removed);
    auto same_from_back = [&](std::size_t k) {
      const Chunk& now = chunks[chunks.size() - 1 - k];
      const Chunk& was = old_chunks[old_chunks.size() - 1 - k];
      return now.length == was.length && now.hash == was.hash &&
             static_cast<std::int64_t>(now.offset) == static_cast<std::int64_t>(was.offset) + moved;
    };
    while (same_back + same_front < std::min(chunks.size(), old_chunks.size()) && same_from_back(same_back))
      ++same_back;

    // Every old chunk that ends before the edit is still there (the old file's last chunk ended
    // where the bytes did, not at a cut point).
    for (std::size_t i = 0; i + 1 < old_chunks.size() && old_chunks[i].offset + old_chunks[i].length <= c.at;
         ++i)
      EXPECT_LT(i, same_front) << "old chunk " << i << " lost before the edit";
    const std::size_t changed = chunks.size() - same_front - same_back;
    EXPECT_GE(changed, 1u);
    EXPECT_LE(changed, c.most_new);
    std::uint64_t changed_bytes = 0;
    for (std::size_t i = same_front; i < same_front + changed; ++i) changed_bytes += chunks[i].length;
    EXPECT_LE(changed_bytes, c.inserted + 2 * small_sizes.max);
  }
}

TEST(Chunking, SizesThatCannotBeUsedAreRefused) {
  struct Case {
    ChunkSizes sizes;
    const char* words;
  };
  const Case cases[] = {
      {{32, 4096, 16384}, "at least 64 bytes"},
      {{4096, 4096, 16384}, "grow from smallest"},
      {{1024, 16384, 16384}, "grow from smallest"},
      {{1024, 5000, 16384}, "power of two"},
      {{1024, 1 << 20, (64u << 20) + 1}, "at most 64 MiB"},
  };
  for (const Case& c : cases) {
    const Check check = check_chunk_sizes(c.sizes);
    ASSERT_FALSE(check.ok()) << c.words;
    EXPECT_NE(check.error().find(c.words), std::string::npos) << check.error();
  }
  EXPECT_TRUE(check_chunk_sizes({}).ok());
  EXPECT_TRUE(check_chunk_sizes(small_sizes).ok());
}

class ChunkingFile : public InTempFolder {};

TEST_F(ChunkingFile, AFileIsCutAsItsBytesAre) {
  // Several of cut_file's windows, with chunks carried from one to the next; the largest sizes make
  // chunks of up to a quarter of a window.
  const Bytes data = noise(9 * 1024 * 1024 + 517, 21);
  write_bytes("pack.bin", std::string(data.begin(), data.end()));
  for (const ChunkSizes& sizes : {small_sizes, ChunkSizes{}, ChunkSizes{256 << 10, 1 << 20, 4 << 20}}) {
    const Result<std::vector<Chunk>, std::string> chunks = cut_file("pack.bin", sizes);
    ASSERT_TRUE(chunks.ok()) << chunks.error();
    EXPECT_EQ(*chunks, chunks_of(data, sizes)) << sizes.average;
  }

  write_bytes("empty.bin", "");
  const Result<std::vector<Chunk>, std::string> none = cut_file("empty.bin", small_sizes);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  const Result<std::vector<Chunk>, std::string> missing = cut_file("missing.bin", small_sizes);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().starts_with("cannot open it: ")) << missing.error();
  const Result<std::vector<Chunk>, std::string> bad_sizes = cut_file("pack.bin", {1024, 3000, 16384});
  ASSERT_FALSE(bad_sizes.ok());
}

}  // namespace
