/*
 * Checks the text form of a chunk index against one worked sample: writing it, reading it back,
 * refusing broken variants and testing whether its compressed ranges fit in a given span. sample()
 * and sample_text describe the same three chunks, once as a struct and once as text, so a change
 * to one needs the same change in the other. The rows built with sample_with also depend on the
 * sample's exact numbers and on which line they stand in. Nothing writes to the shared text, so
 * the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "update/chunk_index.h"

namespace {

// Each byte is 17 (0x11) more than the one before, wrapping at 256, so the hex text is easy to
// check by eye: first = 0 gives 00 11 22 up to ff, while first = 1 ends in ef 00 because 1 + 17 *
// 15 = 256.
ChunkHash hash_with(std::uint8_t first) {
  ChunkHash h{};
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(first + 17 * i);
  return h;
}

// A file of 10 000 bytes in three chunks, compressed behind a member header of 40 bytes.
ChunkIndex sample() {
  // Both pairs of columns must join up without a gap here: 0 + 4000 = 4000, 4000 + 5000 = 9000 and
  // 9000 + 1000 = 10000 for the file, 40 + 1200 = 1240 and 1240 + 5006 = 6246 for the compressed
  // bytes. The second chunk is 6 bytes longer compressed than plain, which a valid index may
  // contain.
  return {10000,
          {{0, 4000, 40, 1200, hash_with(0)},
           {4000, 5000, 1240, 5006, hash_with(1)},
           {9000, 1000, 6246, 300, hash_with(0xF0)}}};
}

// After the format line and the line of size and count, a chunk's fields stand in the order of the
// struct: offset, length, compressed offset, compressed length, hash.
const std::string sample_text =
    "ravenmoor-chunks 1\n"
    "10000 3\n"
    "0 4000 40 1200 00112233445566778899aabbccddeeff\n"
    "4000 5000 1240 5006 0112233445566778899aabbccddeef00\n"
    "9000 1000 6246 300 f00112233445566778899aabbccddeef\n";

TEST(ChunkIndex, WrittenAndReadBack) {
  // Writing and reading are each compared with a fixed value rather than only with each other, so
  // a mistake made the same way in both cannot cancel out.
  EXPECT_EQ(format_chunk_index(sample()), sample_text);
  const Result<ChunkIndex, std::string> read = parse_chunk_index(sample_text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, sample());

  // A file without bytes has no chunks.
  const ChunkIndex empty{};
  EXPECT_EQ(format_chunk_index(empty), "ravenmoor-chunks 1\n0 0\n");
  const Result<ChunkIndex, std::string> none = parse_chunk_index(format_chunk_index(empty));
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(*none, empty);
}

TEST(ChunkIndex, LineEndsOfCarriageReturnAndLineFeedAndUpperCaseHexAreRead) {
  // Letters after the first line are those of the hashes.
  const std::size_t first_line_end = sample_text.find('\n');
  std::string text;
  for (std::size_t i = 0; i < sample_text.size(); ++i) {
    const char c = sample_text[i];
    if (c == '\n') text += '\r';
    // The first line keeps its case because it must match exactly, and "ravenmoor-chunks" itself
    // contains a, c and e.
    text += static_cast<char>(i > first_line_end && c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
  }
  const Result<ChunkIndex, std::string> read = parse_chunk_index(text);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, sample());
}

// Replaces the first occurrence of from in the sample with to.
std::string sample_with(const std::string& from, const std::string& to) {
  std::string text = sample_text;
  const std::size_t at = text.find(from);
  // A function that returns a value cannot use ASSERT, so this only records the failure. If the
  // text was not found, replace then throws std::out_of_range, and no row can pass on an unchanged
  // sample.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

TEST(ChunkIndex, BrokenIndexesAreRefusedWithTheirReason) {
  const std::string hash0 = "00112233445566778899aabbccddeeff";
  struct Case {
    const char* name;
    std::string text;
    // Only a part of the expected message, looked up with find, so a row can leave out the tail
    // that other rows already pin down.
    const char* reason;
  };
  const Case cases[] = {
      {"empty", "", "does not begin with \"ravenmoor-chunks 1\""},
      {"another format", "Patch.txt\n", "does not begin with \"ravenmoor-chunks 1\""},
      {"misspelt first line", sample_with("ravenmoor-chunks", "ravenmoor-chunk"), "does not begin with"},
      {"first line with a space more", sample_with("chunks 1", "chunks 1 "), "version \"1 \""},
      {"a later version", sample_with("chunks 1", "chunks 2"),
       "version \"2\", which this launcher cannot read"},
      {"no line end at the end", sample_text.substr(0, sample_text.size() - 1),
       "does not end with a line end"},
      {"only the first line", "ravenmoor-chunks 1\n", "ends before its line of size and count"},
      {"count missing", sample_with("10000 3", "10000"),
       "line 2: expected the file size and the chunk count"},
      {"three fields in line 2", sample_with("10000 3", "10000 3 1"), "line 2: expected the file size"},
      {"two spaces", sample_with("10000 3", "10000  3"), "line 2: expected the file size"},
      {"size not a number", sample_with("10000 3", "1e4 3"), "line 2: \"1e4\" is not a decimal number"},
      {"negative count", sample_with("10000 3", "10000 -3"), "line 2: \"-3\" is not a decimal number"},
      {"size overflows", sample_with("10000 3", "18446744073709551616 3"),
       "line 2: 18446744073709551616 is too large"},
      {"more chunks announced", sample_with("10000 3", "10000 4"), "announces 4 chunks but lists 3"},
      {"huge count", sample_with("10000 3", "10000 18446744073709551615"), "but lists 3"},
      {"fewer chunks announced", sample_with("10000 3", "10000 2"),
       "line 5: the chunk index goes on after the 2 chunks"},
      {"trailing garbage", sample_text + "garbage\n", "line 6: the chunk index goes on after the 3 chunks"},
      {"a blank line at the end", sample_text + "\n", "line 6: the chunk index goes on"},
      {"four fields", sample_with(" 1200 " + hash0, " " + hash0), "line 3: expected five fields"},
      {"a tab", sample_with("0 4000 40", "0\t4000 40"), "line 3: expected five fields"},
      {"a lone carriage return", sample_with("1200 " + hash0, "1200\r" + hash0),
       "line 3: expected five fields"},
      {"offset not a number", sample_with("0 4000 40", "O 4000 40"), "line 3: \"O\" is not a decimal number"},
      {"a sign", sample_with("4000 5000", "+4000 5000"), "line 4: \"+4000\" is not a decimal number"},
      {"length overflows", sample_with("9000 1000", "9000 99999999999999999999"),
       "line 5: 99999999999999999999 is too large"},
      {"a NUL byte", sample_with("9000 1000", std::string("9000 10\0", 8) + "0"), "line 5: \"10"},
      {"a gap", sample_with("4000 5000 1240", "4001 4999 1240"),
       "line 4: the chunk begins at 4001, not where the one before it ends (4000)"},
      {"an overlap", sample_with("4000 5000 1240", "3999 5001 1240"), "line 4: the chunk begins at 3999"},
      {"first chunk not at 0", sample_with("0 4000 40", "1 3999 40"), "line 3: the chunk begins at 1"},
      {"an empty chunk", sample_with("9000 1000 6246", "9000 0 6246"), "line 5: the chunk is empty"},
      {"a chunk beyond the size", sample_with("9000 1000 6246", "9000 1001 6246"),
       "line 5: the chunk ends beyond the file's size of 10000"},
      {"chunks short of the size", sample_with("10000 3", "10001 3"),
       "the chunks end at 10000, not at the file's size of 10001"},
      {"a chunk too long", "ravenmoor-chunks 1\n67108865 1\n0 67108865 0 1000 " + hash0 + "\n",
       "line 3: the chunk is longer than 67108864 bytes"},
      {"compressed bytes empty", sample_with("6246 300", "6246 0"),
       "line 5: the chunk's compressed bytes are empty"},
      {"compressed bytes far too long", sample_with("6246 300", "6246 1068"),
       "line 5: the chunk's compressed bytes are longer than any deflate encoder makes of 1000 bytes"},
      {"compressed bytes overlap", sample_with("1240 5006", "1239 5006"),
       "line 4: the chunk's compressed bytes begin at 1239, before the end of the ones before (1240)"},
      {"compressed bytes go backwards", sample_with("6246 300", "0 300"),
       "line 5: the chunk's compressed bytes begin at 0"},
      {"compressed bytes end beyond 2^64", sample_with("6246 300", "18446744073709551615 300"),
       "line 5: the chunk's compressed bytes end beyond the largest offset"},
      {"hash too short", sample_with(hash0, hash0.substr(1)),
       "line 3: the hash is not 32 hexadecimal digits"},
      {"hash too long", sample_with(hash0, hash0 + "0"), "line 3: the hash is not 32 hexadecimal digits"},
      {"hash not hexadecimal", sample_with(hash0, "g" + hash0.substr(1)),
       "line 3: the hash has a character that is not a hexadecimal digit"},
      {"larger than the limit", sample_text + std::string(max_chunk_index_bytes, '\n'),
       "larger than 4194304 bytes"},
  };
  for (const Case& c : cases) {
    const Result<ChunkIndex, std::string> read = parse_chunk_index(c.text);
    // Leaves the whole test at the first index that is wrongly accepted, because the next line
    // needs an error to read.
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_NE(read.error().find(c.reason), std::string::npos) << c.name << ": " << read.error();
  }
}

TEST(ChunkIndex, CompressedBytesMustLieWithinTheMembersData) {
  const ChunkIndex index = sample();  // compressed bytes from 40 to 6546
  struct Case {
    std::uint64_t begin, end;
    bool ok;
  };
  // The span is half open and may be wider than needed: the last chunk ends at 6246 + 300 = 6546,
  // so an end of 6546 passes and 6545 fails.
  const Case cases[] = {
      {40, 6546, true},  {0, 1 << 20, true},  {41, 6546, false},
      {40, 6545, false}, {7000, 9000, false}, {40, 40, false},
  };
  for (const Case& c : cases) {
    const Check check = check_packed_ranges(index, c.begin, c.end);
    EXPECT_EQ(check.ok(), c.ok) << c.begin << ".." << c.end;
  }
  // One byte too few at either end must name the chunk that sticks out, counted from 1: the first
  // when the span begins late, the third when it ends early.
  const Check early = check_packed_ranges(index, 41, 6546);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(),
            "chunk 1's compressed bytes [40, 1240) lie outside the member's compressed data [41, 6546)");
  const Check late = check_packed_ranges(index, 40, 6545);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(),
            "chunk 3's compressed bytes [6246, 6546) lie outside the member's compressed data [40, 6545)");
  // Without chunks nothing can lie outside, so even an empty span is accepted.
  EXPECT_TRUE(check_packed_ranges(ChunkIndex{}, 0, 0).ok());
}

}  // namespace
