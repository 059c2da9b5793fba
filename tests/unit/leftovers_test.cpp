// The launcher's own temporary files: their names, the folder services the start-up walk uses, and
// the walk that removes what a killed launcher left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "apply/leftovers.h"
#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// A symbolic link, where the system lets this process make one (Windows wants a privilege).
bool make_link(const fs::path& target, const fs::path& link, bool folder) {
  std::error_code error;
  if (folder) {
    fs::create_directory_symlink(target, link, error);
  } else {
    fs::create_symlink(target, link, error);
  }
  return !error;
}

// The names in folder, as the standard library sees them.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(OwnTemporaryName, MatchesOnlyTheNamesTheLauncherMakes) {
  const struct {
    const char* name;
    bool own;
  } cases[] = {
      {"~ravenmoor-0123456789ab.tmp", true},
      {"~ravenmoor-ffffffffffff.tmp", true},
      {"~ravenmoor-000000000000.tmp", true},
      {"~ravenmoor-0123456789AB.tmp", false},   // upper-case digits: never made
      {"~ravenmoor-0123456789a.tmp", false},    // 11 digits
      {"~ravenmoor-0123456789abc.tmp", false},  // 13 digits
      {"~ravenmoor-0123456789ag.tmp", false},   // not hexadecimal
      {"~ravenmoor-notes.tmp", false},          // a player's file of a similar look
      {"~ravenmoor-0123456789ab.TMP", false},
      {"~ravenmoor-0123456789ab.tmp.bak", false},
      {"~ravenmoor-0123456789ab.tmp ", false},
      {"x~ravenmoor-0123456789ab.tmp", false},
      {"ravenmoor-0123456789ab.tmp", false},
      {"~Ravenmoor-0123456789ab.tmp", false},
      {"~rm0123456789ab.tmp", false},  // an older scheme that anyone's file could match
      {"x.tmp", false},
      {"", false},
      {"data\\~ravenmoor-0123456789ab.tmp", false},  // a path, not a name
      {"data/~ravenmoor-0123456789ab.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::is_own_temporary_name(c.name), c.own) << c.name;
}

TEST_F(InTempFolder, UniqueFilesAndCopiesLeaveOnlyOwnTemporaryNames) {
  fs::create_directory("sub");
  for (const std::string where : {"", "sub\\"}) {
    std::string path;
    std::FILE* f = platform::create_unique_file(where, path);
    ASSERT_NE(f, nullptr) << where;
    std::fclose(f);
    ASSERT_EQ(path.rfind(where, 0), 0u) << path;
    EXPECT_TRUE(platform::is_own_temporary_name(path.substr(where.size()))) << path;
    EXPECT_TRUE(platform::remove_file(path)) << path;
  }

  // A copy is made beside its target and moved into place; nothing else stays behind, whether it
  // worked or not.
  write_bytes("source.exe", "new launcher");
  ASSERT_TRUE(platform::copy_file("source.exe", "sub\\copy.exe"));
  EXPECT_EQ(read_bytes("sub/copy.exe"), "new launcher");
  EXPECT_EQ(names_in("sub"), (std::set<std::string>{"copy.exe"}));
  // A folder that holds something cannot be replaced by a file, whoever runs the test.
  fs::create_directories("sub/target.exe/inside");
  EXPECT_FALSE(platform::copy_file("source.exe", "sub\\target.exe"));
  EXPECT_FALSE(platform::last_error_text().empty()) << "the failure is the system's, with its words";
  EXPECT_TRUE(fs::is_directory("sub/target.exe/inside"));
  EXPECT_EQ(names_in("sub"), (std::set<std::string>{"copy.exe", "target.exe"}));
  EXPECT_FALSE(platform::copy_file("missing.exe", "sub\\copy.exe"));
  EXPECT_FALSE(platform::copy_file("source.exe", "no-such-folder\\copy.exe"));
  EXPECT_EQ(read_bytes("sub/copy.exe"), "new launcher");
  EXPECT_EQ(names_in("sub"), (std::set<std::string>{"copy.exe", "target.exe"}));
  EXPECT_EQ(names_in("."), (std::set<std::string>{"source.exe", "sub"}));
}

TEST_F(InTempFolder, ListFolderTellsFilesFoldersAndLinks) {
  struct Kind {
    bool is_folder, is_link, is_file;
  };
  write_bytes("file.txt", "x");
  fs::create_directory("folder");
  write_bytes("folder/inner.txt", "y");
  std::map<std::string, Kind> expected = {{"file.txt", {false, false, true}},
                                          {"folder", {true, false, false}}};
  if (make_link(fs::absolute("folder"), "folder_link", true) &&
      make_link(fs::absolute("file.txt"), "file_link", false) &&
      make_link(fs::absolute("missing"), "dangling", false)) {
    expected["folder_link"] = {true, true, false};
    expected["file_link"] = {false, true, false};
    expected["dangling"] = {false, true, false};
  }

  std::vector<platform::FolderEntry> entries;
  ASSERT_TRUE(platform::list_folder("", entries));
  std::map<std::string, Kind> got;
  for (const auto& e : entries) got[e.name] = {e.is_folder, e.is_link, e.is_file};
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, kind] : expected) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(got[name].is_folder, kind.is_folder) << name;
    EXPECT_EQ(got[name].is_link, kind.is_link) << name;
    EXPECT_EQ(got[name].is_file, kind.is_file) << name;
  }

  ASSERT_TRUE(platform::list_folder("folder", entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "inner.txt");
  ASSERT_TRUE(platform::list_folder("folder\\", entries));
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_FALSE(platform::list_folder("missing", entries));
  EXPECT_TRUE(entries.empty());
  EXPECT_FALSE(platform::list_folder("file.txt", entries));
}

TEST_F(InTempFolder, FileIdentityIsOneForEveryNameOfAFolder) {
  fs::create_directories("a/b");
  const auto a = platform::file_identity("a");
  const auto b = platform::file_identity("a\\b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(platform::file_identity("a\\b\\.."), a);
  EXPECT_EQ(platform::file_identity(""), platform::file_identity("."));
  EXPECT_EQ(platform::file_identity(fs::absolute("a").string()), a);
  EXPECT_FALSE(platform::file_identity("missing"));
  if (make_link(fs::absolute("a/b"), "to_b", true)) EXPECT_EQ(platform::file_identity("to_b"), b);
}

constexpr const char* own_a = "~ravenmoor-0123456789ab.tmp";
constexpr const char* own_b = "~ravenmoor-ffffffffffff.tmp";

TEST_F(InTempFolder, LeftoversGoFromEveryFolderAndNothingElseDoes) {
  const struct {
    std::string path;
    bool removed;
  } files[] = {
      {own_a, true},
      {std::string("data/") + own_b, true},
      {std::string("data/deep/er/still/") + own_a, true},
      {std::string("gfx/") + own_a, true},
      {"~ravenmoor-notes.tmp", false},
      {"x.tmp", false},
      {"Zenith.exe", false},
      {"data/~rm0123456789ab.tmp", false},
      {"data/~ravenmoor-0123456789AB.tmp", false},
      {"data/~ravenmoor-0123456789ab.tmp.zip", false},
      // A folder under an own name is no file of ours, and neither is what it holds.
      {std::string("sfx/") + own_b + "/keep.txt", false},
  };
  for (const auto& f : files) {
    if (const auto parent = fs::path(f.path).parent_path(); !parent.empty()) fs::create_directories(parent);
    write_bytes(f.path, "x");
  }
  EXPECT_EQ(remove_leftover_temporaries(""), 4u);
  for (const auto& f : files) EXPECT_NE(fs::exists(f.path), f.removed) << f.path;
  EXPECT_TRUE(fs::is_directory(std::string("sfx/") + own_b));

  // Given a folder, the walk stays below it.
  write_bytes(own_a, "x");
  write_bytes(std::string("data/") + own_b, "x");
  EXPECT_EQ(remove_leftover_temporaries("data"), 1u);
  EXPECT_TRUE(fs::exists(own_a));
  EXPECT_EQ(remove_leftover_temporaries("missing"), 0u);
}

TEST_F(InTempFolder, LeftoversWalksNeverCrossAFolderLink) {
  // A folder of the game links to a folder elsewhere that holds files named as the launcher names
  // its own (a browser's partial download among them); links lead back up and into themselves.
  const std::string film = "film.zip.part", film_tag = "film.zip.part.tag";
  fs::create_directories("game/data");
  fs::create_directories("other_disk/pak");
  if (!make_link(fs::absolute("other_disk"), "game/mods", true)) GTEST_SKIP() << "no links here";
  ASSERT_TRUE(make_link(fs::absolute("game"), "game/data/up", true));
  ASSERT_TRUE(make_link(fs::absolute("other_disk/pak"), "other_disk/pak/self", true));
  ASSERT_TRUE(make_link(fs::absolute("game"), "other_disk/back", true));
  // A link under an own name is never removed, nor what it leads to.
  ASSERT_TRUE(make_link(fs::absolute("other_disk/keep.txt"), std::string("game/") + own_b, false));
  const std::vector<std::string> outside = {"other_disk/" + film, "other_disk/" + film_tag,
                                            std::string("other_disk/pak/") + own_b, "other_disk/keep.txt"};
  auto write_all = [&] {
    for (const auto& name : outside) write_bytes(name, "someone else's");
    write_bytes(std::string("game/data/") + own_a, "x");
    write_bytes("game/data/old.pak.zip.part", "x");
    write_bytes("game/data/old.pak.zip.part.tag", "x");
  };
  write_all();
  EXPECT_EQ(remove_leftover_temporaries("game"), 1u);
  EXPECT_FALSE(fs::exists(std::string("game/data/") + own_a));
  // Every partial download is stale here (no row wants one), as on a start with the game up to date.
  EXPECT_EQ(remove_partial_downloads("game", {}), 2u);
  EXPECT_FALSE(fs::exists("game/data/old.pak.zip.part"));
  EXPECT_FALSE(fs::exists("game/data/old.pak.zip.part.tag"));
  for (const auto& name : outside) EXPECT_EQ(read_bytes(name), "someone else's") << name;
  EXPECT_TRUE(fs::is_symlink(std::string("game/") + own_b));
  EXPECT_TRUE(fs::is_symlink("game/mods"));
}

// The start's walk tells whether it passed a partial download, which a run then need not look for
// again when there was none.
TEST_F(InTempFolder, LeftoversWalkTellsWhetherItPassedAPartialDownload) {
  struct Case {
    const char* file;
    bool seen;
  } cases[] = {
      {"gfx/a.pak", false},
      {"gfx/music.part", false},
      {"data/deep/er/a.pak.zip.part", true},
      {"top.zip.part.tag", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove_all("game");
    fs::create_directories(fs::path("game") / fs::path(c.file).parent_path());
    write_bytes(std::string("game/") + c.file, "x");
    write_bytes(std::string("game/") + own_a, "x");
    bool seen = false;
    EXPECT_EQ(remove_leftover_temporaries("game", &seen), 1u);
    EXPECT_EQ(seen, c.seen);
    EXPECT_TRUE(fs::exists(std::string("game/") + c.file)) << "only temporaries are removed";
  }
}

TEST_F(InTempFolder, PartialDownloadsGoWhenTheirRowNoLongerWantsThem) {
  // Kept: the partial files of rows still to be brought (their name folded to lower case) and the
  // game's own files of a similar look. Removed: partial files and notes of any other archive.
  for (const char* name :
       {"gfx/a.pak.zip.part", "gfx/a.pak.zip.part.tag", "gfx/B.pak.zip.part", "gfx/old.pak.zip.part",
        "gfx/old.pak.zip.part.tag", "top.zip.part.tag", "gfx/music.part", "gfx/a.pak.zip", "gfx/a.pak"})
    write_bytes(name, "x");
  const std::size_t removed = remove_partial_downloads("", {"gfx\\a.pak.zip.part", "gfx\\b.pak.zip.part"});
  EXPECT_EQ(removed, 3u);
  EXPECT_EQ(names_in("gfx"), (std::set<std::string>{"B.pak.zip.part", "a.pak", "a.pak.zip", "a.pak.zip.part",
                                                    "a.pak.zip.part.tag", "music.part"}));
  EXPECT_FALSE(fs::exists("top.zip.part.tag"));
}

}  // namespace
