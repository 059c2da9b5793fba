// Archives and member names from arbitrary bytes: cleaning never yields a name that climbs out or
// names a root or drive, and extraction never crashes nor writes outside the folder it works in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "apply/zip_archive.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/fuzz-zip-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    fs::create_directories(fs::path(d) / "base");
    return fs::path(d);
  }();
  return dir;
}

void check_clean_name(const std::string& name) {
  const std::string c = clean_member_name(name);
  if (!c.empty() && (c[0] == '/' || c[0] == '\\')) std::abort();
  if (c.size() >= 2 && c[1] == ':') std::abort();
  for (const char* climb : {"\\..\\", "\\../", "/../", "/..\\"})
    if (c.find(climb) != std::string::npos) std::abort();
  if (c.rfind("../", 0) == 0 || c.rfind("..\\", 0) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = scratch();
  check_clean_name(std::string(reinterpret_cast<const char*>(data), size));

  const fs::path archive = root / "input.zip";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  fs::current_path(root / "base");
  if (auto zip = ZipArchive::open(archive.string())) {
    for (std::int32_t i = 0; i < zip->item_count() && i < 64; ++i) {
      if (const auto item = zip->item(i)) {
        check_clean_name(item->name);
        zip->extract(i, item->name);
      }
    }
    zip->close();
  }
  // Nothing may appear beside the base folder; inside it, everything is cleared for the next run.
  for (const auto& e : fs::directory_iterator(root))
    if (e.path().filename() != "base" && e.path().filename() != "input.zip") std::abort();
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root / "base", ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(root / "base")) fs::remove_all(e.path(), ec);
  return 0;
}
