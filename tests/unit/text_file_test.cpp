#include <gtest/gtest.h>

#include <climits>
#include <filesystem>

#include "common/text_file.h"
#include "support/temp_folder.h"

namespace {

TEST(Numbers, Int32ReadsLikeStrtolOn32Bits) {
  struct Case {
    const char* text;
    std::int32_t value;
  } cases[] = {
      {"0", 0},
      {"1", 1},
      {"-1", -1},
      {"  \t42", 42},
      {"+7", 7},
      {"2x", 2},
      {"yes", 0},
      {"", 0},
      {"-", 0},
      {"12 34", 12},
      {"2147483647", INT_MAX},
      {"2147483648", INT_MAX},
      {"-2147483648", INT_MIN},
      {"-2147483649", INT_MIN},
      {"99999999999999999999", INT_MAX},
      {"\n\r\v\f5", 5},
      {"- 5", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int32(c.text), c.value) << '"' << c.text << '"';
}

TEST(Numbers, Uint32ReadsLikeStrtoulOn32Bits) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"524288", 524288u},
      {" 10", 10u},
      {"x", 0u},
      {"4294967295", 4294967295u},
      {"4294967296", 4294967295u},
      {"-1", 4294967295u},
      {"-4294967296", 4294967295u},
      {"12abc", 12u},
      {"+3", 3u},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uint32(c.text), c.value) << '"' << c.text << '"';
}

TEST_F(InTempFolder, TextFilesHaveCrLfOnDiskAndReadBackWithLf) {
  ASSERT_TRUE(write_text_file("t.txt", "one\ntwo\n"));
  EXPECT_EQ(read_bytes("t.txt"), "one\r\ntwo\r\n");
  ASSERT_TRUE(write_text_file("t.txt", "three", true));
  EXPECT_EQ(read_bytes("t.txt"), "one\r\ntwo\r\nthree");
  EXPECT_EQ(*read_text_file("t.txt"), "one\ntwo\nthree");
  write_bytes("mixed.txt", "a\nb\r\nc\rd\r\r\n");
  EXPECT_EQ(*read_text_file("mixed.txt"), "a\nb\nc\rd\r\n");
  EXPECT_FALSE(read_text_file("missing.txt"));
  EXPECT_EQ(*file_byte_size("t.txt"), 15u);
  EXPECT_FALSE(file_byte_size("missing.txt"));
}

}  // namespace

TEST_F(InTempFolder, WritingReplacesALinkAtTheNameInsteadOfWritingThroughIt) {
  write_bytes("precious.txt", "the player's file");
  std::error_code made;
  std::filesystem::create_symlink("precious.txt", "launcher.cfg", made);
  if (made) GTEST_SKIP() << "symbolic links cannot be made here: " << made.message();
  std::filesystem::create_symlink("precious.txt", "last_conn.log");
  EXPECT_TRUE(write_text_file("launcher.cfg", "a = 1\n"));
  EXPECT_FALSE(write_text_file("last_conn.log", "entry\n", true))
      << "an entry is not appended through a link";
  EXPECT_FALSE(std::filesystem::is_symlink("launcher.cfg"));
  EXPECT_EQ(read_bytes("launcher.cfg"), "a = 1\r\n");
  EXPECT_EQ(read_bytes("precious.txt"), "the player's file");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."), std::filesystem::directory_iterator()), 3)
      << "no temporary file left";
}
