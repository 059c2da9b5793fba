// The note a new launcher leaves for the old one when it could not take its place.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "apply/handover.h"
#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* reason = "ravenmoor.launcher.exe could not be replaced: Is a directory";

TEST_F(InTempFolder, NoteAnswersOnlyForTheLauncherItNamesAndIsReadOnce) {
  const struct {
    const char* written;
    const char* asked;
    bool answers;
  } cases[] = {
      {"0123ABCD", "0123ABCD", true},
      {"0123ABCD", "0123ABCE", false},  // a newer launcher has been published since
      {"0123ABCD", "0123abcd", false},  // hashes are compared byte for byte
      {"0123ABCD", "0123ABC", false},
      {"0123ABCD", "0123ABCD0", false},
      {"0123ABCD", "", false},  // a manifest without a launcher
      {"", "", false},          // a new launcher that could not read itself
  };
  for (const auto& c : cases) {
    remember_failed_handover(c.written, reason);
    ASSERT_TRUE(fs::is_regular_file(handover_failed_file)) << c.written;
    const std::optional<std::string> got = take_failed_handover(c.asked);
    EXPECT_EQ(got.has_value(), c.answers) << c.written << " asked " << c.asked;
    if (got && c.answers) EXPECT_EQ(*got, reason);
    EXPECT_FALSE(fs::exists(handover_failed_file)) << "removed either way: " << c.asked;
    EXPECT_FALSE(take_failed_handover(c.written)) << "read once";
  }
  EXPECT_FALSE(take_failed_handover("0123ABCD")) << "no note at all";
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 0)
      << "no temporary file left";
}

TEST_F(InTempFolder, NoteIsTwoLinesOfPlainTextWhicheverSystemWroteIt) {
  remember_failed_handover("0123ABCD", "first\nsecond\r\nthird");
  EXPECT_EQ(read_bytes(handover_failed_file), "0123ABCD\r\nfirst second  third\r\n");
  EXPECT_EQ(take_failed_handover("0123ABCD"), "first second  third");

  const struct {
    std::string text;
    std::optional<std::string> reason;
  } notes[] = {
      {"0123ABCD\nIs a directory\n", "Is a directory"},
      {"0123ABCD\r\nAccess is denied.\r\n", "Access is denied."},
      {"0123ABCD\nno line end", "no line end"},
      {"0123ABCD\n", ""},
      {"0123ABCD\nreason\nmore lines\n", "reason"},
      {"0123ABCD", std::nullopt},
      {"", std::nullopt},
      {"0123ABCD\n" + std::string(5000, 'x') + "\n", std::nullopt},  // no note of ours is that large
      {std::string("\x00\xff\x01\n", 4), std::nullopt},
  };
  for (const auto& n : notes) {
    write_bytes(handover_failed_file, n.text);
    EXPECT_EQ(take_failed_handover("0123ABCD"), n.reason) << n.text.substr(0, 40);
    EXPECT_FALSE(fs::exists(handover_failed_file)) << n.text.substr(0, 40);
  }

  // Something else under the note's name is not a note, and not the launcher's to remove.
  fs::create_directories(std::string(handover_failed_file) + "/inside");
  EXPECT_FALSE(take_failed_handover("0123ABCD"));
  remember_failed_handover("0123ABCD", reason);
  EXPECT_TRUE(fs::is_directory(std::string(handover_failed_file) + "/inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator("."), fs::directory_iterator()), 1)
      << "no temporary file left";
}

TEST_F(InTempFolder, NoteReplacesALinkAtItsNameAndNeverReadsThroughOne) {
  write_bytes("precious.txt", "0123ABCD\nplayer data\n");
  std::error_code error;
  fs::create_symlink(fs::absolute("precious.txt"), handover_failed_file, error);
  if (error) GTEST_SKIP() << "no links here";

  remember_failed_handover("0123ABCD", reason);
  EXPECT_EQ(read_bytes("precious.txt"), "0123ABCD\nplayer data\n") << "not written through";
  EXPECT_FALSE(fs::is_symlink(handover_failed_file));
  EXPECT_EQ(take_failed_handover("0123ABCD"), reason);

  fs::create_symlink(fs::absolute("precious.txt"), handover_failed_file);
  EXPECT_FALSE(take_failed_handover("0123ABCD")) << "what a link leads to is no note";
  EXPECT_FALSE(fs::is_symlink(handover_failed_file));
  EXPECT_EQ(read_bytes("precious.txt"), "0123ABCD\nplayer data\n");
}

}  // namespace
