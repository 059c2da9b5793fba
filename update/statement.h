#pragma once
// The signed statement of an update: what a publisher vouches for with its Ed25519 key, beside
// Patch.txt as "Patch.<version>.sig". A text of lines, each ending in LF, fields separated by one
// blank, a path always last (it may hold blanks):
//
//   ravenmoor-update-statement 2
//   version 58
//   channel ravenmoor/live                  (the game and channel the update belongs to)
//   created 2026-12-15T16:55:00Z
//   expires 2027-01-14T16:55:00Z            ("expires never" when it does not)
//   manifest <sha256 of Patch.txt's bytes> <size>
//   launcher <sha256> <size> ravenmoor.launcher_2.exe   (absent when Patch.txt has no launcher row)
//   file <sha256> <size> <path>                          (one per file row, "/" separators)
//   signature <Ed25519 signature of every byte above this line, 128 hexadecimal digits>
//
// SHA-256 values are 64 lower-case hexadecimal digits. Keys are written as hexadecimal digits too: a
// public key as 64, a secret key file as its own small text (see secret_key_text).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/file_path.h"
#include "common/result.h"
#include "update/manifest.h"

// The first form named no channel; no launcher that took it is in players' hands.
inline constexpr std::string_view statement_tag = "ravenmoor-update-statement 2";

using PublicKey = std::array<unsigned char, 32>;
using SecretKey = std::array<unsigned char, 64>;

struct SignedFile {
  std::string path;  // as Patch.txt writes it
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const SignedFile&) const = default;
};

struct Statement {
  std::int32_t version = 0;
  std::string channel;                  // see is_channel_name
  std::int64_t created = 0;             // seconds since 1970, UTC
  std::optional<std::int64_t> expires;  // none: never
  std::string manifest_sha256;
  std::uint64_t manifest_size = 0;
  std::optional<SignedFile> launcher;
  std::vector<SignedFile> files;
  bool operator==(const Statement&) const = default;
};

// "Patch.<version>.sig"
std::string statement_file_name(std::int32_t version);

// The statement's lines, without the signature line.
std::string statement_text(const Statement& statement);
// The statement's lines followed by the signature line.
std::string signed_statement_text(const Statement& statement, const SecretKey& key);
// Any lines followed by the signature line over them.
std::string signed_text(const std::string& lines, const SecretKey& key);

// Checks the signature over the bytes before the last line, then reads them. On success the statement;
// otherwise why not, in words for the player and the log.
using StatementReading = Result<Statement, std::string>;
[[nodiscard]] StatementReading read_signed_statement(std::string_view bytes, const PublicKey& key);
// What a statement's lines say, its signature line left unchecked: for the publisher's own tools,
// which compare what hosts serve with the statement and need no key for it. The launcher reads a
// statement only through read_signed_statement.
[[nodiscard]] StatementReading read_statement_unchecked(std::string_view bytes);

// A channel names the game and the line of its updates ("ravenmoor/live", "ravenmoor/test"): one to
// 64 letters, digits and ". _ - /", beginning with a letter or digit.
bool is_channel_name(std::string_view name);

// The signed update a game folder took last: a later statement may not be older, nor of the same
// version with another Patch.txt.
struct AcceptedUpdate {
  std::int32_t version = 0;     // 0: none yet
  std::string manifest_sha256;  // empty: not known
  bool operator==(const AcceptedUpdate&) const = default;
};

// What a launcher of channel with the folder's accepted update expects of a statement.
struct StatementExpectation {
  std::string channel;
  std::int64_t now = 0;  // seconds since 1970
  AcceptedUpdate accepted;
};

// Whether the statement and the Patch.txt it came with agree, and when not, on what: the
// channel, the SHA-256 and size of Patch.txt's bytes, the version, the launcher row, every file row
// (path and size) and no file row missing. Also refuses an expired statement, one of a lower version
// than the accepted one, and one of the accepted version that signs another Patch.txt.
[[nodiscard]] Check statement_agrees(const Statement& statement, const PatchManifest& manifest,
                                     std::string_view manifest_sha256, std::uint64_t manifest_size,
                                     const StatementExpectation& expected);

// What a verified statement vouches for, by the manifest's path text ("\" separators).
struct SignedContent {
  bool active = false;  // a statement was verified: what it does not vouch for is not written
  std::unordered_map<std::string, std::string> sha256;
  std::string launcher_sha256;

  static SignedContent of(const Statement& statement);
  // Empty when the statement does not name the file.
  std::string sha256_of(const FilePath& path) const;
};

// Keys as text.
std::string public_key_text(const PublicKey& key);
std::optional<PublicKey> public_key_from_text(std::string_view text);
// A secret key file: "ravenmoor-update-secret-key 1\nsecret <128 hex>\npublic <64 hex>\n".
std::string secret_key_text(const SecretKey& key);
std::optional<SecretKey> secret_key_from_text(std::string_view text);
PublicKey public_half(const SecretKey& key);
// A new key pair from the system's random source.
SecretKey new_secret_key();

// "2026-12-15T16:55:00Z" and back; nothing for another form.
std::string utc_text(std::int64_t seconds);
std::optional<std::int64_t> utc_from_text(std::string_view text);
