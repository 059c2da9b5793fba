// The Windows side of the helpers that each system does its own way: the module path, paths with a
// drive, the process count, the registry and program starts.
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/file_path.h"
#include "common/system.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "support/named_process.h"
#include "support/temp_folder.h"
#include "support/test_child.h"

namespace fs = std::filesystem;

namespace {

TEST(FilePath, ModulePathNamesThisProgram) {
  const FilePath folder = module_path(1);
  const FilePath file = module_path(2);
  EXPECT_EQ(file.text(), "common_tests.exe");
  EXPECT_EQ(file.cached_kind(), FilePath::file);
  EXPECT_EQ(folder.cached_kind(), FilePath::folder);
  EXPECT_FALSE(folder.ends_with_separator());
  EXPECT_EQ(folder.text().substr(1, 2), ":\\") << folder.text();
  const FilePath whole = FilePath::joined(folder, file);
  EXPECT_TRUE(fs::equivalent(whole.text(), fs::path(folder.text()) / "common_tests.exe"));
  EXPECT_EQ(platform::entry_kind(whole.text()), platform::EntryKind::other);
  EXPECT_EQ(FilePath(folder).split_last().text(), "common_tests") << "the binary's own folder";
  EXPECT_EQ(module_path(0).text(), folder.text());
}

TEST_F(InTempFolder, KindOfPathsWithADriveAsksTheDiskAndRetriesUnknown) {
  // The temporary folder's full name carries its drive.
  const std::string here = platform::current_folder();
  ASSERT_EQ(here.substr(1, 2), ":\\") << here;
  FilePath missing(here + "\\missing\\file.txt");
  EXPECT_EQ(missing.kind(), 0);
  EXPECT_EQ(missing.cached_kind(), 0);
  fs::create_directories("missing");
  write_bytes("missing/file.txt", "x");
  EXPECT_EQ(missing.kind(), 2) << "an unknown kind must be asked again";
  FilePath folder(here + "\\missing");
  EXPECT_EQ(folder.kind(), 1);
  FilePath given(here + "\\nothing", FilePath::folder);
  EXPECT_EQ(given.kind(), 1) << "a known kind is never looked up";
}

// Names of this process's own, so that tests running beside it (CTest runs two at a time) never count
// each other's programs.
std::string own_name(const char* stem) { return stem + std::to_string(::GetCurrentProcessId()) + ".exe"; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(InTempFolder, CountProcessesMatchesTheExactName) {
  const std::string name = own_name("DevEvirarid");
  NamedProcess p(folder.path() / "tools", name);
  ASSERT_TRUE(p.running());
  std::uint32_t pid = 0;
  EXPECT_EQ(count_processes(name, &pid), 1);
  EXPECT_EQ(pid, p.pid());
  EXPECT_EQ(count_processes(lower(name)), 0) << "names are compared case-sensitively";
  EXPECT_EQ(count_processes(name.substr(0, name.size() - 4)), 0);
  EXPECT_EQ(count_processes("no-such-program.exe"), 0);
  NamedProcess second(folder.path() / "more", name);
  ASSERT_TRUE(second.running());
  pid = 0;
  EXPECT_EQ(count_processes(name, &pid), 2);
  EXPECT_TRUE(pid == p.pid() || pid == second.pid());
  EXPECT_GE(count_processes("common_tests.exe"), 1) << "this test itself";
}

TEST_F(InTempFolder, CountProcessesFindsNamesOutsideTheCodePage) {
  const std::string name = "Игра 游戏 " + own_name("Παιχνίδι");
  NamedProcess p(folder.path() / path_of(folder_outside_the_code_page), name);
  ASSERT_TRUE(p.running());
  std::uint32_t pid = 0;
  EXPECT_EQ(count_processes(name, &pid), 1);
  EXPECT_EQ(pid, p.pid());
}

TEST_F(InTempFolder, TerminatedProcessEndsWithExitCodeZero) {
  const std::string name = own_name("Terminated");
  NamedProcess p(folder.path() / "tools", name);
  ASSERT_TRUE(p.running());
  EXPECT_TRUE(platform::terminate_process(p.pid()));
  EXPECT_TRUE(p.was_killed());
  EXPECT_EQ(count_processes(name), 0);
}

// Keys of their own under both roots, removed again at the end.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ::RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    ::RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
  }
  const std::string key = "ravenmoor-test-" + std::to_string(::GetCurrentProcessId());
};

TEST_F(RegistryTest, ReadRegistryGivesTheDefaultValueOfAKey) {
  const std::string command = key + "\\shell\\open\\command";
  std::string out = "untouched";
  EXPECT_NE(read_registry(command, out), 0);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, command, "",
                                     "\"C:\\Browser\\b.exe\" \"%1\""),
            0);
  EXPECT_EQ(read_registry(command, out), 0);
  EXPECT_EQ(out, "\"C:\\Browser\\b.exe\" \"%1\"");
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, key, "Content Type", "text/html"),
            0);
  EXPECT_EQ(read_registry(key, out), 0);
  EXPECT_EQ(out, "") << "a key without a default value reads as empty text";
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, key + "\\long", "",
                                     std::string(400, 'x')),
            0);
  EXPECT_EQ(read_registry(key + "\\long", out), 0);
  EXPECT_EQ(out.size(), 259u);
  std::string cu;
  EXPECT_NE(platform::registry_read(platform::RegistryRoot::current_user, command, "", cu), 0)
      << "roots are kept apart";
}

TEST_F(RegistryTest, WrittenValueIsAStringWithItsTerminatingNull) {
  const std::string sub = key + "\\Layers";
  const std::string name = "D:\\Game\\solstice\\client.exe";
  const std::string value = "DWM8And16BitMitigation 16BITCOLOR Layer_ForceDirectDrawEmulation";
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, sub, name, value), 0);
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, sub, name, value), 0) << "again";
  HKEY handle = nullptr;
  ASSERT_EQ(::RegOpenKeyExA(HKEY_CURRENT_USER, sub.c_str(), 0, KEY_QUERY_VALUE, &handle), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  EXPECT_EQ(::RegQueryValueExA(handle, name.c_str(), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  ::RegCloseKey(handle);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(size, value.size() + 1);
  std::string out;
  EXPECT_EQ(platform::registry_read(platform::RegistryRoot::current_user, sub, name, out), 0);
  EXPECT_EQ(out, value);
  EXPECT_EQ(platform::registry_read(platform::RegistryRoot::current_user, sub, "other", out), 0);
  EXPECT_EQ(out, "") << "a missing value of an existing key reads as empty text";
}

TEST_F(RegistryTest, NamesAndValuesOutsideTheCodePageKeepEveryCharacter) {
  // The compatibility value is named by the Solstice client's full path, below the player's folder.
  const std::string sub = key + "\\Layers";
  const std::string name = "C:\\Users\\张伟 Игорь Γιώργος\\Ravenmoor\\solstice\\client.exe";
  const std::string value = "Παιχνίδι ñ";
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, sub, name, value), 0);
  HKEY handle = nullptr;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, path_of(sub).c_str(), 0, KEY_QUERY_VALUE, &handle),
            ERROR_SUCCESS);
  wchar_t stored[64] = {};
  DWORD type = 0, size = sizeof stored;
  EXPECT_EQ(::RegQueryValueExW(handle, path_of(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(stored),
                               &size),
            ERROR_SUCCESS);
  ::RegCloseKey(handle);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(stored), path_of(value).wstring());
  EXPECT_EQ(size, (path_of(value).wstring().size() + 1) * sizeof(wchar_t)) << "with its terminating null";
  std::string out;
  EXPECT_EQ(platform::registry_read(platform::RegistryRoot::current_user, sub, name, out), 0);
  EXPECT_EQ(out, value);
}

TEST_F(RegistryTest, ReadRegistryKeeps259CharactersAndNeverHalfOfOne) {
  const struct {
    std::string value, kept;
  } cases[] = {
      {std::string(300, 'x'), std::string(259, 'x')},
      {[] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "Й";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 259; ++i) s += "Й";
         return s;
       }()},
      // A character beyond the basic plane is two of Windows' characters: it does not fit in one.
      {std::string(258, 'x') + "😀", std::string(258, 'x')},
      {std::string(257, 'x') + "😀", std::string(257, 'x') + "😀"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, key, "", c.value), 0);
    std::string out;
    EXPECT_EQ(read_registry(key, out), 0);
    EXPECT_EQ(out, c.kept) << c.value.size() << " bytes";
  }
}

// Waits (bounded) until the child has written its file and it can be read.
std::string wait_for_file(const char* name) {
  for (int i = 0; i < 2000; ++i) {
    if (std::ifstream in(name, std::ios::binary); in)
      return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "(never written)";
}

TEST_F(InTempFolder, StartProgramRunsAnExecutableWithItsArguments) {
  fs::copy_file(test_child_program(), "tool.exe");
  // No folder of its own: the program starts in the current folder and writes out.txt there.
  start_program("tool.exe", "args out.txt one \"two words\" three");
  EXPECT_EQ(wait_for_file("out.txt"), "[one]\n[two words]\n[three]\n");
}

TEST_F(InTempFolder, ShellOpenReportsWhetherSomethingStarted) {
  fs::copy_file(test_child_program(), "tool.exe");
  EXPECT_TRUE(platform::shell_open("tool.exe", "args started.txt", platform::ShowMode::normal));
  EXPECT_EQ(wait_for_file("started.txt"), "") << "written, with no argument in it";
  EXPECT_FALSE(platform::shell_open("missing.exe", "", platform::ShowMode::normal));
}

TEST_F(InTempFolder, RunCommandLineStartsTheProgramOfTheLine) {
  fs::copy_file(test_child_program(), "tool.exe");
  EXPECT_TRUE(platform::run_command_line("tool.exe args line.txt \"a b\" c"));
  EXPECT_EQ(wait_for_file("line.txt"), "[a b]\n[c]\n");
  EXPECT_FALSE(platform::run_command_line("missing.exe x"));
}

}  // namespace
