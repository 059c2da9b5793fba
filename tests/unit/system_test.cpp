#include <gtest/gtest.h>

#include <filesystem>

#include "common/system.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST_F(InTempFolder, CreateDirectoryMakesOneLevelOnly) {
  create_directory(FilePath("gfx"));
  EXPECT_TRUE(fs::is_directory("gfx"));
  create_directory(FilePath("a\\b"));
  EXPECT_FALSE(fs::exists("a")) << "a missing parent is not created";
  write_bytes("data", "not a folder");
  create_directory(FilePath("data"));
  EXPECT_EQ(read_bytes("data"), "not a folder");
  create_directory(FilePath("gfx\\sub"));
  EXPECT_TRUE(fs::is_directory("gfx/sub"));
}

}  // namespace
