/*
 * Writes and reads the tool's keys, renews the signed statement of a published tree, and checks a
 * whole tree against a public key. Both the renewal and the check start from Patch.txt: its
 * version gives the statement's file name, and the SHA-256 and size of its raw bytes must match
 * what the statement signs. A check goes on to the archives only after the statement has passed,
 * because the hashes they are held to come from there. Failures come back as words for the
 * operator; verify_tree gathers them in its report instead of stopping at the first bad archive.
 */
#include "publish/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

#include "apply/extraction.h"
#include "apply/zip_archive.h"
#include "publish/archive.h"
#include "publish/output_files.h"
#include "publish/tree_files.h"
#include "update/manifest.h"
#include "update/sha256.h"
#include "update/trust.h"

namespace publish {

namespace {

// Binary mode keeps the bytes as they are stored, which matters because Patch.txt is hashed from
// this string. An empty file gives an empty string, not an error.
Result<std::string, Error> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return failed("cannot read " + file.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// "Patch.txt has no file rows the launcher can read"
Failure<Error> no_file_rows(const std::string& manifest) {
  return failed(manifest + " has no file rows the launcher can read");
}

// Wall clock seconds, not a steady clock's, because the value is stored in statements and compared
// again in later runs.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<std::string, Error> write_new_key(const fs::path& file) {
  const SecretKey key = new_secret_key();
  const std::string text = secret_key_text(key);
  // O_EXCL: a key already there is never overwritten; 0600 from the start, not after a chmod.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failed("cannot create " + file.string() + ": " + system_error_text(errno));
  ::fchmod(fd, 0600);  // whatever the umask says
  // A short write counts as a failure, since part of a key is of no use.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const bool synced = ::fsync(fd) == 0;
  // close comes first in the condition so that it runs whatever the write and fsync gave. The file
  // is then unlinked, or O_EXCL would refuse the next try at the same path.
  if (::close(fd) != 0 || !written || !synced) {
    ::unlink(file.c_str());
    return failed(cannot_write_text(file));
  }
  return public_key_text(public_half(key));
}

Result<SecretKey, Error> read_secret_key(const fs::path& file) {
  const Result<std::string, Error> text = read_whole(file);
  if (!text) return failure(text.error());
  const auto key = secret_key_from_text(*text);
  if (!key) return failed(file.string() + " is not a key file of ravenmoor-publish --new-key");
  return *key;
}

// The argument is tried as a key before it is taken as a path, so a file whose name is itself a
// valid key text is not opened.
Result<PublicKey, Error> read_public_key(const std::string& given) {
  if (auto key = public_key_from_text(given)) return *key;
  std::error_code ec;
  if (!fs::is_regular_file(given, ec))
    return failed("--key takes the public key (64 hexadecimal digits) or a file holding it");
  Result<std::string, Error> text = read_whole(given);
  if (!text) return failure(text.error());
  // The secret form is tried on the untouched text, before the trimming below; only its public
  // half leaves this function.
  if (auto secret = secret_key_from_text(*text)) return public_half(*secret);
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' '))
    text->pop_back();
  if (auto key = public_key_from_text(*text)) return *key;
  return failed(given + " holds no public key");
}

std::string default_channel() { return build_update_trust().channel; }

// Statements that cannot be read or do not pass under key are skipped, not reported. With passing
// versions 3, 7 and 5 the channel of 7 is returned. A folder that cannot be listed gives nothing,
// as an empty one does.
std::optional<std::string> signed_channel_of(const fs::path& tree, const PublicKey& key) {
  std::optional<std::string> channel;
  // Below zero, so that a statement of version 0 can still be chosen.
  std::int32_t newest = -1;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tree, ec)) {
    const std::string name = entry.path().filename().string();
    if (!is_statement_name(name) || !entry.is_regular_file(ec)) continue;
    const Result<std::string, Error> bytes = read_whole(entry.path());
    if (!bytes) continue;
    const StatementReading reading = read_signed_statement(*bytes, key);
    if (reading.ok() && reading->version > newest) {
      newest = reading->version;
      channel = reading->channel;
    }
  }
  return channel;
}

// Each check returns before the pending file is created, so a refused refresh has written nothing
// to the tree.
Result<std::int64_t, Error> refresh_statement(const fs::path& tree, const SecretKey& key,
                                              const std::string& channel, int valid_days) {
  const fs::path manifest_path = tree / manifest_file_name;
  const Result<std::string, Error> manifest_bytes = read_whole(manifest_path);
  if (!manifest_bytes) return failure(manifest_bytes.error());
  PatchManifest manifest;
  if (!manifest.parse_manifest(manifest_path.string())) return no_file_rows(manifest_path.string());
  const std::string name = statement_file_name(manifest.launcher_ver);
  const Result<std::string, Error> bytes = read_whole(tree / name);
  if (!bytes) return failed(name + " is missing: publish the tree with --sign-key first");
  const StatementReading reading = read_signed_statement(*bytes, public_half(key));
  if (!reading.ok()) return failed(name + ": " + reading.error());
  // Everything but the two times is carried over from the old statement, so the hashes signed at
  // publishing stay as they were.
  Statement s = *reading;
  if (s.channel != channel) return failed(name + " is of the channel " + s.channel + ", not " + channel);
  if (s.manifest_sha256 != sha256_text(*manifest_bytes) || s.manifest_size != manifest_bytes->size())
    return failed(name + " does not sign the tree's Patch.txt: publish the tree again");
  // Never earlier than the old statement's time, even when this machine's clock is behind it.
  s.created = std::max(now_seconds(), s.created);
  // Thirty days add 30 * 86400 = 2592000 seconds. The 64-bit factor keeps the product from
  // overflowing a 32-bit int, which would happen above 24855 days.
  s.expires = s.created + std::int64_t{valid_days} * 86400;
  const auto pending = PendingFile::create(tree / name);
  if (!pending) return failure(pending.error());
  PendingFile& file = **pending;
  if (auto written = file.write(signed_statement_text(s, key)); !written) return failure(written.error());
  if (auto committed = file.commit(); !committed) return failure(committed.error());
  return *s.expires;
}

namespace {

// Handed out only once the two have been found to agree, so verify_tree can look up a row's
// SHA-256 in the statement.
struct SignedTree {
  PatchManifest manifest;
  Statement statement;
};

// Patch.txt of tree and the statement of its version, when the statement is key's, of channel, not
// expired, and signs Patch.txt's bytes and names exactly its rows; otherwise the problem, in words.
// The version is noted as soon as Patch.txt is read.
Result<SignedTree, std::string> read_signed_tree(const fs::path& tree, const PublicKey& key,
                                                 const std::string& channel, std::int32_t& version) {
  const fs::path manifest_path = tree / manifest_file_name;
  const Result<std::string, Error> manifest_bytes = read_whole(manifest_path);
  if (!manifest_bytes) return failure(manifest_bytes.error().words);
  PatchManifest manifest;
  if (!manifest.parse_manifest(manifest_path.string()))
    return failure(no_file_rows(manifest_file_name).error.words);
  // Set before the signature is looked at, so a report on an unsigned or expired tree still says
  // which version it was.
  version = manifest.launcher_ver;
  const std::string name = statement_file_name(manifest.launcher_ver);
  const Result<std::string, Error> bytes = read_whole(tree / name);
  if (!bytes) return failure(name + " is missing: the tree is not signed");
  StatementReading reading = read_signed_statement(*bytes, key);
  if (!reading.ok()) return failure(name + ": " + reading.error());
  const Check agrees = statement_agrees(*reading, manifest, sha256_text(*manifest_bytes),
                                        manifest_bytes->size(), {channel, now_seconds(), {}});
  if (!agrees) return failure(name + ": " + agrees.error());
  return SignedTree{std::move(manifest), std::move(*reading)};
}

}  // namespace

VerifyReport verify_tree(const fs::path& tree, const PublicKey& key, const std::string& channel,
                         std::uint64_t chunked_from) {
  VerifyReport report;
  auto problem = [&](std::string text) { report.problems.push_back(std::move(text)); };
  const Result<SignedTree, std::string> signed_tree = read_signed_tree(tree, key, channel, report.version);
  // Without an agreed statement there are no hashes to hold archives to, so the report ends here
  // with one problem and no files counted.
  if (!signed_tree) {
    problem(signed_tree.error());
    return report;
  }
  const PatchManifest& manifest = signed_tree->manifest;

  // Every archive, unpacked into a scratch folder with the launcher's own checks.
  std::mt19937_64 draws{std::random_device{}()};
  // The random number keeps runs at the same time out of each other's folder.
  const fs::path scratch = fs::temp_directory_path() / ("ravenmoor-verify-" + std::to_string(draws()));
  fs::create_directories(scratch);
  const SignedContent content = SignedContent::of(signed_tree->statement);
  // Each return ends the check of this one archive only; the loop below goes on to the next. For
  // the row data\a.pak it opens data/a.pak.zip, looks for the member a.pak and then turns to
  // data/a.pak.zip.chunks.
  auto check_archive = [&](const std::string& path, std::uint32_t size, const std::string& hash,
                           const std::string& sha256) {
    // Counted before the archive is opened, so missing and broken ones are in the number too.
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
    // All archives unpack to the same path, one after another, so the scratch folder need not hold
    // the whole tree.
    const ZipOutcome r = zip->extract(own, (scratch / "file").string(), check);
    if (!r) return problem(slashed + ".zip: " + zip_error_text(r.error()));
    if (path == launcher_update_file) return;
    // A launcher fetches a large file's changed chunks by this index and inflates each alone.
    const fs::path index = tree / (slashed + ".zip.chunks");
    std::error_code ec;
    // With chunked_from at 1000, a file of 400 bytes passes without an index, but one that is
    // there is still checked; a file of 1000 bytes always goes on. symlink_status makes a dangling
    // link count as present instead of being skipped.
    if (size < chunked_from && !fs::exists(fs::symlink_status(index, ec))) return;
    if (const auto fits = check_chunk_index(archive, index, true); !fits)
      problem(slashed + ".zip.chunks: " + fits.error());
  };
  // An empty hash means that Patch.txt has no launcher of its own to check.
  if (!manifest.launcher_hash.empty())
    check_archive(launcher_update_file, manifest.launcher_size, manifest.launcher_hash,
                  content.launcher_sha256);
  for (const auto& row : manifest.rows)
    check_archive(row.path.text(), row.size, row.expected_hash, content.sha256_of(row.path));
  std::error_code ec;
  // The error code overload does not throw, and a scratch folder that cannot be removed is not
  // counted as a problem of the tree.
  fs::remove_all(scratch, ec);
  return report;
}

}  // namespace publish
