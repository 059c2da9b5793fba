/*
 * Writes, signs, reads and judges the text that vouches for an update. For a publisher,
 * statement_text lays out the lines and signed_text appends the signature over them. For a reader,
 * read_signed_statement cuts off the last line, verifies the bytes before it and only then parses
 * them. statement_agrees next compares the result with the manifest and the folder's accepted
 * update, and SignedContent::of turns the statement into a lookup by path. Key and time
 * conversions at the end serve both directions. Signing, verifying and key making call ready()
 * first.
 */
#include "update/statement.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <unordered_set>

// PublicKey and SecretKey are arrays of these sizes, and their data() goes to libsodium without a
// length.
static_assert(crypto_sign_PUBLICKEYBYTES == 32 && crypto_sign_SECRETKEYBYTES == 64);

namespace {

constexpr std::string_view signature_prefix = "signature ";
constexpr std::string_view secret_tag = "ravenmoor-update-secret-key 1";

// sodium_init returns 1 when it has already run, which is no failure; only a negative result ends
// the process.
void ready() {
  // Picks libsodium's implementations and opens its random source; safe to repeat, from any thread.
  if (sodium_init() < 0) std::abort();
}

// sodium_bin2hex also writes a closing zero, so 64 bytes need 129 characters; pop_back then leaves
// the 128 digits.
std::string hex_of(const unsigned char* data, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

// Exactly 2 * n lower- or upper-case hexadecimal digits.
bool bytes_of(std::string_view hex, unsigned char* out, std::size_t n) {
  // The length is checked first, so the decoder can neither overrun out nor leave part of it unset
  // on success. The cast matters because isxdigit is undefined for negative char values.
  if (hex.size() != n * 2 || !std::all_of(hex.begin(), hex.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    return false;
  std::size_t got = 0;
  return sodium_hex2bin(out, n, hex.data(), hex.size(), nullptr, &got, nullptr) == 0 && got == n;
}

// Upper-case digits are refused because hashes are compared as text: the same digest in another
// case would count as different.
bool is_sha256_text(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A decimal number without sign, blanks or leading zeros (but "0"), within limit.
template <typename T>
bool number_of(std::string_view s, T limit, T& out) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so v cannot wrap in the
  // loop and the limit test sees the true value. Refusing leading zeros leaves each number one
  // spelling: "58" passes, "058" does not.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > static_cast<std::uint64_t>(limit)) return false;
  out = static_cast<T>(v);
  return true;
}

// The statement's lines, one at a time; each must end in LF.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool next(std::string_view& line) {
    // False has two causes, the end of the text or a last line without LF; done() tells them
    // apart. For "a\nb" the first call gives "a", the second fails with at_ still at 2, and done()
    // is false.
    if (at_ >= text_.size()) return false;
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return false;
    line = text_.substr(at_, end - at_);
    at_ = end + 1;
    return true;
  }
  bool done() const { return at_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// "<key> <rest>": the rest when the line starts with key and a blank.
std::optional<std::string_view> field(std::string_view line, std::string_view key) {
  // For "version 58" and the key "version" the blank is at index 7 and the rest is "58"; "versions
  // 58" fails there. The rest may be empty, which the callers' own checks refuse.
  if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ' ') return std::nullopt;
  return line.substr(key.size() + 1);
}

// "<sha256> <size> <path>" (path_wanted) or "<sha256> <size>".
bool hash_and_size(std::string_view rest, bool path_wanted, SignedFile& out) {
  // Only the first two blanks split the text, so a path keeps the blanks it holds. On failure out
  // may be partly filled; parse_statement then drops it.
  const std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos) return false;
  out.sha256 = std::string(rest.substr(0, blank));
  rest.remove_prefix(blank + 1);
  const std::size_t blank2 = rest.find(' ');
  // A second blank must be there exactly when a path is wanted: a manifest line with anything
  // after its size is refused, as is a file line without a path.
  if (path_wanted == (blank2 == std::string_view::npos)) return false;
  // The limit is the largest signed 64-bit value, so a size also fits a signed type. Without a
  // path blank2 is npos, and substr takes everything left.
  if (!number_of<std::uint64_t>(rest.substr(0, blank2), UINT64_MAX >> 1, out.size)) return false;
  if (path_wanted) out.path = std::string(rest.substr(blank2 + 1));
  return is_sha256_text(out.sha256) && (!path_wanted || !out.path.empty());
}

// Lines are taken in one fixed order, the one statement_text writes; a missing, moved or unknown
// line fails the whole text, and error is set only then. The views point into text, while the
// Statement holds copies and may outlive it.
std::optional<Statement> parse_statement(std::string_view text, std::string& error) {
  Lines lines(text);
  std::string_view line;
  Statement s;
  auto bad = [&](const std::string& why) {
    error = "the signed statement is not readable: " + why;
    return std::nullopt;
  };
  if (!lines.next(line) || line != statement_tag)
    return bad("it does not begin with " + std::string(statement_tag));
  std::optional<std::string_view> v;
  if (!lines.next(line) || !(v = field(line, "version")) ||
      !number_of<std::int32_t>(*v, INT32_MAX, s.version))
    return bad("no version line");
  if (!lines.next(line) || !(v = field(line, "channel")) || !is_channel_name(*v))
    return bad("no channel line");
  s.channel = std::string(*v);
  if (!lines.next(line) || !(v = field(line, "created"))) return bad("no created line");
  const auto created = utc_from_text(*v);
  if (!created) return bad("the created time is not a UTC time");
  s.created = *created;
  if (!lines.next(line) || !(v = field(line, "expires"))) return bad("no expires line");
  // "never" leaves expires empty, which makes statement_agrees skip the expiry test.
  if (*v != "never") {
    s.expires = utc_from_text(*v);
    if (!s.expires) return bad("the expiry is not a UTC time");
  }
  SignedFile manifest;
  if (!lines.next(line) || !(v = field(line, "manifest")) || !hash_and_size(*v, false, manifest))
    return bad("no manifest line");
  s.manifest_sha256 = manifest.sha256;
  s.manifest_size = manifest.size;
  bool first = true;
  while (lines.next(line)) {
    SignedFile f;
    // A launcher line is accepted only directly after the manifest line; a later or second one
    // falls through to "an unknown line".
    if (first && (v = field(line, "launcher"))) {
      if (!hash_and_size(*v, true, f)) return bad("a damaged launcher line");
      s.launcher = std::move(f);
    } else if ((v = field(line, "file"))) {
      if (!hash_and_size(*v, true, f)) return bad("a damaged file line");
      s.files.push_back(std::move(f));
    } else {
      return bad("an unknown line");
    }
    first = false;
  }
  // The loop also ends at a last line without LF. Without this test a text cut off within a file
  // line would pass with that file silently missing.
  if (!lines.done()) return bad("its last line does not end");
  return s;
}

// Statement paths use "/", while the manifest's path text uses "\"; lookups by path must convert
// first.
std::string with_backslashes(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// Counts from 1970-01-01, so 1970-01-02 gives 1. The caller has already checked that the date
// exists.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(static_cast<int>(y)) / month(m) / day(d)).time_since_epoch().count();
}

}  // namespace

std::string statement_file_name(std::int32_t version) {
  return statement_prefix + std::to_string(version) + statement_suffix;
}

// The exact counterpart of parse_statement: a change to the order, a key or a blank here must be
// made there too. Fields are written unchecked, so the caller supplies values the parser accepts.
std::string statement_text(const Statement& s) {
  std::string text(statement_tag);
  text += "\nversion " + std::to_string(s.version) + "\n";
  text += "channel " + s.channel + "\n";
  text += "created " + utc_text(s.created) + "\n";
  text += "expires " + (s.expires ? utc_text(*s.expires) : std::string("never")) + "\n";
  text += "manifest " + s.manifest_sha256 + " " + std::to_string(s.manifest_size) + "\n";
  if (s.launcher)
    text += "launcher " + s.launcher->sha256 + " " + std::to_string(s.launcher->size) + " " +
            s.launcher->path + "\n";
  for (const auto& f : s.files)
    text += "file " + f.sha256 + " " + std::to_string(f.size) + " " + f.path + "\n";
  return text;
}

std::string signed_statement_text(const Statement& statement, const SecretKey& key) {
  return signed_text(statement_text(statement), key);
}

// The text must end in LF, as statement_text's does; otherwise the signature would continue its
// last line and the reader would find no signature line.
std::string signed_text(const std::string& text, const SecretKey& key) {
  ready();
  unsigned char signature[crypto_sign_BYTES];
  // The length output may be null because an Ed25519 signature has a fixed size, 64 bytes.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       key.data());
  return text + std::string(signature_prefix) + hex_of(signature, sizeof signature) + "\n";
}

namespace {

StatementReading reading_of(std::string_view body) {
  std::string error;
  std::optional<Statement> statement = parse_statement(body, error);
  if (!statement) return failure(std::move(error));
  return std::move(*statement);
}

}  // namespace

StatementReading read_signed_statement(std::string_view bytes, const PublicKey& key) {
  ready();
  // The signature line is the last one; what it signs is every byte before it.
  std::size_t start = bytes.size() >= 2 ? bytes.rfind('\n', bytes.size() - 2) : std::string_view::npos;
  // The search starts before the final LF, so it finds the one that ends the line above. In
  // "a\nsignature x\n" that is index 1, and start becomes 2. A start of 0 means there is no line
  // above and so nothing signed.
  start = start == std::string_view::npos ? 0 : start + 1;
  const std::string_view last = bytes.substr(start);
  unsigned char signature[crypto_sign_BYTES];
  // The order protects the subtraction: a line that begins with the prefix and ends in LF is at
  // least one character longer than the prefix.
  if (start == 0 || !last.starts_with(signature_prefix) || !last.ends_with('\n') ||
      !bytes_of(last.substr(signature_prefix.size(), last.size() - signature_prefix.size() - 1), signature,
                sizeof signature)) {
    return failure(std::string("the signed statement has no signature line"));
  }
  const std::string_view body = bytes.substr(0, start);
  // The body includes the LF before the signature line, just as signed_text signed it. Parsing
  // waits until this succeeds, so no parser message comes from unverified bytes.
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(body.data()), body.size(),
                                  key.data()) != 0) {
    return failure(std::string("the signed statement's signature is not the publisher's"));
  }
  return reading_of(body);
}

StatementReading read_statement_unchecked(std::string_view bytes) {
  std::size_t start = bytes.size() >= 2 ? bytes.rfind('\n', bytes.size() - 2) : std::string_view::npos;
  start = start == std::string_view::npos ? 0 : start + 1;
  // The last line is dropped only if it is a signature line, so the outputs of statement_text and
  // signed_statement_text both read the same.
  const std::string_view body =
      bytes.substr(start).starts_with(signature_prefix) ? bytes.substr(0, start) : bytes;
  return reading_of(body);
}

// With no blanks or line ends allowed, a name cannot break the line it is written on.
// "ravenmoor/live" passes; "/live" fails on its first character.
bool is_channel_name(std::string_view name) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return !name.empty() && name.size() <= 64 && plain(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return plain(c) || c == '.' || c == '_' || c == '-' || c == '/'; });
}

namespace {

// Returns the first disagreement found, or empty text when there is none. Patch.txt's hash and
// size are compared before its parsed contents, so later messages concern the very file that was
// signed.
std::string statement_disagreement(const Statement& s, const PatchManifest& manifest,
                                   std::string_view manifest_sha256, std::uint64_t manifest_size,
                                   const StatementExpectation& expected) {
  // Another game's or channel's update, signed by the same key, is no update of this one.
  if (s.channel != expected.channel)
    return "the statement is of the channel " + s.channel + ", this launcher takes " + expected.channel;
  if (s.manifest_sha256 != manifest_sha256 || s.manifest_size != manifest_size)
    return "Patch.txt is not the one the statement signs";
  if (s.version != manifest.launcher_ver)
    return "the statement is of version " + std::to_string(s.version) + ", Patch.txt of version " +
           std::to_string(manifest.launcher_ver);
  // The expiry second itself already counts as expired.
  if (s.expires && expected.now >= *s.expires) return "the statement expired on " + utc_text(*s.expires);
  const AcceptedUpdate& accepted = expected.accepted;
  if (s.version < accepted.version)
    return "the statement is of version " + std::to_string(s.version) + ", older than version " +
           std::to_string(accepted.version) + " this game folder already had";
  // One version is one content: the same number over another Patch.txt is another update.
  if (s.version == accepted.version && !accepted.manifest_sha256.empty() &&
      accepted.manifest_sha256 != s.manifest_sha256)
    return "the statement is of version " + std::to_string(s.version) +
           ", which this game folder already had with another Patch.txt";
  // Both sides mean "no launcher", so they differ when just one of the two names one.
  if (manifest.launcher_hash.empty() != !s.launcher.has_value())
    return s.launcher ? "the statement names a launcher that Patch.txt lacks"
                      : "Patch.txt names a launcher that the statement lacks";
  if (s.launcher && (s.launcher->size != manifest.launcher_size || s.launcher->path != launcher_update_file))
    return "the statement's launcher is not the one Patch.txt names";
  // Points into s.files, which stays unchanged for the whole call. emplace keeps the first of two
  // entries with the same converted path; the second never gets into named, so the last loop
  // refuses a statement that lists a file twice.
  std::unordered_map<std::string, const SignedFile*> by_path;
  for (const auto& f : s.files) by_path.emplace(with_backslashes(f.path), &f);
  std::unordered_set<const SignedFile*> named;
  for (const auto& row : manifest.rows) {
    const auto found = by_path.find(row.path.text());
    if (found == by_path.end()) return row.path.text() + ": Patch.txt names a file that the statement lacks";
    if (found->second->size != row.size)
      return row.path.text() + ": the statement gives the file another size than Patch.txt";
    // Collects the entries that rows matched. The first loop proves every row is signed, the last
    // one that every signed file has a row.
    named.insert(found->second);
  }
  for (const auto& f : s.files)
    if (!named.count(&f)) return f.path + ": the statement names a file that Patch.txt lacks";
  return {};
}

}  // namespace

Check statement_agrees(const Statement& statement, const PatchManifest& manifest,
                       std::string_view manifest_sha256, std::uint64_t manifest_size,
                       const StatementExpectation& expected) {
  std::string why = statement_disagreement(statement, manifest, manifest_sha256, manifest_size, expected);
  if (!why.empty()) return failure(std::move(why));
  return {};
}

// Hashes are stored under backslash paths, the form sha256_of looks up. This does no checking
// itself, so the statement should have passed verification and statement_agrees before.
SignedContent SignedContent::of(const Statement& s) {
  SignedContent c;
  c.active = true;
  for (const auto& f : s.files) c.sha256.emplace(with_backslashes(f.path), f.sha256);
  if (s.launcher) c.launcher_sha256 = s.launcher->sha256;
  return c;
}

std::string SignedContent::sha256_of(const FilePath& path) const {
  const auto found = sha256.find(path.text());
  return found == sha256.end() ? std::string() : found->second;
}

std::string public_key_text(const PublicKey& key) { return hex_of(key.data(), key.size()); }

// Either case of digit is accepted here, unlike in SHA-256 text, because the result is compared as
// bytes.
std::optional<PublicKey> public_key_from_text(std::string_view text) {
  PublicKey key;
  if (!bytes_of(text, key.data(), key.size())) return std::nullopt;
  return key;
}

std::string secret_key_text(const SecretKey& key) {
  return std::string(secret_tag) + "\nsecret " + hex_of(key.data(), key.size()) + "\npublic " +
         public_key_text(public_half(key)) + "\n";
}

// An unreadable public line is refused by the same test as a wrong one: an empty optional is never
// equal to a key.
std::optional<SecretKey> secret_key_from_text(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  std::optional<std::string_view> v;
  SecretKey key;
  if (!lines.next(line) || line != secret_tag) return std::nullopt;
  if (!lines.next(line) || !(v = field(line, "secret")) || !bytes_of(*v, key.data(), key.size()))
    return std::nullopt;
  // The public half written beside it must be the one the secret key holds.
  if (!lines.next(line) || !(v = field(line, "public")) || public_key_from_text(*v) != public_half(key))
    return std::nullopt;
  return key;
}

// libsodium's 64-byte secret key is the 32-byte seed followed by the public key, so this copies
// the second half and computes nothing.
PublicKey public_half(const SecretKey& key) {
  PublicKey out;
  crypto_sign_ed25519_sk_to_pk(out.data(), key.data());
  return out;
}

// The separate public key can be dropped, since public_half gets it back from the secret key.
SecretKey new_secret_key() {
  ready();
  PublicKey pk;
  SecretKey sk;
  crypto_sign_keypair(pk.data(), sk.data());
  return sk;
}

std::string utc_text(std::int64_t seconds) {
  using namespace std::chrono;
  const sys_seconds t{std::chrono::seconds(seconds)};
  // floor rounds towards the past, so times before 1970 work too: -1 gives day -1 and 86399
  // seconds, written 1969-12-31T23:59:59Z.
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd(days);
  const hh_mm_ss hms(t - days);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return text;
}

std::optional<std::int64_t> utc_from_text(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' ||
      t[19] != 'Z')
    return std::nullopt;
  // Takes exactly n digits, so signs and blanks are refused; with at most four digits out cannot
  // overflow.
  auto num = [&](std::size_t at, std::size_t n, unsigned& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      out = out * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return true;
  };
  unsigned y, mo, d, h, mi, s;
  if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)), std::chrono::month(mo),
                                        std::chrono::day(d)};
  // ok() refuses dates that do not exist, such as 30 February. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  // 2026-12-15T16:55:00Z is day 20802 and 60900 seconds, giving 1797353700.
  return days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}
