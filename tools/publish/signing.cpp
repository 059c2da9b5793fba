#include "publish/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "apply/extraction.h"
#include "apply/zip_archive.h"
#include "publish/output_files.h"
#include "update/manifest.h"
#include "update/sha256.h"

namespace publish {

namespace {

std::optional<std::string> read_whole(const fs::path& file, std::string& error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    error = "cannot read " + file.string();
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<std::string> write_new_key(const fs::path& file, std::string& error) {
  const SecretKey key = new_secret_key();
  const std::string text = secret_key_text(key);
  // O_EXCL: a key already there is never overwritten; 0600 from the start, not after a chmod.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot create " + file.string() + ": " + system_error_text(errno);
    return std::nullopt;
  }
  ::fchmod(fd, 0600);  // whatever the umask says
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !written || !synced) {
    error = "cannot write " + file.string();
    ::unlink(file.c_str());
    return std::nullopt;
  }
  return public_key_text(public_half(key));
}

std::optional<SecretKey> read_secret_key(const fs::path& file, std::string& error) {
  const auto text = read_whole(file, error);
  if (!text) return std::nullopt;
  const auto key = secret_key_from_text(*text);
  if (!key) error = file.string() + " is not a key file of ravenmoor-publish --new-key";
  return key;
}

std::optional<PublicKey> read_public_key(const std::string& given, std::string& error) {
  if (auto key = public_key_from_text(given)) return key;
  std::error_code ec;
  if (!fs::is_regular_file(given, ec)) {
    error = "--key takes the public key (64 hexadecimal digits) or a file holding it";
    return std::nullopt;
  }
  auto text = read_whole(given, error);
  if (!text) return std::nullopt;
  if (auto secret = secret_key_from_text(*text)) return public_half(*secret);
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
    text->pop_back();
  if (auto key = public_key_from_text(*text)) return key;
  error = given + " holds no public key";
  return std::nullopt;
}

VerifyReport verify_tree(const fs::path& tree, const PublicKey& key) {
  VerifyReport report;
  auto problem = [&](std::string text) { report.problems.push_back(std::move(text)); };
  const fs::path manifest_path = tree / manifest_file_name;
  std::string error;
  const auto manifest_bytes = read_whole(manifest_path, error);
  if (!manifest_bytes) {
    problem(error);
    return report;
  }
  PatchManifest manifest;
  if (!manifest.parse_manifest(manifest_path.string())) {
    problem("Patch.txt has no file rows the launcher can read");
    return report;
  }
  report.version = manifest.launcher_ver;
  const std::string name = statement_file_name(manifest.launcher_ver);
  const auto bytes = read_whole(tree / name, error);
  if (!bytes) {
    problem(name + " is missing: the tree is not signed");
    return report;
  }
  const StatementReading reading = read_signed_statement(*bytes, key);
  if (!reading.statement) {
    problem(name + ": " + reading.error);
    return report;
  }
  const std::string disagreement = statement_disagreement(
      *reading.statement, manifest, sha256_text(*manifest_bytes), manifest_bytes->size(), now_seconds(), 0);
  if (!disagreement.empty()) {
    problem(name + ": " + disagreement);
    return report;
  }

  // Every archive, unpacked into a scratch folder with the launcher's own checks.
  std::mt19937_64 draws{std::random_device{}()};
  const fs::path scratch = fs::temp_directory_path() / ("ravenmoor-verify-" + std::to_string(draws()));
  fs::create_directories(scratch);
  const SignedContent content = SignedContent::of(*reading.statement);
  auto check_archive = [&](const std::string& path, std::uint32_t size, const std::string& hash,
                           const std::string& sha256) {
    ++report.files;
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const fs::path archive = tree / (slashed + ".zip");
    auto zip = ZipArchive::open(archive.string());
    if (!zip) return problem(slashed + ".zip: missing or not a zip archive");
    const FilePath file(slashed);
    const std::int32_t own = find_member(*zip, FilePath(), file.file_name());
    if (own < 0) return problem(slashed + ".zip: no member named " + file.file_name().text());
    ZipCheck check;
    check.max_size = size;
    check.size = size;
    check.hash = hash;
    check.sha256 = sha256;
    const ZipResult r = zip->extract(own, (scratch / "file").string(), check);
    if (r != ZipResult::ok) problem(slashed + ".zip: " + zip_result_text(r));
  };
  if (!manifest.launcher_hash.empty())
    check_archive(launcher_update_file, manifest.launcher_size, manifest.launcher_hash,
                  content.launcher_sha256);
  for (const auto& row : manifest.rows)
    check_archive(row.path.text(), row.size, row.expected_hash, content.sha256_of(row.path));
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return report;
}

}  // namespace publish
