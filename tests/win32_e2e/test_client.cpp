// A stand-in game client for the launcher's end-to-end runs: writes the arguments it was started with,
// separated by one blank, to client-args.txt in its current folder (which tells where it was started).
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  line += '\n';
  // Written under another name and renamed, so that a reader never sees half of it.
  std::FILE* out = std::fopen("client-args.txt.part", "wb");
  if (!out) return 2;
  std::fputs(line.c_str(), out);
  std::fclose(out);
  std::remove("client-args.txt");
  return std::rename("client-args.txt.part", "client-args.txt") == 0 ? 0 : 2;
}
