// Files that land together: the journal of their renames, and a start that finishes what a killed
// launcher left among them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apply/staged_files.h"
#include "common/file_names.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* temp_a = "data/~ravenmoor-00000000000a.tmp";
constexpr const char* temp_b = "data/~ravenmoor-00000000000b.tmp";
constexpr const char* temp_c = "~ravenmoor-00000000000c.tmp";

TEST_F(InTempFolder, StagedFilesTakeTheirNamesTogetherAndTheJournalGoes) {
  fs::create_directories("data");
  write_bytes("data/a.pak", "old a");
  write_bytes(temp_a, "new a");
  write_bytes(temp_b, "new b");
  write_bytes(temp_c, "new c");
  const auto landed = put_staged_in_place({{temp_a, "data\\a.pak"}, {temp_b, "data\\b.pak"}});
  ASSERT_TRUE(landed) << landed.error().words;
  EXPECT_EQ(read_bytes("data/a.pak"), "new a");
  EXPECT_EQ(read_bytes("data/b.pak"), "new b");
  EXPECT_FALSE(fs::exists(temp_a));
  EXPECT_FALSE(fs::exists(pending_renames_file));

  drop_staged({{temp_c, "c.pak"}});
  EXPECT_FALSE(fs::exists(temp_c));
  EXPECT_FALSE(fs::exists("c.pak"));
}

TEST_F(InTempFolder, AStartFinishesTheRenamesAKilledLauncherLeft) {
  fs::create_directories("data");
  // Killed after the first of three renames: a.pak is new, b.pak and c.pak wait in their temporary files.
  write_bytes("data/a.pak", "new a");
  write_bytes("data/b.pak", "old b");
  write_bytes(temp_b, "new b");
  write_bytes(temp_c, "new c");
  // What no launcher writes there is not acted on: a file that is no temporary file of the launcher,
  // one beside another folder's file, one of the launcher's own files, a path leaving the folder.
  write_bytes("data/notes.txt", "the player's");
  write_bytes("data/~ravenmoor-00000000000d.tmp", "d");
  write_bytes("~ravenmoor-00000000000e.tmp", "e");
  write_bytes(std::string(settings_file_name), "run_windowed = 1\r\n");
  write_bytes(pending_renames_file,
              std::string("ravenmoor-pending-renames 1\r\n") + "temporary " + temp_a +
                  "\r\ntarget data\\a.pak\r\n" +
                  "temporary data\\~ravenmoor-00000000000b.tmp\r\ntarget data\\b.pak\r\n" + "temporary " +
                  temp_c + "\r\ntarget c.pak\r\n" + "temporary data\\notes.txt\r\ntarget data\\a.pak\r\n" +
                  "temporary data\\~ravenmoor-00000000000d.tmp\r\ntarget gfx\\d.pak\r\n" +
                  "temporary ~ravenmoor-00000000000e.tmp\r\ntarget " + settings_file_name + "\r\n" +
                  "temporary ..\\~ravenmoor-00000000000f.tmp\r\ntarget ..\\f.pak\r\n");
  EXPECT_EQ(finish_pending_renames(), 2u);
  EXPECT_EQ(read_bytes("data/a.pak"), "new a");
  EXPECT_EQ(read_bytes("data/b.pak"), "new b");
  EXPECT_EQ(read_bytes("c.pak"), "new c");
  EXPECT_EQ(read_bytes("data/notes.txt"), "the player's");
  EXPECT_EQ(read_bytes("data/~ravenmoor-00000000000d.tmp"), "d");
  EXPECT_FALSE(fs::exists("gfx/d.pak"));
  EXPECT_EQ(read_bytes(std::string(settings_file_name)), "run_windowed = 1\r\n");
  EXPECT_FALSE(fs::exists(pending_renames_file));
  EXPECT_EQ(finish_pending_renames(), 0u) << "nothing is left to do";
}

TEST_F(InTempFolder, ARenameTheSystemRefusesIsTriedAgainAtTheNextStart) {
  fs::create_directories("data/b.pak/inside");  // a folder where the file goes: the rename fails
  write_bytes(temp_b, "new b");
  write_bytes(pending_renames_file,
              std::string("ravenmoor-pending-renames 1\ntemporary ") + temp_b + "\ntarget data/b.pak\n");
  EXPECT_EQ(finish_pending_renames(), 0u);
  EXPECT_TRUE(fs::exists(pending_renames_file));
  fs::remove_all("data/b.pak");
  EXPECT_EQ(finish_pending_renames(), 1u);
  EXPECT_EQ(read_bytes("data/b.pak"), "new b");
  EXPECT_FALSE(fs::exists(pending_renames_file));
}

}  // namespace
