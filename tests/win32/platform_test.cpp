// The Win32 side of the platform layer, checked through the system's own view of what it did.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "support/temp_folder.h"
#include "support/wine.h"

namespace fs = std::filesystem;

namespace {

DWORD attributes_of(const char* path) { return ::GetFileAttributesA(path); }

struct Times {
  std::time_t creation = 0, access = 0, write = 0;
};

std::time_t to_time(const FILETIME& ft) {
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return static_cast<std::time_t>(static_cast<std::int64_t>(ticks / 10000000) - 11644473600LL);
}

Times times_of(const char* path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path, GetFileExInfoStandard, &data)) return {};
  return {to_time(data.ftCreationTime), to_time(data.ftLastAccessTime), to_time(data.ftLastWriteTime)};
}

TEST_F(InTempFolder, AttributeBitsReachTheFile) {
  struct Case {
    std::uint32_t bits;
    DWORD expected;
  } cases[] = {
      {platform::attr_read_only, FILE_ATTRIBUTE_READONLY},
      {platform::attr_hidden, FILE_ATTRIBUTE_HIDDEN},
      {platform::attr_system, FILE_ATTRIBUTE_SYSTEM},
      {platform::attr_archive, FILE_ATTRIBUTE_ARCHIVE},
      {platform::attr_read_only | platform::attr_hidden | platform::attr_archive,
       FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      // The folder bit describes a member; it is no attribute a file can be given.
      {platform::attr_folder | platform::attr_archive, FILE_ATTRIBUTE_ARCHIVE},
      {0, FILE_ATTRIBUTE_NORMAL},
  };
  DWORD looked_at = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_DIRECTORY;
  // Wine shows every file with the archive flag (and so never as "normal"): there only the flags
  // that were asked for are checked.
  const bool archive_kept = !running_under_wine();
  if (!archive_kept) looked_at &= ~static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NORMAL);
  for (const auto& c : cases) {
    write_bytes("f.txt", "x");
    ASSERT_TRUE(platform::set_file_attributes("f.txt", c.bits)) << c.bits;
    EXPECT_EQ(attributes_of("f.txt") & looked_at, c.expected & looked_at) << c.bits;
    if (c.bits & platform::attr_archive)
      EXPECT_TRUE(attributes_of("f.txt") & FILE_ATTRIBUTE_ARCHIVE) << c.bits;
    ASSERT_TRUE(platform::set_file_attributes("f.txt", 0));
    fs::remove("f.txt");
  }
  EXPECT_FALSE(platform::set_file_attributes("missing.txt", platform::attr_hidden));
}

TEST_F(InTempFolder, TimesReachTheFileEvenWhenReadOnly) {
  struct Case {
    std::time_t creation, access, write;
  } cases[] = {
      {1600000000, 1600000100, 1600000200},
      {0, 86400, 1},                         // the start of 1970
      {4102444800, 4102444800, 4102444800},  // 2100: past 32-bit seconds
  };
  for (const auto& c : cases) {
    write_bytes("t.txt", "x");
    ASSERT_TRUE(platform::set_file_attributes("t.txt", platform::attr_read_only));
    ASSERT_TRUE(platform::set_file_times("t.txt", c.creation, c.access, c.write));
    const Times t = times_of("t.txt");
    // Wine keeps no creation time of its own on a Linux file system.
    if (!running_under_wine()) EXPECT_EQ(t.creation, c.creation);
    EXPECT_EQ(t.access, c.access);
    EXPECT_EQ(t.write, c.write);
    ASSERT_TRUE(platform::set_file_attributes("t.txt", 0));
    fs::remove("t.txt");
  }
  EXPECT_FALSE(platform::set_file_times("missing.txt", 1, 1, 1));
}

TEST_F(InTempFolder, ReplaceFileReplacesAReadOnlyTarget) {
  write_bytes("new.tmp", "new");
  write_bytes("target.txt", "old");
  ASSERT_TRUE(platform::set_file_attributes("target.txt", platform::attr_read_only));
  ASSERT_TRUE(platform::replace_file("new.tmp", "target.txt"));
  EXPECT_EQ(read_bytes("target.txt"), "new");
  EXPECT_FALSE(attributes_of("target.txt") & FILE_ATTRIBUTE_READONLY) << "the new file's attributes count";
  EXPECT_FALSE(fs::exists("new.tmp"));

  write_bytes("plain.tmp", "plain");
  ASSERT_TRUE(platform::replace_file("plain.tmp", "fresh.txt")) << "no target yet";
  EXPECT_EQ(read_bytes("fresh.txt"), "plain");
  EXPECT_FALSE(platform::replace_file("missing.tmp", "fresh.txt"));
  EXPECT_EQ(read_bytes("fresh.txt"), "plain");
}

TEST_F(InTempFolder, FailedReplaceKeepsTheTargetReadOnly) {
  write_bytes("target.txt", "old");
  ASSERT_TRUE(platform::set_file_attributes("target.txt", platform::attr_read_only));
  EXPECT_FALSE(platform::replace_file("missing.tmp", "target.txt"));
  EXPECT_TRUE(attributes_of("target.txt") & FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(read_bytes("target.txt"), "old");
  platform::set_file_attributes("target.txt", 0);
}

TEST_F(InTempFolder, CopyFileReplacesAReadOnlyTarget) {
  write_bytes("source.exe", "new launcher");
  write_bytes("target.exe", "old launcher");
  ASSERT_TRUE(platform::set_file_attributes("target.exe", platform::attr_read_only));
  ASSERT_TRUE(platform::copy_file("source.exe", "target.exe"));
  EXPECT_EQ(read_bytes("target.exe"), "new launcher");
  EXPECT_EQ(read_bytes("source.exe"), "new launcher");
  EXPECT_FALSE(platform::copy_file("missing.exe", "target.exe"));
  EXPECT_EQ(read_bytes("target.exe"), "new launcher");
}

TEST_F(InTempFolder, CopyFileThatCannotReplaceKeepsTheSystemsError) {
  write_bytes("source.exe", "new launcher");
  fs::create_directories("target.exe\\inside");
  ::SetLastError(0);
  EXPECT_FALSE(platform::copy_file("source.exe", "target.exe"));
  const DWORD error = ::GetLastError();
  EXPECT_NE(error, 0u);
  EXPECT_TRUE(fs::is_directory("target.exe\\inside"));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"source.exe", "target.exe"})) << "no temporary left";
}

TEST(LastErrorText, IsTheSystemsWordsWithoutLineBreaks) {
  std::set<std::string> texts;
  for (const DWORD error : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    char raw[512] = {};
    const DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                     error, 0, raw, sizeof raw, nullptr);
    std::string expected(raw, n);
    while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
    ::SetLastError(error);
    const std::string text = platform::last_error_text();
    EXPECT_EQ(::GetLastError(), error) << "reading the error leaves it as it was";
    if (!expected.empty()) EXPECT_EQ(text, expected) << error;
    ASSERT_FALSE(text.empty()) << error;
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
    texts.insert(text);
  }
  EXPECT_EQ(texts.size(), 3u);
}

TEST_F(InTempFolder, UniqueFilesAreNewAndNotShared) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string path;
    std::FILE* f = platform::create_unique_file("", path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(path.find_first_of("\\/"), std::string::npos) << "in the current folder: " << path;
    EXPECT_TRUE(platform::is_own_temporary_name(path)) << path;
    EXPECT_TRUE(names.insert(path).second) << path;
    // Nobody else may open it while it is being written.
    std::FILE* other = std::fopen(path.c_str(), "rb");
    EXPECT_EQ(other, nullptr) << path;
    if (other) std::fclose(other);
    ASSERT_EQ(std::fputs("data", f), 0);
    std::fclose(f);
    EXPECT_EQ(read_bytes(path), "data");
  }
  fs::create_directory("sub");
  std::string path;
  std::FILE* f = platform::create_unique_file("sub\\", path);
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(path.rfind("sub\\", 0), 0u) << path;
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(platform::create_unique_file("no-such-folder\\", path), nullptr);
}

TEST_F(InTempFolder, EntriesFoldersAndSizes) {
  write_bytes("f.bin", std::string(1234, 'x'));
  ASSERT_TRUE(platform::make_folder("d"));
  EXPECT_FALSE(platform::make_folder("d")) << "exists already";
  EXPECT_FALSE(platform::make_folder("a\\b")) << "one level only";
  EXPECT_EQ(platform::entry_kind("f.bin"), platform::EntryKind::other);
  EXPECT_EQ(platform::entry_kind("d"), platform::EntryKind::folder);
  EXPECT_EQ(platform::entry_kind("d\\"), platform::EntryKind::folder);
  EXPECT_EQ(platform::entry_kind("missing"), platform::EntryKind::none);
  EXPECT_EQ(platform::file_size("f.bin"), 1234);
  EXPECT_EQ(platform::file_size("missing"), -1);
  EXPECT_FALSE(platform::is_symlink("f.bin"));
  EXPECT_FALSE(platform::is_symlink("missing"));
  EXPECT_TRUE(platform::make_executable("f.bin"));
  EXPECT_EQ(read_bytes("f.bin"), std::string(1234, 'x')) << "nothing changes";
  EXPECT_FALSE(platform::make_executable("missing"));
  EXPECT_TRUE(platform::remove_file("f.bin"));
  EXPECT_FALSE(platform::remove_file("f.bin"));
  EXPECT_EQ(platform::native_path("a/b\\c"), "a/b\\c") << "Windows takes both separators";
}

TEST_F(InTempFolder, CurrentFolderFollowsChanges) {
  const std::string start = platform::current_folder();
  ASSERT_FALSE(start.empty());
  EXPECT_TRUE(fs::equivalent(start, fs::current_path()));
  fs::create_directory("inner");
  ASSERT_TRUE(platform::set_current_folder("inner"));
  EXPECT_EQ(platform::current_folder(), start + "\\inner");
  ASSERT_TRUE(platform::set_current_folder(start));
  EXPECT_FALSE(platform::set_current_folder("missing"));
  EXPECT_EQ(platform::current_folder(), start);
}

TEST(Module, ExecutableFileNameIsThisProgram) {
  const std::string name = platform::executable_file_name();
  ASSERT_GT(name.size(), 3u);
  EXPECT_EQ(name.substr(1, 2), ":\\") << name;
  EXPECT_EQ(fs::path(name).filename().string(), "platform_win32_tests.exe");
  EXPECT_TRUE(fs::exists(name));
}

TEST(Module, HardenedLoadingStillFindsSystemLibraries) {
  platform::harden_dll_loading();
  const HMODULE version = ::LoadLibraryA("version.dll");
  EXPECT_NE(version, nullptr);
  if (version) ::FreeLibrary(version);
}

TEST_F(InTempFolder, HardenedLoadingIgnoresTheCurrentFolder) {
  platform::harden_dll_loading();
  // Any file will do: were it loaded, it would fail as a library in another way than "not found".
  write_bytes("ravenmoor_planted.dll", "MZ not a library");
  ::SetLastError(0);
  EXPECT_EQ(::LoadLibraryA("ravenmoor_planted.dll"), nullptr);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Processes, SnapshotListsThisProgramByItsExecutableName) {
  int seen = 0;
  bool self = false;
  ASSERT_TRUE(platform::for_each_process([&](std::uint32_t pid, const std::vector<std::string>& names) {
    ++seen;
    ASSERT_EQ(names.size(), 1u);
    if (pid == ::GetCurrentProcessId()) {
      self = true;
      EXPECT_EQ(names[0], "platform_win32_tests.exe");
    }
  }));
  EXPECT_GT(seen, 1);
  EXPECT_TRUE(self);
  EXPECT_FALSE(platform::terminate_process(0xfffffff0u)) << "no such process";
}

TEST(SystemInfo, TheSystemSays) {
  EXPECT_GE(platform::hardware_threads(), 1u);
  EXPECT_FALSE(platform::is_windows_xp()) << "no XP runs these tests";
  const std::string windows = platform::windows_folder();
  ASSERT_FALSE(windows.empty());
  EXPECT_EQ(platform::entry_kind(windows), platform::EntryKind::folder) << windows;
  EXPECT_EQ(platform::entry_kind(windows + "\\system32"), platform::EntryKind::folder) << windows;
  ASSERT_TRUE(platform::init_sockets());
  EXPECT_EQ(platform::last_socket_error(), 0);
  ::WSASetLastError(WSAECONNREFUSED);
  EXPECT_EQ(platform::last_socket_error(), WSAECONNREFUSED);
  ::WSACleanup();
}

TEST(SystemInfo, LocalTimeMatchesTheSystemsLocalTime) {
  std::tm tm{};
  ASSERT_TRUE(platform::local_time(1600000000, tm));
  EXPECT_EQ(tm.tm_year, 120);
  EXPECT_EQ(tm.tm_mon, 8);
  // 2020-09-13 12:26:40 UTC: the local day is the 13th give or take the zone.
  EXPECT_GE(tm.tm_mday, 12);
  EXPECT_LE(tm.tm_mday, 14);
  FILETIME utc;
  const std::uint64_t ticks = (1600000000ULL + 11644473600ULL) * 10000000ULL;
  utc.dwLowDateTime = static_cast<DWORD>(ticks);
  utc.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  // The zone's rules of that day, summer time included.
  SYSTEMTIME universal, st;
  ASSERT_TRUE(::FileTimeToSystemTime(&utc, &universal) &&
              ::SystemTimeToTzSpecificLocalTime(nullptr, &universal, &st));
  EXPECT_EQ(tm.tm_hour, st.wHour);
  EXPECT_EQ(tm.tm_min, st.wMinute);
  EXPECT_EQ(tm.tm_mday, st.wDay);
}

}  // namespace
