#include "platform/process.h"

#include <cstdio>
#include <cstdlib>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

std::string last_component(const std::string& path) {
  const auto p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// The executable's name as a player would recognise it: the file the process runs, or, for programs
// run through an interpreter or wine, the first word of its command line.
void process_names(const std::string& dir, std::string& exe, std::string& arg0) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink((dir + "/exe").c_str(), buf.data(), buf.size() - 1);
  if (n > 0) exe = last_component(std::string(buf.data(), static_cast<std::size_t>(n)));
  std::ifstream cmd(dir + "/cmdline", std::ios::binary);
  std::string first;
  std::getline(cmd, first, '\0');
  arg0 = last_component(first);
}

// Splits a command-line text into words the way the Windows start-up code does: blanks separate,
// double quotes group, backslashes before a quote escape it.
std::vector<std::string> split_arguments(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < text.size() && text[i] == '\\') ++slashes, ++i;
      if (i < text.size() && text[i] == '"') {
        word.append(slashes / 2, '\\');
        if (slashes % 2) {
          word += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        word.append(slashes, '\\');
        if (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) word += text[i++];
      }
    }
    out.push_back(word);
  }
  return out;
}

bool in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string all = path;
  std::size_t start = 0;
  while (start <= all.size()) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    const std::string candidate = all.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The first bytes of a file, to tell programs from documents.
std::string file_start(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char buf[4] = {};
  in.read(buf, sizeof buf);
  return std::string(buf, static_cast<std::size_t>(in.gcount()));
}

bool spawn(const std::vector<std::string>& argv_text) {
  std::vector<char*> argv;
  for (const auto& a : argv_text) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // A session of its own: a started game outlives the launcher and the terminal it ran in.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;
  // The launcher never waits for what it starts; a detached reaper keeps it from staying a zombie.
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return true;
}

}  // namespace

bool for_each_process(const ProcessVisitor& visit) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (dirent* e = ::readdir(proc)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const auto pid = static_cast<std::uint32_t>(std::strtoul(e->d_name, nullptr, 10));
    std::string exe, arg0;
    process_names(std::string("/proc/") + e->d_name, exe, arg0);
    std::vector<std::string> names;
    if (!exe.empty()) names.push_back(exe);
    if (!arg0.empty() && arg0 != exe) names.push_back(arg0);
    if (!names.empty()) visit(pid, names);
  }
  ::closedir(proc);
  return true;
}

bool terminate_process(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

bool shell_open(const std::string& file, const std::string& arguments, ShowMode) {
  if (file.find("://") != std::string::npos) return in_path("xdg-open") && spawn({"xdg-open", file});
  std::string path = file;
  for (auto& c : path)
    if (c == '\\') c = '/';
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return in_path("xdg-open") && spawn({"xdg-open", path});
  if (path.find('/') == std::string::npos) path = "./" + path;
  std::vector<std::string> argv;
  const std::string kind = file_start(path);
  if ((kind.rfind("\x7f"
                  "ELF",
                  0) == 0 ||
       kind.rfind("#!", 0) == 0) &&
      (st.st_mode & 0111)) {
    argv = {path};
  } else if (kind.rfind("MZ", 0) == 0) {
    // A Windows program: a player on Linux expects it to start through wine when wine is there.
    if (!in_path("wine")) return false;
    argv = {"wine", path};
  } else {
    return in_path("xdg-open") && spawn({"xdg-open", path});
  }
  for (auto& a : split_arguments(arguments)) argv.push_back(a);
  return spawn(argv);
}

bool run_command_line(const std::string& command_line) {
  const auto words = split_arguments(command_line);
  return !words.empty() && spawn(words);
}

}  // namespace platform
