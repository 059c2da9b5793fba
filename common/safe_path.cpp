#include "common/safe_path.h"

#include <algorithm>
#include <array>

#include "common/file_names.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

// CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9 name devices on Windows whatever follows the first dot
// and whatever blanks end the base name. The superscript digits 1, 2 and 3 (U+00B9, U+00B2, U+00B3)
// are COM and LPT numbers to Windows too: names are UTF-8, where they are the bytes C2 B9, C2 B2 and
// C2 B3, and the single bytes B9, B2 and B3 of the Western code page are refused as well.
bool is_device_name(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> plain{"con", "prn", "aux", "nul"};
  for (auto d : plain)
    if (equals_ignoring_case(base, d)) return true;
  if (base.size() < 4 ||
      !(equals_ignoring_case(base.substr(0, 3), "com") || equals_ignoring_case(base.substr(0, 3), "lpt")))
    return false;
  std::string_view number = base.substr(3);
  if (number.size() == 2 && number[0] == '\xC2') number.remove_prefix(1);
  if (number.size() != 1) return false;
  const auto digit = static_cast<unsigned char>(number[0]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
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

std::string unsafe_path_reason(std::string_view path) {
  if (path.empty()) return "has an empty name";
  if (is_separator(path.front()))
    return "begins with a folder separator, so it does not stay in the game folder";
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) return "holds a control character";
    if (ch == ':')
      return "holds \":\", which Windows does not allow in names: it names a drive or a data stream";
    if (std::string_view("<>\"|?*").find(ch) != std::string_view::npos)
      return std::string("holds \"") + ch + "\", which Windows does not allow in names";
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(path.find_first_of("\\/", start), path.size());
    std::string reason = component_reason(path.substr(start, end - start));
    if (!reason.empty()) return reason;
    if (end == path.size()) return {};
    start = end + 1;
  }
}

}  // namespace

Check check_relative_path(std::string_view path) {
  if (std::string reason = unsafe_path_reason(path); !reason.empty()) return failure(std::move(reason));
  return {};
}

namespace {

// The bytes check_relative_path refuses wherever they stand: control characters and those Windows
// forbids in names.
constexpr std::array<bool, 256> forbidden_bytes = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[static_cast<std::size_t>(b)] = true;
  t[0x7F] = true;
  for (const char c : std::string_view(":<>\"|?*")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The component checks of check_relative_path without their texts; a manifest holds many thousands of
// paths, and every one of them is checked at every start.
bool is_safe_component(std::string_view c) {
  if (c.empty() || c.back() == '.' || c.back() == ' ') return false;  // also "." and ".."
  return !is_device_name(c);
}

}  // namespace

bool is_safe_relative_path(const FilePath& path) {
  const std::string_view p = path.text();
  if (p.empty() || is_separator(p.front())) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char ch = p[i];
    if (forbidden_bytes[static_cast<unsigned char>(ch)]) return false;
    if (is_separator(ch)) {
      if (!is_safe_component(p.substr(start, i - start))) return false;
      start = i + 1;
    }
  }
  return is_safe_component(p.substr(start));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string fold_case(std::string_view path) {
  std::string out(path);
  for (char& ch : out) ch = ascii_lower(ch);
  return out;
}

bool is_statement_name(std::string_view path) {
  const std::string_view prefix = statement_prefix, suffix = statement_suffix;
  if (path.size() <= prefix.size() + suffix.size()) return false;
  if (!equals_ignoring_case(path.substr(0, prefix.size()), prefix) ||
      !equals_ignoring_case(path.substr(path.size() - suffix.size()), suffix))
    return false;
  std::string_view number = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (number.front() == '-') number.remove_prefix(1);
  return !number.empty() &&
         std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_launcher_owned(std::string_view path) {
  static constexpr std::array<std::string_view, 8> names{
      launcher_file,       launcher_update_file, manifest_file_name, settings_file_name,
      connection_log_file, signed_version_file,  hash_cache_file,    pending_renames_file};
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view n) { return equals_ignoring_case(path, n); }) ||
         is_statement_name(path);
}

std::string partial_download_path(std::string_view archive) { return std::string(archive) + ".part"; }
std::string partial_note_path(std::string_view archive) { return std::string(archive) + ".part.tag"; }

bool is_partial_download(std::string_view path) {
  auto ends_with = [&](std::string_view tail) {
    return path.size() > tail.size() && equals_ignoring_case(path.substr(path.size() - tail.size()), tail);
  };
  return ends_with(".zip.part") || ends_with(".zip.part.tag");
}
