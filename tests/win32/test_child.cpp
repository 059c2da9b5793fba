// The stand-in program of the Windows tests.
//   rm_test_child sleep            waits until it is ended, at most 30 s, then exits with 3
//   rm_test_child args FILE ...    writes each further argument as "[argument]" on a line of FILE
//   rm_test_child where FILE       writes its own file name and its current folder, as the platform
//                                  layer tells them (UTF-8), on two lines of FILE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/module.h"

namespace {

// Written under another name and renamed, so that a reader never sees half of it.
int write_file(const std::string& target, const std::string& text) {
  const std::string part = target + ".part";
  std::FILE* out = platform::open_file(part, "wb");
  if (!out) return 2;
  std::fputs(text.c_str(), out);
  std::fclose(out);
  return platform::replace_file(part, target) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
    std::string text;
    for (int i = 3; i < argc; ++i) text += "[" + std::string(argv[i]) + "]\n";
    return write_file(argv[2], text);
  }
  if (argc == 3 && std::strcmp(argv[1], "where") == 0)
    return write_file(argv[2], platform::executable_file_name() + "\n" + platform::current_folder() + "\n");
  return 1;
}
