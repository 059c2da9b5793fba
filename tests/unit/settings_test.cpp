#include <gtest/gtest.h>

#include "app/settings.h"
#include "support/temp_folder.h"

namespace {

struct SettingsTest : InTempFolder {
  LauncherSettings s;
  SettingsTest() { s.set_start_values(); }
  void load(std::string_view content) {
    write_bytes("launcher.cfg", content);
    s.load();
  }
};

TEST_F(SettingsTest, ConstructionAndStartValues) {
  LauncherSettings fresh;
  EXPECT_EQ(fresh.upd_version, 0);
  EXPECT_EQ(fresh.run_resolution, 1u);
  EXPECT_EQ(s.upd_version, -1);
  EXPECT_EQ(s.run_language, 0);
  EXPECT_FALSE(s.run_windowed || s.run_doublesz || s.run_borderless);
}

TEST_F(SettingsTest, SaveWritesTheExactTextWithCrLf) {
  s.run_windowed = true;
  s.run_borderless = false;
  s.run_language = 1;
  s.run_doublesz = true;
  s.upd_version = -25536;
  s.save();
  EXPECT_EQ(read_bytes("launcher.cfg"),
            "run_windowed = 1\r\nrun_borderless = 0\r\nrun_language = 1\r\nrun_renderer = 0\r\n"
            "run_doublesz = 1\r\nrun_resolution = 1\r\nupd_version = -25536");
}

TEST_F(SettingsTest, SaveClearsDoubleSizeWithoutWindowedMode) {
  s.run_doublesz = true;
  s.save();
  EXPECT_FALSE(s.run_doublesz);
  EXPECT_NE(read_bytes("launcher.cfg").find("run_doublesz = 0"), std::string::npos);
}

TEST_F(SettingsTest, LoadReadsEachKey) {
  struct Case {
    std::string_view file;
    bool windowed, borderless, doublesz;
    int language;
    int upd_version;
  } cases[] = {
      {"", false, false, false, 0, -1},
      {"unknown = 5\nother 7", false, false, false, 0, -1},
      {"run_windowed=1", true, false, false, 0, -1},
      {"run_windowed 1", true, false, false, 0, -1},
      {"run_windowed\t=\t1", true, false, false, 0, -1},
      {"run_windowed = 1\r\nrun_borderless = 1\r\n", true, true, false, 0, -1},
      {"run_windowed = 2x", true, false, false, 0, -1},
      {"run_windowed = yes", false, false, false, 0, -1},
      {"run_windowed = -1", false, false, false, 0, -1},
      {"run_language = 1", false, false, false, 1, -1},
      {"run_language = 2", false, false, false, 0, -1},
      {"run_language = 256", false, false, false, 0, -1},
      {"run_language = 257", false, false, false, 1, -1},
      {"run_language = -1", false, false, false, 0, -1},
      {"upd_version = 70000", false, false, false, 0, 4464},
      {"upd_version = 40000", false, false, false, 0, -25536},
      {"upd_version = 12\nupd_version = 13", false, false, false, 0, 13},
      {"upd_version", false, false, false, 0, 0},
      {"upd_version =\n", false, false, false, 0, 0},
      {"run_windowed = 0\nrun_doublesz = 1", false, false, true, 0, -1},
      {"unknown upd_version 9", false, false, false, 0, 9},  // an unknown key's value is a token of its own
      {std::string_view("run_windowed = 1\0run_borderless = 1", 35), true, false, false, 0, -1},
  };
  for (const auto& c : cases) {
    s = LauncherSettings{};
    s.set_start_values();
    load(c.file);
    EXPECT_EQ(s.run_windowed, c.windowed) << c.file;
    EXPECT_EQ(s.run_borderless, c.borderless) << c.file;
    EXPECT_EQ(s.run_doublesz, c.doublesz) << c.file;
    EXPECT_EQ(s.run_language, c.language) << c.file;
    EXPECT_EQ(s.upd_version, c.upd_version) << c.file;
  }
}

TEST_F(SettingsTest, AVersionBeyondSixteenBitsIsKnownAsCut) {
  const struct {
    const char* file;
    bool wrapped;
  } cases[] = {{"upd_version = 65543", true},  {"upd_version = 40000", true},
               {"upd_version = -32769", true}, {"upd_version = -25536", false},
               {"upd_version = 32767", false}, {"", false}};
  for (const auto& c : cases) {
    s.set_start_values();
    load(c.file);
    EXPECT_EQ(s.upd_version_wrapped, c.wrapped) << c.file;
  }
}

TEST_F(SettingsTest, ResolutionIsAlwaysOne) {
  s.run_resolution = 7;
  load("run_resolution = 2");
  EXPECT_EQ(s.run_resolution, 1u);
  s.save();
  EXPECT_NE(read_bytes("launcher.cfg").find("run_resolution = 1"), std::string::npos);
  s.set_resolution(2);
  EXPECT_EQ(s.run_resolution, 1u);
}

TEST_F(SettingsTest, MissingFileLeavesTheFields) {
  s.run_windowed = true;
  s.upd_version = 33;
  s.load();
  EXPECT_TRUE(s.run_windowed);
  EXPECT_EQ(s.upd_version, 33);
}

TEST_F(SettingsTest, SavedFileReadsBackTheSame) {
  s.run_windowed = true;
  s.run_doublesz = true;
  s.run_borderless = true;
  s.run_language = 1;
  s.upd_version = 4464;
  s.save();
  LauncherSettings back;
  back.set_start_values();
  back.load();
  EXPECT_TRUE(back.run_windowed && back.run_doublesz && back.run_borderless);
  EXPECT_EQ(back.run_language, 1);
  EXPECT_EQ(back.upd_version, 4464);
}

TEST_F(SettingsTest, SaveIntoAnUnwritablePlaceIsSilent) {
  std::filesystem::create_directory("launcher.cfg");  // a folder where the file should be
  s.run_doublesz = true;
  s.save();
  EXPECT_TRUE(s.run_doublesz) << "fields keep their values when nothing was written";
}

TEST(SettingsLanguage, TwoOrMoreBecomesEnglish) {
  LauncherSettings s;
  for (int v : {0, 1, 2, 3, 255}) {
    s.set_language(static_cast<std::uint8_t>(v));
    EXPECT_EQ(s.run_language, v == 1 ? 1 : 0) << v;
  }
}

}  // namespace
