#include "update/prepared_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_system.h"
#include "support/log_reader.h"
#include "support/temp_folder.h"
#include "update/worker.h"

namespace {

constexpr std::uint64_t max_bytes = UpdateWorker::max_manifest_bytes;

struct PreparedManifestTest : InTempFolder {
  // What the run makes of downloaded when the previous start left previous: the manifest, its log
  // lines, and whether the prepared rows were taken. The reading thread removes the previous file's
  // name, as at a start.
  struct Outcome {
    std::string manifest;
    std::vector<std::string> log;
    bool adopted = false;
    bool parsed = false;
  };
  Outcome run(std::string_view previous, std::string_view downloaded, PatchManifest start = {}) {
    write_bytes("Patch.txt", previous);
    const auto prepared = PreparedManifest::start("Patch.txt", max_bytes);
    EXPECT_NE(prepared, nullptr);
    // The name is gone once the file is read, and written again at once, as a run does: on Windows a
    // name stays while a handle to it is open, so this fails there if the file were left open.
    prepared->wait_until_removed();
    EXPECT_FALSE(std::filesystem::exists("Patch.txt"));
    write_bytes("Patch.txt", downloaded);
    clear_log();
    Outcome out;
    out.adopted = prepared->adopt("Patch.txt", start);
    out.parsed = out.adopted || start.parse_manifest();
    out.manifest = format_manifest(start) + "|" + std::to_string(start.launcher_size);
    out.log = log_entries_after_clear();
    return out;
  }
  // The same download read the ordinary way, from the same state.
  Outcome reference(std::string_view downloaded, PatchManifest start = {}) {
    write_bytes("Patch.txt", downloaded);
    clear_log();
    Outcome out;
    out.parsed = start.parse_manifest();
    out.manifest = format_manifest(start) + "|" + std::to_string(start.launcher_size);
    out.log = log_entries_after_clear();
    return out;
  }
};

// The rows read ahead are taken only for the very bytes they were read from; anything else is read
// as it came, and either way the run ends up with what reading the download gives, down to the log.
TEST_F(PreparedManifestTest, RowsAreTakenOnlyForTheSameBytes) {
  using namespace std::string_literals;
  const std::string good =
      "launcher.ver*57\r\nravenmoor.launcher_2.exe*0A1B2C3D*2345678\r\nZenith.exe*5E6F7A8B*10\r\n"
      "gfx/a.pak*11111111*20\r\nnote\r\n";
  std::string one_hash_changed = good;
  one_hash_changed[one_hash_changed.find("11111111")] = '2';
  struct Case {
    const char* name;
    std::string previous, downloaded;
    bool adopted;
  } cases[] = {
      {"same bytes", good, good, true},
      {"one hash changed", good, one_hash_changed, false},
      {"rows added", good, good + "gfx/b.pak*22222222*3\r\n", false},
      {"cut short", good, good.substr(0, good.size() - 8), false},
      {"line ends changed", good,
       "launcher.ver*57\nravenmoor.launcher_2.exe*0A1B2C3D*2345678\nZenith.exe*5E6F7A8B*10\n"
       "gfx/a.pak*11111111*20\nnote\n",
       false},
      {"no launcher row", "launcher.ver*4\na*11111111*1\n", "launcher.ver*4\na*11111111*1\n", true},
      {"web page both times", "<html>a*b*c</html>", "<html>a*b*c</html>", false},
      {"zero byte both times", "launcher.ver*5\na*1\0*1\n"s, "launcher.ver*5\na*1\0*1\n"s, false},
      {"no rows both times", "launcher.ver*5\n", "launcher.ver*5\n", false},
      {"previous was empty", "", good, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A launcher hash from before that a manifest without a launcher row leaves as it is.
    PatchManifest start;
    start.launcher_hash = "FEEDFACE";
    start.launcher_size = 7;
    const Outcome expected = reference(c.downloaded, start);
    const Outcome got = run(c.previous, c.downloaded, start);
    EXPECT_EQ(got.adopted, c.adopted);
    EXPECT_EQ(got.parsed, expected.parsed);
    EXPECT_EQ(got.manifest, expected.manifest);
    EXPECT_EQ(got.log, expected.log);
  }
}

// A manifest that already holds rows or a version (a run that read one before) reads the download
// itself: the prepared rows stand for a manifest read from nothing.
TEST_F(PreparedManifestTest, OnlyAnUntouchedManifestTakesTheRows) {
  const std::string text = "launcher.ver*3\na*11111111*1\n";
  PatchManifest with_row;
  with_row.rows.push_back(PatchEntry{"22222222", 2, false, FilePath("b")});
  PatchManifest with_version;
  with_version.launcher_ver = 9;
  for (const PatchManifest& start : {with_row, with_version}) {
    const Outcome expected = reference(text, start);
    const Outcome got = run(text, text, start);
    EXPECT_FALSE(got.adopted);
    EXPECT_EQ(got.manifest, expected.manifest);
  }
}

TEST_F(PreparedManifestTest, WorksOnceAndNeedsAFile) {
  EXPECT_EQ(PreparedManifest::start("Patch.txt", max_bytes), nullptr);
  const std::string text = "launcher.ver*3\na*11111111*1\n";
  write_bytes("Patch.txt", text);
  const auto prepared = PreparedManifest::start("Patch.txt", max_bytes);
  ASSERT_NE(prepared, nullptr);
  prepared->wait_until_removed();
  write_bytes("Patch.txt", text);
  PatchManifest first, second;
  EXPECT_TRUE(prepared->adopt("Patch.txt", first));
  EXPECT_FALSE(prepared->adopt("Patch.txt", second));
  EXPECT_TRUE(second.rows.empty());
  ASSERT_EQ(first.rows.size(), 1u);

  // A file larger than the bound is not read at all.
  const auto small_bound = PreparedManifest::start("Patch.txt", text.size() - 1);
  ASSERT_NE(small_bound, nullptr);
  small_bound->wait_until_removed();
  write_bytes("Patch.txt", text);
  EXPECT_FALSE(small_bound->adopt("Patch.txt", second));
}

}  // namespace
