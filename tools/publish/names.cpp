#include "publish/names.h"

#include <cstdio>

#include "common/file_path.h"
#include "common/safe_path.h"
#include "update/manifest.h"

namespace publish {

Result<void, Error> check_publishable(std::string_view path, std::uint64_t size) {
  // What a manifest row and the player's 8-bit names can carry; what Windows allows in a game folder
  // comes after, from the rules the launcher applies to every row it reads.
  for (unsigned char ch : path) {
    if (ch == '\n' || ch == '\r') return failed("holds a line break, which would split its manifest row");
    if (ch == '*') return failed("holds \"*\", the field separator of Patch.txt");
    if (ch >= 0x80)
      return failed(
          "holds a byte outside ASCII; the launcher reads names in the player's 8-bit code page, so "
          "the file would arrive under another name");
    if (ch == '\\') return failed("holds \"\\\", which the launcher reads as a folder separator");
  }
  if (const Check safe = check_relative_path(path); !safe) return failed(safe.error());
  // A row that begins with these twelve characters is read as the version row, whatever follows.
  if (path.starts_with("launcher.ver"))
    return failed("begins with \"launcher.ver\" and would be read as the version row");
  if (FilePath(path).equals(FilePath(launcher_update_file)))
    return failed(std::string("would be read as the launcher's own row (") + launcher_update_file + ")");
  const std::size_t row = path.size() + 1 + 8 + 1 + std::to_string(size).size();
  if (row > max_row_length)
    return failed("is too long: its manifest row would have " + std::to_string(row) +
                  " characters, the launcher reads " + std::to_string(max_row_length));
  return {};
}

std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace publish
