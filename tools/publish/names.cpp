#include "publish/names.h"

#include <array>

#include "common/file_path.h"
#include "common/safe_path.h"
#include "update/manifest.h"

namespace publish {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) { return fold_case(a) == fold_case(b); }

// CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9 name devices on Windows, with any extension.
bool is_device_name(std::string_view component) {
  const std::string base = fold_case(component.substr(0, component.find('.')));
  static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
  for (auto d : plain)
    if (base == d) return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' &&
         base[3] <= '9';
}

std::string component_reason(std::string_view c) {
  if (c.empty()) return "has an empty folder name";
  if (c == "." || c == "..") return "names \".\" or \"..\"";
  if (c.back() == '.' || c.back() == ' ')
    return "has a name ending in a dot or a blank, which Windows drops, so the player's file would get "
           "another name";
  if (is_device_name(c)) return "uses a device name that Windows reserves (" + std::string(c) + ")";
  return {};
}

}  // namespace

std::string fold_case(std::string_view path) {
  std::string out(path);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

std::string refuse_reason(std::string_view path, std::uint64_t size) {
  if (path.empty()) return "has an empty name";
  for (unsigned char ch : path) {
    if (ch == '\n' || ch == '\r') return "holds a line break, which would split its manifest row";
    if (ch < 0x20 || ch == 0x7F) return "holds a control character";
    if (ch == '*') return "holds \"*\", the field separator of Patch.txt";
    if (ch >= 0x80)
      return "holds a byte outside ASCII; the launcher reads names in the player's 8-bit code page, so "
             "the file would arrive under another name";
    if (ch == '\\') return "holds \"\\\", which the launcher reads as a folder separator";
    if (std::string_view(":<>\"|?").find(static_cast<char>(ch)) != std::string_view::npos)
      return std::string("holds \"") + static_cast<char>(ch) + "\", which Windows does not allow in names";
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find('/', start);
    const std::string reason = component_reason(path.substr(start, end - start));
    if (!reason.empty()) return reason;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!is_safe_relative_path(FilePath(path))) return "is not a plain relative path";
  // A row that begins with these twelve characters is read as the version row, whatever follows.
  if (path.starts_with("launcher.ver"))
    return "begins with \"launcher.ver\" and would be read as the version row";
  if (FilePath(path).equals(FilePath(launcher_update_file)))
    return std::string("would be read as the launcher's own row (") + launcher_update_file + ")";
  const std::size_t row = path.size() + 1 + 8 + 1 + std::to_string(size).size();
  if (row > max_row_length)
    return "is too long: its manifest row would have " + std::to_string(row) +
           " characters, the launcher reads " + std::to_string(max_row_length);
  return {};
}

bool is_launcher_owned(std::string_view path) {
  static constexpr std::array<std::string_view, 5> names{"ravenmoor.launcher.exe", "ravenmoor.launcher_2.exe",
                                                         "Patch.txt", "launcher.cfg", "last_conn.log"};
  for (auto n : names)
    if (equals_ignoring_case(path, n)) return true;
  return false;
}

}  // namespace publish
