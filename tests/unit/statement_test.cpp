// Signed statements: SHA-256, their text, and what their check refuses.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/temp_folder.h"
#include "update/manifest.h"
#include "update/sha256.h"
#include "update/statement.h"

namespace {

// One key pair serves the whole test program, made at the first call. Every test that signs with
// key() can therefore check with public_half(key()), and a statement signed by a fresh
// new_secret_key() is certain to come from another key.
const SecretKey& key() {
  static const SecretKey k = new_secret_key();
  return k;
}

// The stream must give the same digest however the bytes are split: "a" then "bc" has to equal
// "abc" hashed at once.
TEST(Sha256, KnownValuesWholeAndInPieces) {
  EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.update("a", 1);
  s.update("bc", 2);
  EXPECT_EQ(s.finish(), sha256_text("abc"));
}

TEST(UtcText, RoundTripsAndRefusesOtherForms) {
  // The epoch itself, the leap day 2000-02-29, an ordinary moment, and 2099-12-31T23:59:59Z, which
  // no longer fits in 32 signed bits.
  for (std::int64_t t : {0LL, 951782400LL, 1797353700LL, 4102444799LL})
    EXPECT_EQ(utc_from_text(utc_text(t)), t);
  EXPECT_EQ(utc_text(1797353700), "2026-12-15T16:55:00Z");
  // Each text breaks one rule: a space for the T, a day February lacks, hour 24, no closing Z, and
  // a sign where the year's first digit belongs, which a lenient number parser would read as 26.
  for (const char* bad : {"2026-12-15 16:55:00Z", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T16:55:00", "+026-12-15T16:55:00Z"})
    EXPECT_FALSE(utc_from_text(bad)) << bad;
}

// Patch.txt of two rows and a launcher, and its statement.
struct Signed {
  // The last number of a row is the file's size, and the statement below repeats it: 12 is the
  // length of "launcher 58!", 5 of "zenit", 3 of "abc". Change a size here and the signed entry
  // must change with it.
  std::string manifest_text =
      "launcher.ver*58\nravenmoor.launcher_2.exe*0A1B2C3D*12\nZenith.exe*5E6F7A8B*5\n"
      "gfx/sample pack.pak*7F3A9C21*3\n";
  PatchManifest manifest;
  Statement statement;
  // Builds a pair that agrees in every point, so a test can spoil one thing and know what caused
  // the refusal. The manifest is parsed from a file in a folder local to this constructor, so its
  // rows have to outlive that file. EXPECT is used because gtest's ASSERT macros cannot return
  // from a constructor.
  Signed() {
    TempFolder folder;
    write_bytes(folder.path() / "Patch.txt", manifest_text);
    EXPECT_TRUE(manifest.parse_manifest((folder.path() / "Patch.txt").string()));
    statement.version = 58;
    statement.channel = "ravenmoor/live";
    statement.created = 1797353700;
    // Digest and size are taken from the same bytes that were written to Patch.txt; the expiry is
    // left unset, which the text shows as "expires never".
    statement.manifest_sha256 = sha256_text(manifest_text);
    statement.manifest_size = manifest_text.size();
    statement.launcher = SignedFile{"ravenmoor.launcher_2.exe", 12, sha256_text("launcher 58!")};
    statement.files = {{"Zenith.exe", 5, sha256_text("zenit")},
                       {"gfx/sample pack.pak", 3, sha256_text("abc")}};
  }
};

TEST(Statement, TextAsTheOperatorReadsItAndReadBack) {
  const Signed s;
  const std::string text = signed_statement_text(s.statement, key());
  const std::string body = statement_text(s.statement);
  EXPECT_EQ(body.substr(0, body.find("manifest ")),
            "ravenmoor-update-statement 2\nversion 58\nchannel ravenmoor/live\ncreated 2026-12-15T16:55:00Z\n"
            "expires never\n");
  // The path comes last on its line, after digest and size, so a space inside it does not split it
  // into two fields.
  EXPECT_NE(body.find("\nfile " + sha256_text("abc") + " 3 gfx/sample pack.pak\n"), std::string::npos);
  ASSERT_TRUE(text.starts_with(body));
  // The signature adds exactly one line to the body: the word, a space, 128 characters and the
  // line end, 139 bytes in all.
  EXPECT_EQ(text.size() - body.size(), std::string("signature \n").size() + 128);
  const StatementReading back = read_signed_statement(text, public_half(key()));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s.statement);
  // The expectation holds the channel, the present time and the version already accepted with its
  // digest. Here the present is the moment of creation, and version 58 was accepted before with an
  // unknown digest, which is no obstacle.
  const Check agrees = statement_agrees(*back, s.manifest, sha256_text(s.manifest_text),
                                        s.manifest_text.size(), {"ravenmoor/live", 1797353700, {58, ""}});
  EXPECT_TRUE(agrees) << agrees.error();
}

TEST(Statement, ChannelNames) {
  for (const char* good : {"ravenmoor/live", "a", "Game_2/test-1.5", "x/y/z"})
    EXPECT_TRUE(is_channel_name(good)) << good;
  // A line end matters most here: the statement is read line by line, so a name holding one could
  // bring in a line of its own.
  for (const char* bad : {"", "/live", ".hidden", "a b", "a\nb", "ravenmoor\\live", "ñ"})
    EXPECT_FALSE(is_channel_name(bad)) << bad;
  EXPECT_TRUE(is_channel_name(std::string(64, 'a')));
  EXPECT_FALSE(is_channel_name(std::string(65, 'a')));
}

TEST(Statement, ReadingRefusesWhatTheKeyDidNotSign) {
  const Signed s;
  const std::string good = signed_statement_text(s.statement, key());
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* error;
  };
  // The first cases damage signed bytes, and the last two sign a bad body properly. A signature
  // cut short loses its last two characters but gets its line end back, so its length is what
  // gives it away.
  const std::vector<Case> cases = {
      {"another key", [&] { return signed_statement_text(s.statement, new_secret_key()); },
       "not the publisher's"},
      {"a byte of the body changed",
       [&] {
         std::string t = good;
         // "version " is eight characters, so offset 9 is the second digit and 58 becomes 59. The
         // length stays the same and the signature line stays whole, which leaves the key check to
         // refuse it.
         t[t.find("version 58") + 9] = '9';
         return t;
       },
       "not the publisher's"},
      {"a line added after the signature", [&] { return good + "file x 1 y\n"; }, "no signature line"},
      {"no signature", [&] { return statement_text(s.statement); }, "no signature line"},
      {"signature cut short", [&] { return good.substr(0, good.size() - 3) + "\n"; }, "no signature line"},
      {"no line end at the end", [&] { return good.substr(0, good.size() - 1); }, "no signature line"},
      {"empty", [] { return std::string(); }, "no signature line"},
      // Signed by the key, and still not a statement this launcher reads.
      {"the first form, without a channel",
       [&] {
         std::string body = statement_text(s.statement);
         body.replace(0, body.find('\n'), "ravenmoor-update-statement 1");
         // Takes out the whole channel line, up to the start of the created line. The body is
         // signed again afterwards, so the refusal comes from its first line and not from the
         // signature.
         body.erase(body.find("channel "), body.find("created ") - body.find("channel "));
         return signed_text(body, key());
       },
       "does not begin with ravenmoor-update-statement 2"},
      {"a channel that is no name",
       [&] {
         std::string body = statement_text(s.statement);
         // 14 is the length of "ravenmoor/live". The space makes it no channel name, and the
         // reader reports that as a missing channel line.
         body.replace(body.find("ravenmoor/live"), 14, "ravenmoor live");
         return signed_text(body, key());
       },
       "no channel line"},
  };
  for (const auto& c : cases) {
    const StatementReading r = read_signed_statement(c.bytes(), public_half(key()));
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Statement, DisagreementsWithPatchTxt) {
  struct Case {
    const char* name;
    // A case may alter the statement, the digest given for Patch.txt, or what the launcher
    // expects. An empty "says" means the two must still agree.
    std::function<void(Statement&, std::string& manifest_sha256, StatementExpectation&)> change;
    const char* says;
  };
  // Pairs of cases mark the limits: a statement whose expiry equals the present has expired, one
  // second later it has not. Messages about a missing file use the manifest's spelling with a
  // backslash, those about a file too many use the statement's with a slash.
  const std::vector<Case> cases = {
      {"Patch.txt changed", [](Statement&, std::string& sha, auto&) { sha[0] = sha[0] == 'a' ? 'b' : 'a'; },
       "Patch.txt is not the one the statement signs"},
      {"another version", [](Statement& s, auto&, auto&) { s.version = 57; },
       "the statement is of version 57, Patch.txt of version 58"},
      {"another channel", [](Statement& s, auto&, auto&) { s.channel = "ravenmoor/test"; },
       "the statement is of the channel ravenmoor/test, this launcher takes ravenmoor/live"},
      {"another game", [](Statement&, auto&, StatementExpectation& e) { e.channel = "othergame/live"; },
       "the statement is of the channel ravenmoor/live, this launcher takes othergame/live"},
      {"expired", [](Statement& s, auto&, StatementExpectation& e) { s.expires = e.now; },
       "the statement expired on 2026-12-15T16:55:00Z"},
      {"not yet expired", [](Statement& s, auto&, StatementExpectation& e) { s.expires = e.now + 1; }, ""},
      {"a rollback", [](Statement&, auto&, StatementExpectation& e) { e.accepted.version = 59; },
       "older than version 59 this game folder already had"},
      {"the same version and Patch.txt again",
       [](Statement& s, auto&, StatementExpectation& e) {
         e.accepted = {58, s.manifest_sha256};
       },
       ""},
      {"the same version, its Patch.txt not known",
       [](Statement&, auto&, StatementExpectation& e) {
         e.accepted = {58, ""};
       },
       ""},
      {"the same version with another Patch.txt",
       [](Statement&, auto&, StatementExpectation& e) {
         e.accepted = {58, std::string(64, 'a')};
       },
       "the statement is of version 58, which this game folder already had with another Patch.txt"},
      {"an older version's Patch.txt known",
       [](Statement&, auto&, StatementExpectation& e) {
         // The digests differ here too, but 57 is below 58, so this is an ordinary update; the
         // digest counts only when the versions are equal.
         e.accepted = {57, std::string(64, 'a')};
       },
       ""},
      {"no launcher", [](Statement& s, auto&, auto&) { s.launcher.reset(); },
       "Patch.txt names a launcher that the statement lacks"},
      {"launcher of another size", [](Statement& s, auto&, auto&) { s.launcher->size = 13; },
       "the statement's launcher is not the one Patch.txt names"},
      {"a file more",
       [](Statement& s, auto&, auto&) {
         s.files.push_back({"data/x.pak", 1, s.files[0].sha256});
       },
       "data/x.pak: the statement names a file that Patch.txt lacks"},
      {"a file less", [](Statement& s, auto&, auto&) { s.files.pop_back(); },
       "gfx\\sample pack.pak: Patch.txt names a file that the statement lacks"},
      {"another size", [](Statement& s, auto&, auto&) { s.files[0].size = 6; },
       "Zenith.exe: the statement gives the file another size than Patch.txt"},
      {"another letter case", [](Statement& s, auto&, auto&) { s.files[0].path = "zenith.exe"; },
       "Zenith.exe: Patch.txt names a file that the statement lacks"},
  };
  for (const auto& c : cases) {
    // Made anew for each case, because change() alters the statement in place and would otherwise
    // spoil the cases after it.
    Signed s;
    std::string sha = sha256_text(s.manifest_text);
    // The empty last part stands for a game folder that has accepted nothing yet, so neither the
    // rollback nor the same-version rule applies unless a case fills it in.
    StatementExpectation expected{"ravenmoor/live", 1797353700, {}};
    c.change(s.statement, sha, expected);
    const Check agrees = statement_agrees(s.statement, s.manifest, sha, s.manifest_text.size(), expected);
    const std::string said = agrees ? "" : agrees.error();
    if (std::string(c.says).empty())
      EXPECT_EQ(said, "") << c.name;
    else
      EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
  }
}

TEST(Statement, KeysAsText) {
  const PublicKey pk = public_half(key());
  EXPECT_EQ(public_key_from_text(public_key_text(pk)), pk);
  EXPECT_EQ(public_key_text(pk).size(), 64u);
  // One character short, then the right length with a letter that is no hexadecimal digit: length
  // and alphabet are both checked.
  EXPECT_FALSE(public_key_from_text(public_key_text(pk).substr(1)));
  EXPECT_FALSE(public_key_from_text(std::string(64, 'g')));
  EXPECT_EQ(secret_key_from_text(secret_key_text(key())), key());
  std::string mismatched = secret_key_text(key());
  // "public " is seven characters, so this is the first digit of the public half inside the secret
  // key's text. The swap always changes it and leaves a valid digit, so the refusal must come from
  // the halves not belonging together.
  const std::size_t at = mismatched.find("public ") + 7;
  mismatched[at] = mismatched[at] == '0' ? '1' : '0';
  EXPECT_FALSE(secret_key_from_text(mismatched));
}

}  // namespace
