// The Win32 side of the platform layer, checked through the system's own view of what it did.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/file_path.h"
#include "platform/file_system.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "platform/win32/wide_text.h"
#include "support/temp_folder.h"
#include "support/test_child.h"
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

// A folder deeper than MAX_PATH below the temporary folder, each level named with name.
std::string nested_past_max_path(const std::string& name) {
  std::string path = utf8_of(fs::current_path());
  while (path_length(path) <= MAX_PATH + 20) path += "\\" + name;
  return path;
}

// The system's own view of a full path, in the form that takes any length.
std::wstring system_name(const std::string& utf8) { return L"\\\\?\\" + path_of(utf8).wstring(); }
DWORD system_attributes(const std::string& utf8) { return ::GetFileAttributesW(system_name(utf8).c_str()); }
std::string system_read(const std::string& utf8) {
  const HANDLE file = ::CreateFileW(system_name(utf8).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot be read)";
  char buf[256];
  DWORD n = 0;
  const bool ok = ::ReadFile(file, buf, sizeof buf, &n, nullptr);
  ::CloseHandle(file);
  return ok ? std::string(buf, n) : "(cannot be read)";
}

TEST_F(InTempFolder, WidePathsKeepShortNamesAndGiveLongOnesTheirFullPrefixedForm) {
  using platform::win32::wide_path;
  const std::wstring here = fs::current_path().wstring();
  const std::wstring long_name(300, L'x');
  const std::string long_utf8(300, 'x');
  const struct {
    std::string path;
    std::optional<std::wstring> wide;
  } cases[] = {
      {"", L""},
      {"data\\a.pak", L"data\\a.pak"},
      {"data/a.pak", L"data/a.pak"},  // short names go as they are, either separator
      {"C:\\Game\\Zenith.exe", L"C:\\Game\\Zenith.exe"},
      {"游戏\\Игра.pak", L"\u6e38\u620f\\\u0418\u0433\u0440\u0430.pak"},
      {"Z:\\g/" + long_utf8 + "\\..\\a.pak", L"\\\\?\\Z:\\g\\a.pak"},  // resolved before the prefix
      {"Z:\\Игра\\" + long_utf8, L"\\\\?\\Z:\\\u0418\u0433\u0440\u0430\\" + long_name},
      {"data/" + long_utf8,
       L"\\\\?\\" + here + L"\\data\\" + long_name},  // relative: below the current folder
      {"\\\\server\\share\\" + long_utf8, L"\\\\?\\UNC\\server\\share\\" + long_name},
      {"\\\\?\\Z:\\" + long_utf8, L"\\\\?\\Z:\\" + long_name},  // already in that form
      {"bad \xff name", std::nullopt},
      {"cut \xe6\xb8", std::nullopt},
  };
  for (const auto& c : cases) {
    ::SetLastError(0);
    const auto wide = wide_path(c.path);
    EXPECT_EQ(wide, c.wide) << c.path;
    if (!c.wide) EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION)) << c.path;
  }
}

// Every file service of the launcher, used in a game folder as the player has it, and checked
// through the system's wide view of what it did.
TEST_F(InTempFolder, FileServicesWorkInFoldersTheCodePageCannotHoldAndPastMaxPath) {
  const std::string unicode(folder_outside_the_code_page);
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"outside the code page", utf8_of(fs::current_path()) + "\\" + unicode},
      {"past MAX_PATH", nested_past_max_path(std::string(40, 'd'))},
      {"outside the code page, past MAX_PATH",
       nested_past_max_path("Игра Παιχνίδι 游戏 " + std::string(20, 'd'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made one level after the other, as extraction makes the folders on the way.
    const std::string base = utf8_of(fs::current_path());
    for (std::size_t at = c.folder.find('\\', base.size() + 1); at != std::string::npos;
         at = c.folder.find('\\', at + 1))
      ASSERT_TRUE(platform::make_folder(c.folder.substr(0, at)));
    ASSERT_TRUE(platform::make_folder(c.folder));
    EXPECT_NE(system_attributes(c.folder) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_EQ(platform::entry_kind(c.folder), platform::EntryKind::folder);

    const std::string file = c.folder + "\\Παιχνίδι 游戏.pak";
    std::FILE* f = platform::create_fresh_file(file);
    ASSERT_NE(f, nullptr);
    std::fputs("first", f);
    std::fclose(f);
    f = platform::open_for_append(file);
    ASSERT_NE(f, nullptr);
    std::fputs(" second", f);
    std::fclose(f);
    EXPECT_EQ(system_read(file), "first second");
    f = platform::open_file(file, "rb");
    ASSERT_NE(f, nullptr);
    char read[32] = {};
    EXPECT_EQ(std::fread(read, 1, sizeof read, f), 12u);
    std::fclose(f);
    EXPECT_EQ(platform::file_size(file), 12);
    EXPECT_EQ(platform::entry_kind(file), platform::EntryKind::other);
    EXPECT_FALSE(platform::is_symlink(file));
    const auto facts = platform::file_facts(file);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->size, 12u);
    EXPECT_EQ(platform::file_identity(file), facts->identity);

    ASSERT_TRUE(platform::set_file_times(file, 1600000000, 1600000100, 1600000200));
    ASSERT_TRUE(platform::set_file_attributes(file, platform::attr_read_only));
    EXPECT_TRUE(system_attributes(file) & FILE_ATTRIBUTE_READONLY);
    WIN32_FILE_ATTRIBUTE_DATA data;
    ASSERT_TRUE(::GetFileAttributesExW(system_name(file).c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(to_time(data.ftLastWriteTime), 1600000200);

    std::string temporary;
    f = platform::create_unique_file(c.folder + "\\", temporary);
    ASSERT_NE(f, nullptr);
    std::fputs("replacement", f);
    std::fclose(f);
    EXPECT_EQ(temporary.rfind(c.folder + "\\", 0), 0u) << temporary;
    ASSERT_TRUE(platform::replace_file(temporary, file)) << "over the read-only file";
    EXPECT_EQ(system_read(file), "replacement");
    const std::string copy = c.folder + "\\Ελληνικά.pak";
    ASSERT_TRUE(platform::copy_file(file, copy));
    EXPECT_EQ(system_read(copy), "replacement");

    std::vector<platform::FolderEntry> entries;
    ASSERT_TRUE(platform::list_folder(c.folder, entries));
    std::set<std::string> names;
    for (const auto& e : entries) names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"Παιχνίδι 游戏.pak", "Ελληνικά.pak"}));

    EXPECT_TRUE(platform::remove_file(copy));
    EXPECT_TRUE(platform::remove_file(file));
    EXPECT_EQ(system_attributes(file), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(platform::entry_kind(file), platform::EntryKind::none);

    // The folders go from the deepest up: the C library's walk cannot take paths past MAX_PATH.
    for (std::string level = c.folder; level.size() > base.size(); level.resize(level.rfind('\\')))
      EXPECT_TRUE(::RemoveDirectoryW(system_name(level).c_str())) << level;
  }
}

TEST_F(InTempFolder, CurrentFolderOutsideTheCodePage) {
  const std::string start = platform::current_folder();
  const std::string inner = start + "\\" + std::string(folder_outside_the_code_page);
  ASSERT_TRUE(platform::make_folder(inner));
  ASSERT_TRUE(platform::set_current_folder(inner));
  EXPECT_EQ(platform::current_folder(), inner);
  EXPECT_TRUE(fs::equivalent(fs::current_path(), path_of(inner)));
  // Relative names now lead below it.
  std::FILE* f = platform::create_fresh_file("Patch.txt");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(path_of(inner + "\\Patch.txt")));
  ASSERT_TRUE(platform::set_current_folder(start));
}

// Waits (bounded) until a started program has written its file.
std::string wait_for_file(const fs::path& file) {
  for (int i = 0; i < 2000 && !fs::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return read_bytes(file);
}

TEST_F(InTempFolder, ProgramsStartFromFoldersOutsideTheCodePage) {
  const std::string here = platform::current_folder();
  const std::string game = here + "\\" + std::string(folder_outside_the_code_page);
  const std::string client = game + "\\client.exe";
  ASSERT_TRUE(platform::make_folder(game));
  fs::copy_file(test_child_program(), path_of(client));

  // By its full name, as the Solstice client is started: it inherits the current folder.
  ASSERT_TRUE(platform::shell_open(client, "args shell.txt noupd window", platform::ShowMode::normal));
  EXPECT_EQ(wait_for_file("shell.txt"), "[noupd]\n[window]\n");
  // A whole command line with the program's name in quotes, as the browser's command is run.
  ASSERT_TRUE(platform::run_command_line("\"" + client + "\" args line.txt \"a b\" c"));
  EXPECT_EQ(wait_for_file("line.txt"), "[a b]\n[c]\n");
  // By its relative name from its own folder, as the Zenith client is started; it tells where it
  // runs, as the platform layer sees it.
  ASSERT_TRUE(platform::set_current_folder(game));
  ASSERT_TRUE(platform::shell_open("client.exe", "where where.txt", platform::ShowMode::normal));
  EXPECT_EQ(wait_for_file(path_of(game + "\\where.txt")), client + "\n" + game + "\n");
  ASSERT_TRUE(platform::set_current_folder(here));
}

TEST(SystemInfo, WindowsFolderIsUtf8OfTheSystemsWideName) {
  wchar_t buf[MAX_PATH];
  const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(platform::windows_folder(), utf8_of(fs::path(std::wstring(buf, n))));
}

}  // namespace
