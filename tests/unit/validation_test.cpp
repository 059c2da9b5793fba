#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "common/error_stream.h"
#include "common/safe_path.h"
#include "common/text_file.h"
#include "platform/file_system.h"
#include "support/recording_display.h"
#include "support/temp_folder.h"
#include "update/hash.h"
#include "update/hash_cache.h"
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
  testing::internal::CaptureStderr();
  validate_files(rows, policy, display, progress_lock);
  flush_error_text();
  const std::string reports = testing::internal::GetCapturedStderr();
  std::vector<bool> valid;
  for (const auto& r : rows) valid.push_back(r.valid);
  // Lower-case digits never match; a missing file has the empty hash, which an empty expected hash matches.
  EXPECT_EQ(valid, (std::vector<bool>{true, true, false, false, false, true}));
  // The system's report on each file that could not be read is its only trace: one line per row.
  const std::string missing = "missing.pak: " + std::string(std::strerror(ENOENT)) + "\n";
  EXPECT_EQ(reports, missing + missing);
}

TEST_F(ValidationTest, FastPathHashesOnlyImportantFiles) {
  struct Case {
    std::int16_t upd_version;
    std::int32_t launcher_ver;
    bool refresh;
    bool fast;
    bool wrapped = false;  // launcher.cfg held more than 16 bits
  } cases[] = {
      {5, 5, false, true},
      {5, 5, true, false},
      {4, 5, false, false},
      // launcher.cfg keeps the low 16 bits of what it stored.
      {1, 65537, false, true},
      {-1, 65535, false, true},
      {-25536, 40000, false, true},
      // A value launcher.cfg could not hold in 16 bits was never stored by the launcher.
      {7, 7, false, false, true},
      {0, 0, false, true},
      {-1, 0, false, false},
  };
  for (const auto& c : cases) {
    policy.upd_version = c.upd_version;
    policy.upd_version_wrapped = c.wrapped;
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

TEST_F(ValidationTest, ManyQuickRowsShowTheFirstAndTheLastAndFewBetween) {
  // The fast path: rows that are not read count as valid unseen, each in well under a microsecond.
  policy.upd_version = 1;
  policy.launcher_ver = 1;
  constexpr int count = 5000;
  std::vector<PatchEntry> rows;
  for (int i = 0; i < count; ++i) rows.push_back(row(("data/f" + std::to_string(i)).c_str(), "00000000"));
  validate_files(rows, policy, display, progress_lock);
  std::vector<std::string> counters;
  for (const auto& c : display.calls())
    if (c.kind == RecordingDisplay::Call::text && c.id == control::status_line && !c.value.empty())
      counters.push_back(c.value);
  ASSERT_FALSE(counters.empty());
  EXPECT_EQ(counters.front(), "Validating files (1/5000)");
  EXPECT_NE(std::find(counters.begin(), counters.end(), "Validating files (5000/5000)"), counters.end());
  EXPECT_LT(counters.size(), count / 10u) << "a display update for nearly every row";
  EXPECT_EQ(display.calls().back().value, "") << "the lines are cleared at the end";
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

// The record of hashes read before: trusted only while a file shows every fact it had.
struct HashCacheTest : ValidationTest {
  static constexpr std::int64_t later = INT64_MAX / 2;  // long after any change of the test's files
  HashCache cache;
  platform::FileFacts facts_of(const char* path) { return *platform::file_facts(path); }
  // Records are kept under the path as the row names it.
  static std::string key(const char* path) { return FilePath(path).text(); }
  std::vector<PatchEntry> full_check(std::vector<PatchEntry> rows, bool trust) {
    policy.upd_version = -1;
    policy.launcher_ver = 5;
    policy.cache = &cache;
    policy.trust_cache = trust;
    validate_files(rows, policy, display, progress_lock);
    return rows;
  }
};

TEST_F(HashCacheTest, AnyChangedFactPutsTheRecordInDoubt) {
  const platform::FileFacts kept = facts_of("gfx/one.pak");
  cache.record(key("gfx/one.pak"), {kept, "72661CF4"}, later);
  EXPECT_EQ(cache.lookup(key("gfx/one.pak"), kept), "72661CF4");
  EXPECT_EQ(cache.lookup("gfx/two.pak", kept), std::nullopt);
  struct Change {
    const char* what;
    void (*apply)(platform::FileFacts&);
  };
  const Change changes[] = {
      {"size", [](platform::FileFacts& f) { ++f.size; }},
      {"modification time", [](platform::FileFacts& f) { ++f.modification; }},
      {"change time", [](platform::FileFacts& f) { ++f.change; }},
      {"file index", [](platform::FileFacts& f) { ++f.identity.index; }},
      {"volume", [](platform::FileFacts& f) { ++f.identity.volume; }},
  };
  for (const Change& c : changes) {
    platform::FileFacts other = kept;
    c.apply(other);
    EXPECT_EQ(cache.lookup(key("gfx/one.pak"), other), std::nullopt) << c.what;
  }
  // A file that changed just now could change again within the same clock tick unseen.
  HashCache fresh;
  fresh.record(key("gfx/one.pak"), {kept, "72661CF4"}, platform::file_clock_now());
  EXPECT_EQ(fresh.lookup(key("gfx/one.pak"), kept), std::nullopt);
}

TEST_F(HashCacheTest, SavedRecordsComeBackAndDamagedLinesAreDropped) {
  cache.record(key("gfx/one.pak"), {facts_of("gfx/one.pak"), "72661CF4"}, later);
  cache.record("a folder/with blanks.pak", {facts_of("Zenith.exe"), "F55B516B"}, later);
  ASSERT_TRUE(cache.save(hash_cache_file_name));
  auto text = read_text_file(hash_cache_file_name);
  ASSERT_TRUE(text);
  write_bytes(hash_cache_file_name,
              *text + "garbage line\nF55B516B 1 2 3\n0000000G 1 2 3 4 5 x.pak\n12345678 1 2 3 4 5 cut");
  const HashCache loaded = HashCache::load(hash_cache_file_name);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded.lookup(key("gfx/one.pak"), facts_of("gfx/one.pak")), "72661CF4");
  EXPECT_EQ(loaded.lookup("a folder/with blanks.pak", facts_of("Zenith.exe")), "F55B516B");

  write_bytes(hash_cache_file_name, "something else entirely\n" + text->substr(text->find('\n') + 1));
  EXPECT_EQ(HashCache::load(hash_cache_file_name).size(), 0u) << "a file of another kind is not read";
  EXPECT_EQ(HashCache::load("missing.hashes").size(), 0u);
}

TEST_F(HashCacheTest, TrustedRecordSparesTheReadAndRefreshReadsAnyway) {
  // The record claims another hash for the file as it stands: only a read can tell.
  cache.record(key("gfx/one.pak"), {facts_of("gfx/one.pak"), "0BADF00D"}, later);
  EXPECT_TRUE(full_check({row("gfx/one.pak", "0BADF00D")}, true)[0].valid) << "the record was used";
  EXPECT_FALSE(full_check({row("gfx/one.pak", "0BADF00D")}, false)[0].valid) << "a refresh reads the file";
  EXPECT_TRUE(full_check({row("gfx/one.pak", "72661CF4")}, false)[0].valid);

  // Changed content (another size) is read again, and a file just written is not recorded.
  write_bytes("gfx/one.pak", "\x21\x22");
  const auto rows = full_check({row("gfx/one.pak", "0BADF00D"), row("missing.pak", "")}, true);
  EXPECT_FALSE(rows[0].valid);
  EXPECT_TRUE(rows[1].valid) << "a missing file still has the empty hash";
  EXPECT_EQ(cache.lookup(key("gfx/one.pak"), facts_of("gfx/one.pak")), std::nullopt);
}

// A hash read ahead stands only for the file as it was then: whatever changed since is read again.
TEST_F(HashCacheTest, HashReadAheadIsReadAgainOnceTheFileChanged) {
  struct Change {
    const char* what;
    void (*apply)();
  } changes[] = {
      {"nothing", [] {}},
      {"other bytes of the same size", [] { write_bytes("ahead.bin", "abcdeX"); }},
      {"longer", [] { write_bytes("ahead.bin", "abcdefgh"); }},
      {"replaced by another file",
       [] {
         write_bytes("other.bin", "zzzzzz");
         std::filesystem::rename("other.bin", "ahead.bin");
       }},
      {"removed", [] { std::filesystem::remove("ahead.bin"); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    write_bytes("ahead.bin", "abcdef");
    HashAhead ahead;
    ahead.read("ahead.bin", later);
    c.apply();
    EXPECT_EQ(ahead.hash("ahead.bin"), hash_file("ahead.bin"));
  }
}

TEST(LauncherOwned, HashRecordIsTheLaunchersOwn) {
  EXPECT_TRUE(is_launcher_owned("launcher.hashes"));
  EXPECT_TRUE(is_launcher_owned("Launcher.Hashes"));
  EXPECT_FALSE(is_launcher_owned("data/launcher.hashes"));
}

}  // namespace
