#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "support/recording_display.h"
#include "support/temp_folder.h"
#include "update/hash.h"
#include "update/validation.h"

namespace {

PatchEntry row(const char* path, const char* hash, std::uint32_t size = 1) {
  PatchEntry e;
  e.path = FilePath(path);
  e.expected_hash = hash;
  e.size = size;
  return e;
}

TEST(ParallelFor, RunsEveryIndexOnceOnBoundedThreads) {
  for (std::uint32_t count : {0u, 1u, 2u, 1000u}) {
    std::vector<std::atomic<int>> seen(count);
    std::mutex m;
    std::set<std::thread::id> threads;
    parallel_for(count, [&](std::uint32_t i) {
      seen[i]++;
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    });
    for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
    EXPECT_LE(threads.size(), std::max(1u, std::min(count, std::thread::hardware_concurrency())));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "rows run on pool threads";
  }
}

struct ValidationTest : InTempFolder {
  ValidationPolicy policy;
  RecordingDisplay display;
  std::mutex progress_lock;
  ValidationTest() {
    policy.important_files = {FilePath("Zenith.exe")};
    write_bytes("Zenith.exe", "\x21\x43\x65\x87");  // F55B516B
    write_bytes("gfx/one.pak", "\x21");             // 72661CF4
  }
};

TEST_F(ValidationTest, FullCheckHashesEveryRow) {
  policy.upd_version = -1;
  policy.launcher_ver = 5;
  std::vector<PatchEntry> rows = {
      row("Zenith.exe", "F55B516B"),  row("gfx/one.pak", "72661CF4"), row("gfx/one.pak", "72661cf4"),
      row("missing.pak", "00000000"), row("gfx/one.pak", "00000000"), row("missing.pak", ""),
  };
  validate_files(rows, policy, display, progress_lock);
  std::vector<bool> valid;
  for (const auto& r : rows) valid.push_back(r.valid);
  // Lower-case digits never match; a missing file has the empty hash, which an empty expected hash matches.
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false, false, false, true}));
}

TEST_F(ValidationTest, FastPathHashesOnlyImportantFiles) {
  struct Case {
    std::int16_t upd_version;
    std::int32_t launcher_ver;
    bool refresh;
    bool fast;
  } cases[] = {
      {5, 5, false, true},      {5, 5, true, false}, {4, 5, false, false},  {1, 65537, false, true},
      {-1, 65535, false, true}, {0, 0, false, true}, {-1, 0, false, false},
  };
  for (const auto& c : cases) {
    policy.upd_version = c.upd_version;
    policy.launcher_ver = c.launcher_ver;
    policy.refresh_requested = c.refresh;
    std::vector<PatchEntry> rows = {row("deleted.pak", "12345678"), row("Zenith.exe", "F55B516B"),
                                    row("/Zenith.exe", "00000000")};
    validate_files(rows, policy, display, progress_lock);
    EXPECT_EQ(rows[0].valid, c.fast) << c.upd_version << " " << c.launcher_ver << " " << c.refresh;
    EXPECT_TRUE(rows[1].valid);
    EXPECT_FALSE(rows[2].valid) << "an important file is always hashed";
  }
  policy.important_files.clear();
  policy.upd_version = 5;
  policy.launcher_ver = 5;
  policy.refresh_requested = false;
  std::vector<PatchEntry> rows = {row("Zenith.exe", "00000000")};
  validate_files(rows, policy, display, progress_lock);
  EXPECT_TRUE(rows[0].valid) << "without important files nothing is hashed";
}

TEST_F(ValidationTest, PathsLeavingTheGameFolderAreNeverValid) {
  std::filesystem::create_directory("game");
  std::filesystem::current_path("game");
  write_bytes("../outside.bin", "\x21");
  policy.upd_version = 5;
  policy.launcher_ver = 6;
  std::vector<PatchEntry> rows = {
      row("../outside.bin", "72661CF4"),
      row((std::filesystem::current_path().parent_path() / "outside.bin").string().c_str(), "72661CF4")};
  validate_files(rows, policy, display, progress_lock);
  EXPECT_FALSE(rows[0].valid);
  EXPECT_FALSE(rows[1].valid);
  // Even on the fast path, where other rows count as valid unseen.
  policy.upd_version = 6;
  validate_files(rows, policy, display, progress_lock);
  EXPECT_FALSE(rows[0].valid);
}

TEST_F(ValidationTest, ProgressTextsAndBarPositions) {
  policy.upd_version = -1;
  policy.launcher_ver = 1;
  std::vector<PatchEntry> rows = {row("Zenith.exe", "F55B516B", 3000), row("gfx/one.pak", "72661CF4", 1000)};
  validate_files(rows, policy, display, progress_lock);
  const auto calls = display.calls();
  using C = RecordingDisplay::Call;
  ASSERT_EQ(calls.size(), 10u);
  // The two rows may be taken in either order; each shows its counter, its path and the bytes done before it.
  EXPECT_EQ(calls[0], (C{C::text, 1002, "Validating files (1/2)"}));
  EXPECT_EQ(calls[4], (C{C::text, 1002, "Validating files (2/2)"}));
  const bool zenith_first = calls[1].value == "Zenith.exe";
  const std::string second_path = zenith_first ? "gfx\\one.pak" : "Zenith.exe";
  EXPECT_EQ(calls[5], (C{C::text, 1003, second_path}));
  EXPECT_EQ(calls[2], (C{C::bar, 1000, "1"}));
  EXPECT_EQ(calls[3], (C{C::bar, 1000, "0"}));
  // The second row shows the first one's bytes unless it started before the first one finished.
  const int second = std::stoi(calls[7].value);
  EXPECT_TRUE(second == 0 || second == (zenith_first ? 750 : 250)) << second;
  EXPECT_EQ(std::stoi(calls[6].value), second + 1);
  EXPECT_EQ(calls[8], (C{C::text, 1002, ""}));
  EXPECT_EQ(calls[9], (C{C::text, 1003, ""}));
}

TEST_F(ValidationTest, NoRowsOnlyClearsTheStatusLines) {
  std::vector<PatchEntry> rows;
  validate_files(rows, policy, display, progress_lock);
  using C = RecordingDisplay::Call;
  EXPECT_EQ(display.calls(), (std::vector<C>{{C::text, 1002, ""}, {C::text, 1003, ""}}));
}

TEST_F(ValidationTest, BarStaysInRangeWhenTheTotalOfSizesWraps) {
  // The sizes add up modulo 2^32 (0xFFFFFFFF + 2 gives 1), so the bytes done can exceed the total;
  // the position must still be a bar position, not the result of an out-of-range conversion.
  policy.upd_version = 3;
  policy.launcher_ver = 3;
  policy.important_files.clear();
  std::vector<PatchEntry> rows = {row("a", "x", 0xFFFFFFFFu), row("b", "x", 2), row("c", "x", 2)};
  validate_files(rows, policy, display, progress_lock);
  for (int p : display.bar_positions(1000)) EXPECT_TRUE(p >= 0 && p <= 1001) << p;
}

}  // namespace
