#include "publish/chunked_deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "apply/zip_archive.h"
#include "support/pack_like.h"
#include "support/temp_folder.h"
#include "support/zip_writer.h"
#include "update/chunk_index.h"
#include "update/chunk_inflate.h"
#include "update/chunking.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using publish::ChunkedDeflate;
using publish::ChunkedDeflateSettings;

constexpr ChunkSizes small_sizes{1024, 4096, 16384};

struct Deflated {
  ChunkedDeflate result;
  Bytes stream;
};

Deflated deflate_bytes(const Bytes& data, const ChunkedDeflateSettings& settings) {
  Deflated out;
  std::size_t at = 0;
  const publish::ReadSource read = [&](std::uint8_t* into,
                                       std::size_t size) -> Result<std::size_t, publish::Error> {
    // Short reads of odd sizes, as a pipe gives them.
    const std::size_t n = std::min({size, data.size() - at, std::size_t{70001}});
    if (n > 0) std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
  const auto made = publish::deflate_in_chunks(
      read,
      [&](std::span<const std::uint8_t> bytes) {
        out.stream.insert(out.stream.end(), bytes.begin(), bytes.end());
        return true;
      },
      settings);
  EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().words);
  if (made.ok()) out.result = *made;
  return out;
}

// zlib's ordinary raw inflate of the whole stream, as every zip reader does it.
Bytes inflate_whole(const Bytes& stream, std::size_t expected_size) {
  Bytes out(expected_size + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

// Everything the launcher will rely on: the stream inflates whole, its chunks are the launcher's own
// cut of the file, follow one another in the stream, and each inflates alone to its bytes.
void expect_usable(const Deflated& d, const Bytes& data, const ChunkSizes& sizes) {
  EXPECT_EQ(inflate_whole(d.stream, data.size()), data);
  EXPECT_EQ(d.result.crc32,
            static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size()))));
  EXPECT_EQ(d.result.packed_size, d.stream.size());
  EXPECT_EQ(d.result.index.size, data.size());

  ChunkList launcher_cut(sizes);
  launcher_cut.feed(data);
  const std::vector<Chunk> chunks = launcher_cut.finish();
  ASSERT_EQ(d.result.index.chunks.size(), chunks.size());
  std::uint64_t packed_at = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkEntry& e = d.result.index.chunks[i];
    ASSERT_EQ(e.offset, chunks[i].offset) << i;
    ASSERT_EQ(e.length, chunks[i].length) << i;
    ASSERT_EQ(e.hash, chunks[i].hash) << i;
    ASSERT_EQ(e.packed_offset, packed_at) << i;
    packed_at += e.packed_length;
    const auto alone = inflate_chunk({d.stream.data() + e.packed_offset, e.packed_length}, e.length, e.hash);
    ASSERT_TRUE(alone.ok()) << "chunk " << i << ": " << alone.error();
    ASSERT_TRUE(
        std::equal(alone->begin(), alone->end(), data.begin() + static_cast<std::ptrdiff_t>(e.offset)))
        << i;
  }
  EXPECT_EQ(packed_at + 2, d.stream.size()) << "the chunks, then the final block";
  const Result<ChunkIndex, std::string> read = parse_chunk_index(format_chunk_index(d.result.index));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, d.result.index);
}

TEST(ChunkedDeflate, TheStreamInflatesWholeAndEachChunkAlone) {
  const Bytes data = pack_like(700 * 1024, 1);
  // The smallest window (two of the largest chunks): many windows, chunks carried across them.
  const Deflated d = deflate_bytes(data, {.level = 2, .sizes = small_sizes, .threads = 3, .window = 1});
  expect_usable(d, data, small_sizes);
  EXPECT_GT(d.result.index.chunks.size(), 50u);
  EXPECT_LT(d.stream.size(), data.size() * 3 / 4) << "it compresses";
}

TEST(ChunkedDeflate, TheSameStreamWhateverTheWindowAndThreads) {
  const Bytes data = pack_like(500 * 1024, 2);
  const Deflated reference =
      deflate_bytes(data, {.level = 2, .sizes = small_sizes, .threads = 1, .window = 1});
  for (const std::size_t window : {std::size_t{40000}, std::size_t{100 * 1024}, std::size_t{8 << 20}}) {
    for (const unsigned threads : {1u, 4u}) {
      const Deflated d =
          deflate_bytes(data, {.level = 2, .sizes = small_sizes, .threads = threads, .window = window});
      EXPECT_EQ(d.stream, reference.stream) << window << " " << threads;
      EXPECT_EQ(d.result.index, reference.result.index) << window << " " << threads;
    }
  }
}

// A chunk is packed as a whole stream whose last block is then made an ordinary one and padded to a
// byte: what the chunk packs to decides where that block begins (the first bit of a stream of one
// block, or deep inside one of many) and how many bits of the last byte are free (fewer than the
// padding's three header bits, or more). Every kind must inflate alone and, two in a row, as one.
TEST(ChunkedDeflate, EveryKindOfChunkEndsOnAByteBoundaryBetweenBlocks) {
  struct Kind {
    const char* what;
    Bytes data;
  };
  Bytes noise(200 * 1024);
  std::uint64_t x = 7;
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 6364136223846793005ULL + 1) >> 56);
  std::vector<Kind> kinds = {
      {"one byte", {0x41}},
      {"zeros (one short block)", Bytes(10000, 0)},
      {"noise (stored blocks)", noise},
      {"a mixed pack (several blocks)", pack_like(900 * 1024, 5)},
  };
  // Text of every length from 1 to 64 bytes ends its stream at every bit position of its last byte.
  const std::string text = "the sword of the north, the shield of the south; the crown of none";
  for (std::size_t n = 1; n <= 64; ++n) kinds.push_back({"text", Bytes(text.begin(), text.begin() + n)});
  for (const int level : {1, 2, 6, 12}) {
    for (const Kind& k : kinds) {
      SCOPED_TRACE(std::string(k.what) + " of " + std::to_string(k.data.size()) + " bytes, level " +
                   std::to_string(level));
      Bytes packed;
      ASSERT_TRUE(publish::deflate_chunk(k.data, level, packed));
      ASSERT_GE(packed.size(), 5u);
      EXPECT_EQ(Bytes(packed.end() - 4, packed.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF}));
      const auto alone = inflate_chunk(packed, k.data.size(), chunk_hash(k.data));
      ASSERT_TRUE(alone.ok()) << alone.error();
      EXPECT_EQ(*alone, k.data);
      Bytes two = packed;
      two.insert(two.end(), packed.begin(), packed.end());
      two.insert(two.end(), {0x03, 0x00});
      Bytes twice = k.data;
      twice.insert(twice.end(), k.data.begin(), k.data.end());
      EXPECT_EQ(inflate_whole(two, twice.size()), twice);
    }
  }
}

TEST(ChunkedDeflate, AnEmptyFileIsTheFinalBlockAlone) {
  const Deflated d = deflate_bytes({}, {.sizes = small_sizes});
  EXPECT_EQ(d.stream, (Bytes{0x03, 0x00}));
  EXPECT_TRUE(d.result.index.chunks.empty());
  EXPECT_EQ(d.result.crc32, 0u);
  expect_usable(d, {}, small_sizes);
}

// The defaults on a pack large enough for dozens of default-sized chunks.
TEST(ChunkedDeflate, DefaultSizesOnALargePack) {
  const Bytes data = pack_like(24 << 20, 3);
  const Deflated d = deflate_bytes(data, {});
  expect_usable(d, data, ChunkSizes{});
  EXPECT_GT(d.result.index.chunks.size(), 25u);
}

class ChunkedDeflateFiles : public InTempFolder {};

// In a zip archive the member is an ordinary deflated member for the launcher's reader, and the index
// moved to the archive's offsets points at each chunk's bytes in the archive file.
TEST_F(ChunkedDeflateFiles, InAZipArchiveTheMemberReadsAsEverAndTheIndexPointsIntoTheArchive) {
  const Bytes data = pack_like(300 * 1024, 4);
  write_bytes("pack.bin", std::string(data.begin(), data.end()));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> source(std::fopen("pack.bin", "rb"), &std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen("pack.deflate", "wb"), &std::fclose);
  ASSERT_TRUE(source && stream);
  auto made = publish::deflate_in_chunks(source.get(), stream.get(), {.sizes = small_sizes, .threads = 2});
  ASSERT_TRUE(made.ok()) << made.error().words;
  stream.reset();
  const std::string packed = read_bytes("pack.deflate");
  ASSERT_EQ(packed.size(), made->packed_size);

  ZipMember member{.name = "pack.bin", .data = packed};
  member.raw = ZipDeclared{made->crc32, data.size()};
  ASSERT_TRUE(write_zip("pack.bin.zip", {member}));

  {
    auto zip = ZipArchive::open("pack.bin.zip");
    ASSERT_TRUE(zip);
    ASSERT_TRUE(zip->extract(0, "unpacked.bin", {.size = data.size()}).ok());
  }
  EXPECT_EQ(read_bytes("unpacked.bin"), std::string(data.begin(), data.end()));

  // The member's data follows its local header: 30 bytes, the name and the extra field.
  const std::string archive = read_bytes("pack.bin.zip");
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(std::uint8_t(archive[at]) | std::uint8_t(archive[at + 1]) << 8);
  };
  const std::uint64_t base = 30 + u16(26) + u16(28);
  ASSERT_EQ(archive.compare(base, packed.size(), packed), 0);
  ChunkIndex index = made->index;
  publish::place_in_archive(index, base);
  EXPECT_TRUE(check_packed_ranges(index, base, base + made->packed_size).ok());
  EXPECT_FALSE(check_packed_ranges(index, base + 1, base + made->packed_size).ok());
  for (const ChunkEntry& e : index.chunks) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(archive.data() + e.packed_offset);
    const auto alone = inflate_chunk({bytes, e.packed_length}, e.length, e.hash);
    ASSERT_TRUE(alone.ok()) << e.offset << ": " << alone.error();
  }
}

TEST(ChunkedDeflate, ReadAndWriteFailuresAndACancelEndIt) {
  const Bytes data = pack_like(200 * 1024, 5);
  const ChunkedDeflateSettings settings{.sizes = small_sizes, .window = 1};
  std::size_t at = 0;
  const publish::ReadSource reads_then_fails = [&](std::uint8_t* into,
                                                   std::size_t size) -> Result<std::size_t, publish::Error> {
    if (at >= 100 * 1024) return publish::failed("cannot read it: Input/output error");
    const std::size_t n = std::min(size, std::size_t{4096});
    std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
  std::size_t written = 0;
  const publish::WriteStream counts = [&](std::span<const std::uint8_t> bytes) {
    written += bytes.size();
    return true;
  };
  const auto unread = publish::deflate_in_chunks(reads_then_fails, counts, settings);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().words, "cannot read it: Input/output error");

  at = 0;
  const publish::ReadSource reads = [&](std::uint8_t* into,
                                        std::size_t size) -> Result<std::size_t, publish::Error> {
    const std::size_t n = std::min(size, data.size() - at);
    std::memcpy(into, data.data() + at, n);
    at += n;
    return n;
  };
  int writes = 0;
  const auto unwritten = publish::deflate_in_chunks(
      reads, [&](std::span<const std::uint8_t>) { return ++writes < 3; }, settings);
  ASSERT_FALSE(unwritten.ok());
  EXPECT_TRUE(unwritten.error().words.starts_with("cannot write the archive")) << unwritten.error().words;
  EXPECT_EQ(writes, 3);

  at = 0;
  const std::atomic<bool> cancel{true};
  ChunkedDeflateSettings cancelled = settings;
  cancelled.cancel = &cancel;
  const auto stopped = publish::deflate_in_chunks(reads, counts, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().interrupted());

  ChunkedDeflateSettings bad = settings;
  bad.sizes.average = 5000;
  const auto refused = publish::deflate_in_chunks(reads, counts, bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().words.find("power of two"), std::string::npos);
}

}  // namespace
