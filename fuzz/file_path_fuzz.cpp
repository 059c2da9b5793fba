// FilePath rules on arbitrary texts: no crash, and the algebra the launcher relies on holds.
#include <cstdlib>
#include <string>

#include "common/file_path.h"
#include "common/safe_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\x01');
  const std::string a = all.substr(0, cut);
  const std::string b = cut == std::string::npos ? std::string() : all.substr(cut + 1);
  FilePath p(a), q(b);
  if (p.text().find('/') != std::string::npos) std::abort();

  // A path without empty components is its components joined back in order.
  const std::string& t = p.text();
  if (!t.empty() && t.front() != '\\' && t.back() != '\\' && t.find("\\\\") == std::string::npos) {
    const auto parts = p.components();
    FilePath again;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) again.join(*it);
    if (again.text() != t) std::abort();
  }
  // Equality is symmetric and reflexive.
  if (!p.equals(p) || p.equals(q) != q.equals(p)) std::abort();
  const FilePath j = FilePath::joined(p, q);
  (void)j.components();
  (void)p.with_extension("zip");
  (void)p.file_name();
  (void)p.extension();
  if (p.text().find(':') == std::string::npos) (void)p.kind();
  // A safe path never climbs out, whatever it is joined to.
  if (is_safe_relative_path(q)) {
    for (const auto& c : q.components())
      if (c.text() == "..") std::abort();
  }
  return 0;
}
