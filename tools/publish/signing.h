#pragma once
// Keys and signed statements of the publishing tool: a new key pair, the secret key read back, the
// statement of a published version, and the check of a published tree against a public key.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "publish/errors.h"
#include "update/delta_settings.h"
#include "update/statement.h"

namespace publish {

namespace fs = std::filesystem;

// Writes a new key pair into file (created anew, readable and writable by its owner only; an existing
// file is never replaced). The public key as the build setting takes it.
Result<std::string, Error> write_new_key(const fs::path& file);
Result<SecretKey, Error> read_secret_key(const fs::path& file);
// A public key given as its 64 hexadecimal digits, or as a file holding them (or a secret key file).
Result<PublicKey, Error> read_public_key(const std::string& text_or_file);

// What a verify run found: every problem in words, none when the tree is as its statement says.
struct VerifyReport {
  std::int32_t version = 0;
  std::size_t files = 0;  // files whose archives were checked, the launcher included
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
};
// Checks a published tree as a launcher of that key would: the statement of Patch.txt's version, its
// signature and expiry, that it signs Patch.txt's bytes and names exactly its rows, and that every
// archive holds its file with the size, hash and SHA-256 named. Every chunk index beside a file's
// archive must fit it (check_chunk_index, every chunk inflated), and a file of at least chunked_from
// must have one.
[[nodiscard]] VerifyReport verify_tree(const fs::path& tree, const PublicKey& key, const std::string& channel,
                                       std::uint64_t chunked_from = delta_min_bytes());

// The channel of the newest statement in tree that key signed; nothing when there is none.
[[nodiscard]] std::optional<std::string> signed_channel_of(const fs::path& tree, const PublicKey& key);

// Signs the statement of tree's Patch.txt again, made now and expiring valid_days later, and
// touches nothing else of the tree. Refused when the statement is not key's, is of another channel
// or no longer signs Patch.txt's bytes. The new expiry.
Result<std::int64_t, Error> refresh_statement(const fs::path& tree, const SecretKey& key,
                                              const std::string& channel, int valid_days);

}  // namespace publish
