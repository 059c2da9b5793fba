#include "common/safe_path.h"

bool is_safe_relative_path(const FilePath& path) {
  const std::string& t = path.text();
  if (t.empty() || t.front() == '\\' || t.front() == '/') return false;
  if (t.find(':') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= t.size()) {
    auto end = t.find_first_of("\\/", start);
    if (end == std::string::npos) end = t.size();
    if (t.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}
