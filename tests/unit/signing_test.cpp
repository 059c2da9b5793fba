// Signed statements: their text, what their check refuses, and how the publishing tool makes keys,
// signs a tree, refuses to sign other content under a signed version and verifies a tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "publish/command_line.h"
#include "publish/publish.h"
#include "publish/signing.h"
#include "support/temp_folder.h"
#include "update/manifest.h"
#include "update/sha256.h"
#include "update/statement.h"

namespace fs = std::filesystem;

namespace {

const SecretKey& key() {
  static const SecretKey k = new_secret_key();
  return k;
}

TEST(Sha256, KnownValuesWholeAndInPieces) {
  EXPECT_EQ(sha256_text(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_text("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Stream s;
  s.update("a", 1);
  s.update("bc", 2);
  EXPECT_EQ(s.finish(), sha256_text("abc"));
}

TEST(UtcText, RoundTripsAndRefusesOtherForms) {
  for (std::int64_t t : {0LL, 951782400LL, 1797353700LL, 4102444799LL})
    EXPECT_EQ(utc_from_text(utc_text(t)), t);
  EXPECT_EQ(utc_text(1797353700), "2026-12-15T16:55:00Z");
  for (const char* bad : {"2026-12-15 16:55:00Z", "2026-02-30T00:00:00Z", "2026-12-15T24:00:00Z",
                          "2026-12-15T16:55:00", "+026-12-15T16:55:00Z"})
    EXPECT_FALSE(utc_from_text(bad)) << bad;
}

// Patch.txt of two rows and a launcher, and its statement.
struct Signed {
  std::string manifest_text =
      "launcher.ver*58\nravenmoor.launcher_2.exe*0A1B2C3D*12\nZenith.exe*5E6F7A8B*5\n"
      "gfx/sample pack.pak*7F3A9C21*3\n";
  PatchManifest manifest;
  Statement statement;
  Signed() {
    TempFolder folder;
    write_bytes(folder.path() / "Patch.txt", manifest_text);
    EXPECT_TRUE(manifest.parse_manifest((folder.path() / "Patch.txt").string()));
    statement.version = 58;
    statement.created = 1797353700;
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
            "ravenmoor-update-statement 1\nversion 58\ncreated 2026-12-15T16:55:00Z\nexpires never\n");
  EXPECT_NE(body.find("\nfile " + sha256_text("abc") + " 3 gfx/sample pack.pak\n"), std::string::npos);
  ASSERT_TRUE(text.starts_with(body));
  EXPECT_EQ(text.size() - body.size(), std::string("signature \n").size() + 128);
  const StatementReading back = read_signed_statement(text, public_half(key()));
  ASSERT_TRUE(back.statement) << back.error;
  EXPECT_EQ(*back.statement, s.statement);
  EXPECT_EQ(statement_disagreement(*back.statement, s.manifest, sha256_text(s.manifest_text),
                                   s.manifest_text.size(), 1797353700, 58),
            "");
}

TEST(Statement, ReadingRefusesWhatTheKeyDidNotSign) {
  const Signed s;
  const std::string good = signed_statement_text(s.statement, key());
  struct Case {
    const char* name;
    std::function<std::string()> bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"another key", [&] { return signed_statement_text(s.statement, new_secret_key()); },
       "not the publisher's"},
      {"a byte of the body changed",
       [&] {
         std::string t = good;
         t[t.find("version 58") + 9] = '9';
         return t;
       },
       "not the publisher's"},
      {"a line added after the signature", [&] { return good + "file x 1 y\n"; }, "no signature line"},
      {"no signature", [&] { return statement_text(s.statement); }, "no signature line"},
      {"signature cut short", [&] { return good.substr(0, good.size() - 3) + "\n"; }, "no signature line"},
      {"no line end at the end", [&] { return good.substr(0, good.size() - 1); }, "no signature line"},
      {"empty", [] { return std::string(); }, "no signature line"},
  };
  for (const auto& c : cases) {
    const StatementReading r = read_signed_statement(c.bytes(), public_half(key()));
    EXPECT_FALSE(r.statement) << c.name;
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": " << r.error;
  }
}

TEST(Statement, DisagreementsWithPatchTxt) {
  struct Case {
    const char* name;
    std::function<void(Statement&, std::string& manifest_sha256, std::int64_t& now, std::int32_t& accepted)>
        change;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"Patch.txt changed",
       [](Statement&, std::string& sha, auto&, auto&) { sha[0] = sha[0] == 'a' ? 'b' : 'a'; },
       "Patch.txt is not the one the statement signs"},
      {"another version", [](Statement& s, auto&, auto&, auto&) { s.version = 57; },
       "the statement is of version 57, Patch.txt of version 58"},
      {"expired", [](Statement& s, auto&, std::int64_t& now, auto&) { s.expires = now; },
       "the statement expired on 2026-12-15T16:55:00Z"},
      {"not yet expired", [](Statement& s, auto&, std::int64_t& now, auto&) { s.expires = now + 1; }, ""},
      {"a rollback", [](Statement&, auto&, auto&, std::int32_t& accepted) { accepted = 59; },
       "older than version 59 this game folder already had"},
      {"the same version again", [](Statement&, auto&, auto&, std::int32_t& accepted) { accepted = 58; }, ""},
      {"no launcher", [](Statement& s, auto&, auto&, auto&) { s.launcher.reset(); },
       "Patch.txt names a launcher that the statement lacks"},
      {"launcher of another size", [](Statement& s, auto&, auto&, auto&) { s.launcher->size = 13; },
       "the statement's launcher is not the one Patch.txt names"},
      {"a file more",
       [](Statement& s, auto&, auto&, auto&) {
         s.files.push_back({"data/x.pak", 1, s.files[0].sha256});
       },
       "data/x.pak: the statement names a file that Patch.txt lacks"},
      {"a file less", [](Statement& s, auto&, auto&, auto&) { s.files.pop_back(); },
       "gfx\\sample pack.pak: Patch.txt names a file that the statement lacks"},
      {"another size", [](Statement& s, auto&, auto&, auto&) { s.files[0].size = 6; },
       "Zenith.exe: the statement gives the file another size than Patch.txt"},
      {"another letter case", [](Statement& s, auto&, auto&, auto&) { s.files[0].path = "zenith.exe"; },
       "Zenith.exe: Patch.txt names a file that the statement lacks"},
  };
  for (const auto& c : cases) {
    Signed s;
    std::string sha = sha256_text(s.manifest_text);
    std::int64_t now = 1797353700;
    std::int32_t accepted = 0;
    c.change(s.statement, sha, now, accepted);
    const std::string said =
        statement_disagreement(s.statement, s.manifest, sha, s.manifest_text.size(), now, accepted);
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
  EXPECT_FALSE(public_key_from_text(public_key_text(pk).substr(1)));
  EXPECT_FALSE(public_key_from_text(std::string(64, 'g')));
  EXPECT_EQ(secret_key_from_text(secret_key_text(key())), key());
  std::string mismatched = secret_key_text(key());
  const std::size_t at = mismatched.find("public ") + 7;
  mismatched[at] = mismatched[at] == '0' ? '1' : '0';
  EXPECT_FALSE(secret_key_from_text(mismatched));
}

// ---------------------------------------------------------------------------------------------------
// The publishing tool.

struct SigningTest : InTempFolder {
  fs::path game = folder.path() / "game";
  fs::path out = folder.path() / "out";
  fs::path key_file = folder.path() / "publisher.key";
  publish::PublishOptions options;
  PublicKey public_key{};

  SigningTest() {
    fs::create_directories(game / "data");
    write_bytes(folder.path() / "launcher.exe", "MZ launcher");
    write_bytes(game / "Zenith.exe", "zenith");
    write_bytes(game / "data" / "a.pak", std::string(70000, 'a'));
    std::string error;
    const auto printed = publish::write_new_key(key_file, error);
    EXPECT_TRUE(printed) << error;
    public_key = public_key_from_text(printed.value_or("")).value_or(PublicKey{});
    options.game_folder = game;
    options.output_folder = out;
    options.launcher = folder.path() / "launcher.exe";
    options.version = 3;
    options.jobs = 2;
    options.sign_key = key_file;
  }
};

TEST_F(SigningTest, NewKeyIsTheOwnersOnlyAndNeverReplaced) {
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = read_bytes(key_file);
  std::string error;
  EXPECT_FALSE(publish::write_new_key(key_file, error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_EQ(read_bytes(key_file), before);
  EXPECT_EQ(publish::read_public_key(key_file.string(), error), public_key);
  EXPECT_EQ(publish::read_public_key(public_key_text(public_key), error), public_key);
}

TEST_F(SigningTest, SignedTreeVerifiesAndEveryChangeIsFound) {
  const publish::PublishReport report = publish::publish(options);
  ASSERT_TRUE(report.ok) << report.error;
  ASSERT_TRUE(fs::exists(out / "Patch.3.sig"));
  const publish::VerifyReport good = publish::verify_tree(out, public_key);
  EXPECT_TRUE(good.ok()) << ::testing::PrintToString(good.problems);
  EXPECT_EQ(good.files, 3u);  // the launcher and two files

  // Another key, an archive of other content, Patch.txt changed by a byte.
  EXPECT_FALSE(publish::verify_tree(out, public_half(new_secret_key())).ok());
  const std::string archive = read_bytes(out / "Zenith.exe.zip");
  fs::copy_file(out / "data" / "a.pak.zip", out / "Zenith.exe.zip", fs::copy_options::overwrite_existing);
  const publish::VerifyReport swapped = publish::verify_tree(out, public_key);
  ASSERT_EQ(swapped.problems.size(), 1u);
  EXPECT_NE(swapped.problems[0].find("Zenith.exe.zip"), std::string::npos) << swapped.problems[0];
  write_bytes(out / "Zenith.exe.zip", archive);
  std::string manifest = read_bytes(out / "Patch.txt");
  write_bytes(out / "Patch.txt", manifest + "\n");
  EXPECT_FALSE(publish::verify_tree(out, public_key).ok());
  write_bytes(out / "Patch.txt", manifest);
  EXPECT_TRUE(publish::verify_tree(out, public_key).ok());
}

TEST_F(SigningTest, OtherContentUnderASignedVersionIsRefusedAndAHigherVersionReplacesTheStatement) {
  ASSERT_TRUE(publish::publish(options).ok);
  // The same content again: signed anew.
  ASSERT_TRUE(publish::publish(options).ok);
  const std::string statement = read_bytes(out / "Patch.3.sig");
  const std::string manifest = read_bytes(out / "Patch.txt");

  write_bytes(game / "Zenith.exe", "zenith, changed");
  const publish::PublishReport refused = publish::publish(options);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("version 3 was already signed with other content"), std::string::npos)
      << refused.error;
  EXPECT_EQ(read_bytes(out / "Patch.3.sig"), statement);
  EXPECT_EQ(read_bytes(out / "Patch.txt"), manifest);
  EXPECT_TRUE(publish::verify_tree(out, public_key).ok());

  options.version = 4;
  options.valid_days = 30;
  const publish::PublishReport raised = publish::publish(options);
  ASSERT_TRUE(raised.ok) << raised.error;
  EXPECT_FALSE(fs::exists(out / "Patch.3.sig"));
  EXPECT_TRUE(publish::verify_tree(out, public_key).ok());
  const auto reading = read_signed_statement(read_bytes(out / "Patch.4.sig"), public_key);
  ASSERT_TRUE(reading.statement);
  ASSERT_TRUE(reading.statement->expires);
  EXPECT_EQ(*reading.statement->expires - reading.statement->created, 30 * 86400);

  // An unsigned run that changes Patch.txt takes the statement that no longer signs it away.
  options.sign_key.clear();
  options.valid_days = 0;
  write_bytes(game / "Zenith.exe", "zenith, changed again");
  ASSERT_TRUE(publish::publish(options).ok);
  EXPECT_FALSE(fs::exists(out / "Patch.4.sig"));
}

TEST(SigningCommandLine, KeyVerifyAndSignOptions) {
  using publish::CommandLine;
  using publish::parse_command_line;
  EXPECT_EQ(parse_command_line({"--new-key", "k"}).kind, CommandLine::new_key);
  const CommandLine verify = parse_command_line({"--verify", "tree", "--key", "ab"});
  EXPECT_EQ(verify.kind, CommandLine::verify_tree);
  EXPECT_EQ(verify.verify_dir, "tree");
  const CommandLine sign = parse_command_line(
      {"--version", "5", "--launcher", "l", "--sign-key", "k", "--valid-days", "9", "g", "o"});
  ASSERT_EQ(sign.kind, CommandLine::run) << sign.error;
  EXPECT_EQ(sign.options.sign_key, "k");
  EXPECT_EQ(sign.options.valid_days, 9);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--new-key", "k", "--verify", "t"},
           {"--new-key", "k", "tree"},
           {"--verify", "t"},
           {"--key", "ab"},
           {"--verify", "t", "--key", "ab", "--version", "3"},
           {"--version", "5", "--launcher", "l", "--valid-days", "9", "g", "o"},
           {"--version", "5", "--launcher", "l", "--sign-key", "k", "--valid-days", "0", "g", "o"}})
    EXPECT_EQ(parse_command_line(args).kind, CommandLine::usage_error) << ::testing::PrintToString(args);
}

}  // namespace
