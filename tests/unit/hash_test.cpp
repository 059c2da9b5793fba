#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "support/temp_folder.h"
#include "update/hash.h"

namespace {

// The algorithm's published verification: hash the keys {}, {0}, {0,1}, ... {0..254} with seed
// 256 - length, hash the 256 results (little-endian) with seed 0; the result is B0F57EE3.
std::uint32_t verification(std::uint32_t (*hash)(const void*, std::size_t, std::uint32_t)) {
  unsigned char key[256];
  unsigned char hashes[256 * 4];
  for (int i = 0; i < 256; ++i) {
    key[i] = static_cast<unsigned char>(i);
    const std::uint32_t h = hash(key, static_cast<std::size_t>(i), static_cast<std::uint32_t>(256 - i));
    for (int b = 0; b < 4; ++b) hashes[i * 4 + b] = static_cast<unsigned char>(h >> (8 * b));
  }
  return hash(hashes, sizeof hashes, 0);
}

std::uint32_t streamed_in_odd_pieces(const void* data, std::size_t length, std::uint32_t seed) {
  Murmur3Stream s(seed);
  const auto* p = static_cast<const unsigned char*>(data);
  std::size_t piece = 1;
  while (length > 0) {
    const std::size_t n = std::min(piece, length);
    s.update(p, n);
    p += n;
    length -= n;
    piece = piece % 7 + 1;
  }
  return s.finish();
}

TEST(Murmur3, VerificationValue) {
  EXPECT_EQ(verification(murmur3_x86_32), 0xB0F57EE3u);
  EXPECT_EQ(verification(streamed_in_odd_pieces), 0xB0F57EE3u);
}

TEST(Murmur3, KnownValuesOfShortInputs) {
  struct Case {
    std::string data;
    std::uint32_t seed;
    std::uint32_t hash;
  } cases[] = {
      {"", 0, 0},
      {"", 1, 0x514E28B7u},
      {"", 0xFFFFFFFFu, 0x81F16F39u},
      {std::string("\0\0\0\0", 4), 0, 0x2362F9DEu},
      {"\xFF\xFF\xFF\xFF", 0, 0x76293B50u},
      {"\x21\x43\x65\x87", 0, 0xF55B516Bu},
      {"\x21\x43\x65", 0, 0x7E4A8634u},
      {"\x21\x43", 0, 0xA0F7B07Au},
      {"\x21", 0, 0x72661CF4u},
      {std::string("\0\0\0", 3), 0, 0x85F0B427u},
      {std::string("\0\0", 2), 0, 0x30F4C306u},
      {std::string("\0", 1), 0, 0x514E28B7u},
      {"aaaa", 0x9747B28Cu, 0x5A97808Au},
      {"a", 0x9747B28Cu, 0x7FA09EA6u},
      {"abc", 0x9747B28Cu, 0xC84A62DDu},
      {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
      {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(murmur3_x86_32(c.data.data(), c.data.size(), c.seed), c.hash) << '"' << c.data << '"';
    EXPECT_EQ(streamed_in_odd_pieces(c.data.data(), c.data.size(), c.seed), c.hash) << '"' << c.data << '"';
  }
}

TEST(HashText, EightUpperCaseDigitsWithLeadingZeros) {
  const struct {
    std::uint32_t value;
    const char* text;
  } cases[] = {{0, "00000000"}, {0xABC, "00000ABC"}, {0xF55B516B, "F55B516B"}, {0xFFFFFFFF, "FFFFFFFF"}};
  for (const auto& c : cases) EXPECT_EQ(hash_text(c.value), c.text);
}

TEST_F(InTempFolder, HashFileFormatsEightUpperCaseDigits) {
  write_bytes("empty.bin", "");
  write_bytes("four.bin", "\x21\x43\x65\x87");
  write_bytes("one.bin", "\x21");
  EXPECT_EQ(hash_file("empty.bin"), "00000000");
  EXPECT_EQ(hash_file("four.bin"), "F55B516B");
  EXPECT_EQ(hash_file("one.bin"), "72661CF4");
  EXPECT_EQ(hash_file("missing.bin"), "");
  std::filesystem::create_directory("folder");
  EXPECT_EQ(hash_file("folder"), "");
}

TEST_F(InTempFolder, HashFileOfLargeFilesMatchesTheWholeBufferHash) {
  // Sizes around the read block make the tail and the block boundary meet in every way; from
  // 4 MiB on the file is read ahead on a second thread through a ring that wraps many times.
  std::mt19937 rng(7);
  for (std::size_t size : {std::size_t{131071}, std::size_t{131072}, std::size_t{131073}, std::size_t{393219},
                           std::size_t{4u << 20}, std::size_t{(9u << 20) + 5}}) {
    std::string data(size, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    write_bytes("big.bin", data);
    EXPECT_EQ(hash_file("big.bin"), hash_text(murmur3_x86_32(data.data(), data.size(), 0))) << size;
  }
}

TEST_F(InTempFolder, HashFileGivesNothingForFilesOf2GiBOrMore) {
  // Sparse files: no disk space is used.
  std::filesystem::resize_file((write_bytes("huge.bin", ""), "huge.bin"), 0x80000000ull);
  EXPECT_EQ(hash_file("huge.bin"), "");
}

TEST_F(InTempFolder, HashFilePathsUseBackslashes) {
  write_bytes("gfx/sample.pak", "\x21\x43\x65\x87");
  EXPECT_EQ(hash_file("gfx\\sample.pak"), "F55B516B");
}

}  // namespace
