// Archives and member names from arbitrary bytes: cleaning never yields a name that climbs out or
// names a root or drive, and extraction never crashes nor writes outside the folder it works in.
// Every member is also extracted with a row's check whose size and hash come from the input: a
// target that was written holds exactly that size and hash, a refused one keeps its old bytes, and
// no temporary file is ever left.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apply/zip_archive.h"
#include "platform/file_system.h"
#include "update/hash.h"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/fuzz-zip-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (!d) std::abort();
    fs::create_directories(fs::path(d) / "base");
    fs::create_directories(fs::path(d) / "checked");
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

std::string read_file(const fs::path& file) {
  std::string out;
  if (FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

void write_file(const fs::path& file, const std::string& bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

// Extracts member i with a check made from the input: the member's own size and hash (learnt from an
// unchecked extraction), or one of them off, or a bound below its size. What the check allows must be
// what lands; what it refuses must leave the old bytes and nothing else.
void check_row(ZipArchive& zip, std::int32_t i, std::uint32_t salt) {
  const fs::path checked = scratch() / "checked";
  const fs::path probe = checked / "probe";
  const fs::path target = checked / "target";
  const std::string old = "old bytes of the row's file";
  write_file(target, old);

  std::optional<std::string> own;
  if (zip.extract(i, probe.string()).ok() && fs::is_regular_file(probe)) own = read_file(probe);
  fs::remove(probe);

  ZipCheck check;
  const unsigned mode = salt & 3;
  const std::string own_bytes = own.value_or(std::string());
  const std::uint64_t own_size = own_bytes.size();
  const std::string own_hash = hash_text(murmur3_x86_32(own_bytes.data(), own_bytes.size(), 0));
  check.size = own_size;
  check.hash = own_hash;
  if (mode == 1) check.hash = hash_text(murmur3_x86_32(own_bytes.data(), own_bytes.size(), 0) ^ (salt | 1));
  if (mode == 2) check.size = own_size + 1 + (salt >> 8) % 7;
  if (mode == 3) check.max_size = own_size == 0 ? 0 : (salt >> 8) % own_size;
  if (salt & 4) check.size.reset();  // the bound and the hash alone

  const ZipOutcome r = zip.extract(i, target.string(), check);
  if (r) {
    if (!fs::is_regular_file(target)) std::abort();
    const std::string landed = read_file(target);
    if (check.size && landed.size() != *check.size) std::abort();
    if (landed.size() > check.max_size) std::abort();
    if (hash_text(murmur3_x86_32(landed.data(), landed.size(), 0)) != check.hash) std::abort();
  } else if (read_file(target) != old) {
    std::abort();
  }
  // The member's own size and hash must let it through, as the unchecked extraction did.
  if (own && mode == 0 && !r) std::abort();
  for (const auto& e : fs::directory_iterator(checked))
    if (e.path().filename() != "target") std::abort();
  std::error_code ec;
  fs::remove_all(target, ec);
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
  const std::uint32_t salt = murmur3_x86_32(data, size, 0);
  fs::current_path(root / "base");
  // A downloaded small archive is read from memory, a large one from its file: both ways are fuzzed.
  const std::string_view held(reinterpret_cast<const char*>(data), size);
  if (auto zip = (salt & 1) ? ZipArchive::open_memory(held) : ZipArchive::open(archive.string())) {
    for (std::int32_t i = 0; i < zip->item_count() && i < 64; ++i) {
      if (const auto item = zip->item(i)) {
        check_clean_name(item->name);
        // Refusing is as good an end as extracting; what either left is checked below.
        static_cast<void>(zip->extract(i, item->name));
        // A folder member makes folders only; it has no bytes to check.
        if (!(item->attributes & platform::attr_folder))
          check_row(*zip, i, (salt >> (i % 8)) | static_cast<std::uint32_t>(i) << 24);
      }
    }
    zip->close();
  }
  // Nothing may appear beside the two folders; inside them, everything is cleared for the next run.
  for (const auto& e : fs::directory_iterator(root)) {
    const auto name = e.path().filename();
    if (name != "base" && name != "checked" && name != "input.zip") std::abort();
  }
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root / "base", ec))
    fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  for (const auto& e : fs::directory_iterator(root / "base")) fs::remove_all(e.path(), ec);
  return 0;
}
