// Manifest parsing and the tokenizer on arbitrary bytes: no crash, a file with a zero byte gives no
// rows, every row it keeps obeys the row rules (fields of at most 255 characters, no "/" left in a
// path), and the checks made on the rows (case-only duplicates, paths Windows cannot carry) hold up.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/safe_path.h"
#include "net/connection_log.h"
#include "update/manifest.h"
#include "update/tokenizer.h"

namespace {
const std::string& scratch() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/fuzz-manifest-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d || chdir(d) != 0) std::abort();
    ConnectionLog::set_path_before_first_use(FilePath(std::string(d) + "/last_conn.log"));
    return std::string(d);
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scratch();
  // The tokenizer directly, with the data's first byte choosing the delimiters.
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const char* const delimiter_sets[] = {"\n", "*", "= \t\n", ""};
  CStrTok_2 t(text.c_str(), delimiter_sets[size ? data[0] % 4 : 0]);
  while (const char* tok = t.next_token())
    if (std::strlen(tok) > 255) std::abort();

  FILE* f = std::fopen("Patch.txt", "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  PatchManifest m;
  const bool ok = m.parse_manifest();
  if (text.find('\0') != std::string::npos && (ok || !m.rows.empty())) std::abort();
  for (const auto& row : m.rows) {
    if (row.path.text().size() > 255 || row.expected_hash.size() > 255) std::abort();
    if (row.path.text().find('/') != std::string::npos) std::abort();
    // A path that may be written stays inside the game folder.
    const std::string& p = row.path.text();
    if (check_relative_path(p).ok() &&
        (p.front() == '\\' || p.find(':') != std::string::npos || p == ".." || p.starts_with("..\\") ||
         p.ends_with("\\..") || p.find("\\..\\") != std::string::npos))
      std::abort();
  }
  // The same bytes read from a string, as a start reads the previous manifest, give the same manifest;
  // and the quick safety check of a path agrees with the reasons.
  PatchManifest from_string;
  std::vector<std::string> held;
  if (from_string.parse_manifest_string(text, &held) != ok ||
      format_manifest(from_string) != format_manifest(m) || from_string.launcher_size != m.launcher_size)
    std::abort();
  for (const auto& row : m.rows)
    if (is_safe_relative_path(row.path) != check_relative_path(row.path.text()).ok()) std::abort();
  // Case-only duplicates against a plain model: the spellings seen so far of each folded path.
  std::map<std::string, std::set<std::string>> spellings;
  std::vector<std::size_t> expected;
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    const std::string& p = m.rows[i].path.text();
    auto& seen = spellings[fold_case(p)];
    if (seen.size() > 1 || (seen.size() == 1 && *seen.begin() != p)) expected.push_back(i);
    seen.insert(p);
  }
  if (case_only_duplicates(m.rows) != expected) std::abort();
  return 0;
}
