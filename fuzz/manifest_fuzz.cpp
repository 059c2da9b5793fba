// Manifest parsing and the tokenizer on arbitrary bytes: no crash, and every row it keeps obeys the
// row rules (fields of at most 255 characters, no "/" left in a path).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
  m.parse_manifest();
  for (const auto& row : m.rows) {
    if (row.path.text().size() > 255 || row.expected_hash.size() > 255) std::abort();
    if (row.path.text().find('/') != std::string::npos) std::abort();
  }
  return 0;
}
