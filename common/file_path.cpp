#include "common/file_path.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/file_system.h"
#include "platform/module.h"

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }
// A lead byte of four: the character lies beyond the basic plane.
bool needs_two_units(char c) { return (static_cast<unsigned char>(c) & 0xf8) == 0xf0; }

void to_backslashes(std::string& s) {
  // memchr skips the stretches without "/" far faster than a byte loop; manifests make many paths.
  char* p = s.data();
  char* const end = p + s.size();
  while ((p = static_cast<char*>(std::memchr(p, '/', static_cast<std::size_t>(end - p))))) *p++ = '\\';
}

// The preferred separator is "\"; "/" counts only in a text that holds no "\" at all.
std::size_t last_separator(const std::string& s) {
  const auto p = s.rfind('\\');
  return p != std::string::npos ? p : s.rfind('/');
}

std::size_t first_separator(const std::string& s) {
  const auto p = s.find('\\');
  return p != std::string::npos ? p : s.find('/');
}

std::size_t extension_dot(const std::string& s) {
  if (!s.empty() && s.back() == '.') return std::string::npos;
  const auto sep = last_separator(s);
  const auto dot = s.rfind('.');
  if (sep == std::string::npos || dot == std::string::npos) return dot;
  return dot > sep ? dot : std::string::npos;
}

std::int32_t guess_kind(const std::string& s) {
  const auto dot = extension_dot(s);
  if (dot != std::string::npos && dot + 1 < s.size()) return FilePath::file;
  if (!s.empty() && is_separator(s.back())) return FilePath::folder;
  return FilePath::unknown;
}

}  // namespace

FilePath::FilePath(std::string_view text, std::int32_t kind) : text_(text), kind_(kind) {
  to_backslashes(text_);
}

std::string FilePath::extension() const {
  const auto dot = extension_dot(text_);
  return dot == std::string::npos ? std::string() : text_.substr(dot + 1);
}

bool FilePath::ends_with_separator() const { return !text_.empty() && is_separator(text_.back()); }

std::int32_t FilePath::kind_guess() const { return guess_kind(text_); }

std::int32_t FilePath::kind() {
  if (kind_ != unknown) return kind_;
  if (text_.empty()) return unknown;
  if (text_.find(':') != std::string::npos) {
    switch (platform::entry_kind(text_)) {
      case platform::EntryKind::none:
        kind_ = unknown;
        break;
      case platform::EntryKind::folder:
        kind_ = folder;
        break;
      case platform::EntryKind::other:
        kind_ = file;
        break;
    }
    return kind_;
  }
  kind_ = extension().empty() ? folder : file;
  if (text_ == ".git" || text_ == ".vs") kind_ = folder;
  return kind_;
}

void FilePath::add_separator() {
  to_backslashes(text_);
  if (!ends_with_separator()) text_ += '\\';
}

void FilePath::join(const FilePath& other) {
  if (other.text_.empty()) return;
  std::string right = other.text_;
  if (first_separator(right) == 0) right.erase(0, 1);
  if (!text_.empty() && !ends_with_separator()) add_separator();
  text_ += right;
  to_backslashes(text_);
  kind_ = unknown;
}

FilePath FilePath::joined(const FilePath& a, const FilePath& b) {
  FilePath out = a;
  out.join(b);
  return out;
}

FilePath FilePath::with_extension(std::string_view ext) const {
  FilePath out = *this;
  if (!ext.empty() && !text_.empty() && kind_guess() != folder) {
    out.text_ += '.';
    out.text_ += ext;
  }
  return out;
}

FilePath FilePath::split_last() {
  std::string copy = text_;
  if (guess_kind(copy) == folder) copy.pop_back();
  const auto p = last_separator(copy);
  if (p == std::string::npos) {
    FilePath result(copy, kind_);
    text_.clear();
    kind_ = unknown;
    return result;
  }
  FilePath result(std::string_view(copy).substr(p + 1));
  text_ = copy.substr(0, p);
  return result;
}

std::vector<FilePath> FilePath::components() const {
  std::vector<FilePath> out;
  FilePath rest = *this;
  do {
    out.push_back(rest.split_last());
  } while (!rest.empty());
  return out;
}

FilePath FilePath::file_name() const {
  if (text_.empty()) return FilePath();
  const auto p = text_.rfind('\\');
  if (p == std::string::npos) return *this;
  return FilePath(std::string_view(text_).substr(p + 1));
}

bool FilePath::equals(const FilePath& other) const {
  // Compared as if each had one leading and one trailing separator removed and "/" read as "\".
  auto trimmed = [](std::string_view s) {
    if (!s.empty() && is_separator(s.front())) s.remove_prefix(1);
    if (!s.empty() && is_separator(s.back())) s.remove_suffix(1);
    return s;
  };
  const std::string_view a = trimmed(text_), b = trimmed(other.text_);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '/' ? '\\' : a[i];
    const char y = b[i] == '/' ? '\\' : b[i];
    if (x != y) return false;
  }
  return true;
}

std::size_t path_length(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if (!continues_a_character(c)) ++n;
    if (needs_two_units(c)) ++n;
  }
  return n;
}

std::string_view path_start(std::string_view text, std::size_t characters) {
  std::size_t end = 0, n = 0;
  while (end < text.size()) {
    const std::size_t units = continues_a_character(text[end]) ? 0 : needs_two_units(text[end]) ? 2 : 1;
    if (n + units > characters) break;
    n += units;
    ++end;
    while (end < text.size() && continues_a_character(text[end])) ++end;
  }
  return text.substr(0, end);
}

FilePath module_path(int which) {
  static std::once_flag once;
  static FilePath folder_path, file_path;
  std::call_once(once, [] {
    FilePath whole(platform::executable_file_name(), FilePath::folder);
    file_path = whole.split_last();
    file_path.set_kind(FilePath::file);
    folder_path = whole;
    folder_path.set_kind(FilePath::folder);
  });
  return which == 2 ? file_path : folder_path;
}
