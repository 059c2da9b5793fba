/*
 * Checks how the common and platform functions behave on a POSIX system: paths, running processes,
 * the registry kept in a file, error texts, copying and starting programs. The tests use the real
 * system, with true child processes, /proc and files on disk, so they depend on Linux and on
 * /bin/sleep and /bin/sh. File names are mostly relative and belong to the temporary folder of the
 * InTempFolder fixture. What a test changes outside that folder, a process or an environment
 * variable, is put back by a destructor or by TearDown.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/file_path.h"
#include "common/system.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(FilePath, ModulePathNamesThisProgram) {
  const FilePath folder = module_path(1);
  const FilePath file = module_path(2);
  // The name of the test program itself; building it under another name breaks this line.
  EXPECT_EQ(file.text(), "common_tests");
  EXPECT_EQ(file.cached_kind(), FilePath::file);
  EXPECT_EQ(folder.cached_kind(), FilePath::folder);
  EXPECT_FALSE(folder.ends_with_separator());
  // Both sides pass through FilePath, so they are compared in the same spelling of separators.
  EXPECT_EQ(FilePath::joined(folder, file).text(),
            FilePath(std::filesystem::canonical("/proc/self/exe").string()).text());
  EXPECT_EQ(module_path(0).text(), folder.text());
}

TEST_F(InTempFolder, KindOfPathsWithADriveAsksTheDiskAndRetriesUnknown) {
  // On POSIX a ":" in a name marks such a path; the file system answers for it.
  FilePath missing("C:\\missing\\file.txt");
  // 0 is unknown, 1 a folder and 2 a file. The failed lookup leaves the cached kind at 0, and that
  // makes the next call ask the disk again.
  EXPECT_EQ(missing.kind(), 0);
  EXPECT_EQ(missing.cached_kind(), 0);
  std::filesystem::create_directories("C:/missing");
  write_bytes("C:/missing/file.txt", "x");
  EXPECT_EQ(missing.kind(), 2) << "an unknown kind must be asked again";
  FilePath folder("C:\\missing");
  EXPECT_EQ(folder.kind(), 1);
  // Nothing exists at this path, so the answer 1 can come only from the kind given here.
  FilePath given("C:\\nothing", FilePath::folder);
  EXPECT_EQ(given.kind(), 1) << "a known kind is never looked up";
}

// A copy of sleep under a chosen name, running until the test ends.
class NamedProcess {
 public:
  explicit NamedProcess(const std::string& name) {
    fs::copy_file("/bin/sleep", name);
    fs::permissions(name, fs::perms::owner_exec, fs::perm_options::add);
    // The link /proc/<pid>/exe holds an absolute path, so the wait below needs one to compare
    // with. It gives up after 200 rounds of 5 ms, about a second, without reporting a failure.
    const std::string path = fs::absolute(name).string();
    pid_ = fork();
    if (pid_ == 0) {
      // The 30 seconds bound the child's life if the test program dies before the destructor runs.
      execl(path.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the exit handlers and the buffered output that
      // the child inherited from the test program.
      _exit(127);
    }
    // Wait until the system shows the new program, not the forked test.
    for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe") != path; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~NamedProcess() {
    kill(pid_, SIGKILL);
    // Without the wait the killed child would stay in the process table as a zombie.
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST_F(InTempFolder, CountProcessesMatchesTheExactName) {
  // A name of its own: the updater tests stop every "DevEvirarid.exe" on the machine.
  NamedProcess p("RavenmoorCountMe.exe");
  std::uint32_t pid = 0;
  EXPECT_EQ(count_processes("RavenmoorCountMe.exe", &pid), 1);
  EXPECT_EQ(pid, static_cast<std::uint32_t>(p.pid()));
  EXPECT_EQ(count_processes("ravenmoorcountme.exe"), 0) << "names are compared case-sensitively";
  EXPECT_EQ(count_processes("RavenmoorCountMe"), 0);
  EXPECT_EQ(count_processes("no-such-program.exe"), 0);
}

// Points XDG_CONFIG_HOME into the temporary folder, so the registry store of these tests is made
// there and not in the user's own configuration.
class RegistryTest : public InTempFolder {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because setenv may invalidate the pointer getenv returned. had_ tells a
    // variable that was unset from one that was empty, which saved_ alone cannot.
    saved_ = old ? old : "";
    had_ = old != nullptr;
    setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      setenv("XDG_CONFIG_HOME", saved_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(RegistryTest, ReadRegistryGivesTheDefaultValueOfAKey) {
  std::string out = "untouched";
  EXPECT_NE(read_registry("htmlfile\\shell\\open\\command", out), 0);
  EXPECT_EQ(out, "untouched");
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, "htmlfile\\shell\\open\\command",
                                     "", "\"C:\\Browser\\b.exe\" \"%1\""),
            0);
  EXPECT_EQ(read_registry("htmlfile\\shell\\open\\command", out), 0);
  EXPECT_EQ(out, "\"C:\\Browser\\b.exe\" \"%1\"");
  // Writes a named value only, so the key exists without a default one. Reading it then succeeds
  // and clears the earlier text in out.
  ASSERT_EQ(
      platform::registry_write(platform::RegistryRoot::classes_root, ".htm", "Content Type", "text/html"), 0);
  EXPECT_EQ(read_registry(".htm", out), 0);
  EXPECT_EQ(out, "") << "a key without a default value reads as empty text";
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::classes_root, "long", "", std::string(400, 'x')),
            0);
  // A value of 400 characters comes back cut to its first 259, and the read still counts as a
  // success.
  EXPECT_EQ(read_registry("long", out), 0);
  EXPECT_EQ(out.size(), 259u);
  std::string cu;
  EXPECT_NE(
      platform::registry_read(platform::RegistryRoot::current_user, "htmlfile\\shell\\open\\command", "", cu),
      0)
      << "roots are kept apart";
}

// The store's inode number shows whether it was written: a write puts a new file in its place, so
// the same number means that nothing was replaced.
TEST_F(RegistryTest, WritingTheValueAlreadyThereLeavesTheStoreAlone) {
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, "Layers", "a", "one"), 0);
  const auto store = folder.path() / "config" / "ravenmoor" / "registry.reg";
  struct stat before {};
  ASSERT_EQ(stat(store.c_str(), &before), 0);
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, "Layers", "a", "one"), 0);
  struct stat after {};
  ASSERT_EQ(stat(store.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same value rewrote the store";
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, "Layers", "a", "two"), 0);
  struct stat changed {};
  ASSERT_EQ(stat(store.c_str(), &changed), 0);
  EXPECT_NE(changed.st_ino, before.st_ino) << "a changed value must reach the store";
  // A missing value and an empty one are easily taken for equal. Skipping the write is right only
  // when the value is already there, so this one must reach the file.
  ASSERT_EQ(platform::registry_write(platform::RegistryRoot::current_user, "Layers", "b", ""), 0);
  std::string out = "untouched";
  EXPECT_EQ(platform::registry_read(platform::RegistryRoot::current_user, "Layers", "a", out), 0);
  EXPECT_EQ(out, "two");
  std::ifstream text(store);
  const std::string whole((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
  EXPECT_NE(whole.find("\"b\"=\"\""), std::string::npos) << "an empty value not there yet is still written";
}

TEST(LastErrorText, IsTheSystemsWordsForErrno) {
  const struct {
    int error;
    const char* text;
  } cases[] = {
      {ENOENT, "No such file or directory"},
      {EISDIR, "Is a directory"},
      {EACCES, "Permission denied"},
      {ETXTBSY, "Text file busy"},
  };
  for (const auto& c : cases) {
    errno = c.error;
    EXPECT_EQ(platform::last_error_text(), c.text);
    EXPECT_EQ(errno, c.error) << "reading the error leaves it as it was";
  }
}

TEST_F(InTempFolder, CopyFileKeepsTheSourcesPermissionsAndTheFailuresError) {
  write_bytes("source.exe", "program");
  // A mode unlike the usual default for new files, so the copy cannot match it by chance.
  fs::permissions("source.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(platform::copy_file("source.exe", "copy.exe"));
  EXPECT_EQ(fs::status("copy.exe").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  // A link at the target's name is replaced, never written through.
  write_bytes("precious.txt", "player data");
  fs::create_symlink("precious.txt", "linked.exe");
  ASSERT_TRUE(platform::copy_file("source.exe", "linked.exe"));
  EXPECT_FALSE(fs::is_symlink("linked.exe"));
  EXPECT_EQ(read_bytes("precious.txt"), "player data");

  // The folder inside keeps busy.exe from being empty, so a file cannot take its place.
  fs::create_directories("busy.exe/inside");
  // Cleared first, so the text read below must come from this call and not from an earlier
  // failure.
  errno = 0;
  EXPECT_FALSE(platform::copy_file("source.exe", "busy.exe"));
  EXPECT_EQ(platform::last_error_text(), "Is a directory") << "the failure's own error, not the clean-up's";
  errno = 0;
  EXPECT_FALSE(platform::copy_file("missing.exe", "copy.exe"));
  EXPECT_EQ(platform::last_error_text(), "No such file or directory");
}

TEST_F(InTempFolder, StartProgramRunsAnExecutableWithItsArguments) {
  // The script puts brackets around each argument, so the output shows where one ends: the quoted
  // pair must arrive as one word, without its quotes.
  write_bytes("tool.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > out.txt\n");
  fs::permissions("tool.sh", fs::perms::owner_all);
  start_program("tool.sh", "one \"two words\" three");
  // The program runs on its own after start_program returns, so the test polls for up to two
  // seconds until the last argument appears.
  for (int i = 0; i < 400 && read_bytes("out.txt").find("[three]") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_bytes("out.txt"), "[one]\n[two words]\n[three]\n");
}

}  // namespace
