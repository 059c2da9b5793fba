// The stand-in program of the Windows tests.
//   rm_test_child sleep            waits until it is ended, at most 30 s, then exits with 3
//   rm_test_child args FILE ...    writes each further argument as "[argument]" on a line of FILE
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    return 3;
  }
  if (argc >= 3 && std::strcmp(argv[1], "args") == 0) {
    // Written under another name and renamed, so that a reader never sees half of it.
    const std::string target = argv[2], part = target + ".part";
    std::FILE* out = std::fopen(part.c_str(), "wb");
    if (!out) return 2;
    for (int i = 3; i < argc; ++i) std::fprintf(out, "[%s]\n", argv[i]);
    std::fclose(out);
    return std::rename(part.c_str(), target.c_str()) == 0 ? 0 : 2;
  }
  return 1;
}
