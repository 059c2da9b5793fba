// How the publishing tool makes keys, signs a tree, refuses to sign other content under a signed version
// and verifies a tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "publish/command_line.h"
#include "publish/publish.h"
#include "publish/signing.h"
#include "support/error_words.h"
#include "support/pack_like.h"
#include "support/temp_folder.h"
#include "update/chunk_index.h"
#include "update/statement.h"

namespace fs = std::filesystem;

namespace {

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
    const auto printed = publish::write_new_key(key_file);
    EXPECT_TRUE(printed) << words_of(printed);
    public_key = public_key_from_text(printed ? *printed : "").value_or(PublicKey{});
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
  const auto again = publish::write_new_key(key_file);
  EXPECT_FALSE(again);
  EXPECT_NE(words_of(again).find("cannot create"), std::string::npos) << words_of(again);
  EXPECT_EQ(read_bytes(key_file), before);
  EXPECT_EQ(publish::read_public_key(key_file.string()).value(), public_key);
  EXPECT_EQ(publish::read_public_key(public_key_text(public_key)).value(), public_key);
}

TEST_F(SigningTest, SignedTreeVerifiesAndEveryChangeIsFound) {
  const auto report = publish::publish(options);
  ASSERT_TRUE(report) << words_of(report);
  ASSERT_TRUE(fs::exists(out / "Patch.3.sig"));
  const publish::VerifyReport good = publish::verify_tree(out, public_key, options.channel);
  EXPECT_TRUE(good.ok()) << ::testing::PrintToString(good.problems);
  EXPECT_EQ(good.files, 3u);  // the launcher and two files

  // Another key, an archive of other content, Patch.txt changed by a byte.
  EXPECT_FALSE(publish::verify_tree(out, public_half(new_secret_key()), options.channel).ok());
  const std::string archive = read_bytes(out / "Zenith.exe.zip");
  fs::copy_file(out / "data" / "a.pak.zip", out / "Zenith.exe.zip", fs::copy_options::overwrite_existing);
  const publish::VerifyReport swapped = publish::verify_tree(out, public_key, options.channel);
  ASSERT_EQ(swapped.problems.size(), 1u);
  EXPECT_NE(swapped.problems[0].find("Zenith.exe.zip"), std::string::npos) << swapped.problems[0];
  write_bytes(out / "Zenith.exe.zip", archive);
  std::string manifest = read_bytes(out / "Patch.txt");
  write_bytes(out / "Patch.txt", manifest + "\n");
  EXPECT_FALSE(publish::verify_tree(out, public_key, options.channel).ok());
  write_bytes(out / "Patch.txt", manifest);
  EXPECT_TRUE(publish::verify_tree(out, public_key, options.channel).ok());
}

// A large file's index is checked against its archive as a launcher would use it.
struct BrokenIndex {
  const char* name;
  std::function<void(ChunkIndex&, std::string& text)> damage;  // of the index read, or of its text
  const char* words;
};

TEST_F(SigningTest, EveryChunkIndexMustFitItsArchive) {
  options.chunked_from = 200000;
  const std::vector<std::uint8_t> bytes = pack_like(1 << 20, 7);
  write_bytes(game / "data" / "big.pak", std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(publish::publish(options));
  const fs::path index_file = out / "data" / "big.pak.zip.chunks";
  const std::string good = read_bytes(index_file);
  const publish::VerifyReport fine =
      publish::verify_tree(out, public_key, options.channel, options.chunked_from);
  EXPECT_TRUE(fine.ok()) << ::testing::PrintToString(fine.problems);

  const std::vector<BrokenIndex> cases = {
      {"missing", [](ChunkIndex&, std::string& text) { text.clear(); }, "there is no index"},
      {"garbage", [](ChunkIndex&, std::string& text) { text = "ravenmoor-chunks 1\n12 x\n"; },
       "the index cannot be read"},
      {"of another size",
       [](ChunkIndex& index, std::string&) {
         index.size -= 1;
         index.chunks.back().length -= 1;
       },
       "the index is of a file of 1048575 bytes, the archive holds 1048576"},
      {"past the member's data",
       [](ChunkIndex& index, std::string&) {
         for (auto& chunk : index.chunks) chunk.packed_offset += 3;  // 2 bytes of final block follow
       },
       "does not fit the archive's member"},
      {"a chunk of other bytes", [](ChunkIndex& index, std::string&) { index.chunks[1].hash[0] ^= 1; },
       "does not inflate to its bytes"},
      {"chunks swapped",
       [](ChunkIndex& index, std::string&) { std::swap(index.chunks[0].hash, index.chunks[1].hash); },
       "the chunk at 0 does not inflate to its bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkIndex index = parse_chunk_index(good).value();
    ASSERT_GE(index.chunks.size(), 2u);
    std::string text = "unchanged";
    c.damage(index, text);
    if (text == "unchanged") text = format_chunk_index(index);
    if (text.empty())
      fs::remove(index_file);
    else
      write_bytes(index_file, text);
    const publish::VerifyReport report =
        publish::verify_tree(out, public_key, options.channel, options.chunked_from);
    ASSERT_EQ(report.problems.size(), 1u) << ::testing::PrintToString(report.problems);
    EXPECT_TRUE(report.problems[0].starts_with("data/big.pak.zip.chunks: ")) << report.problems[0];
    EXPECT_NE(report.problems[0].find(c.words), std::string::npos) << report.problems[0];
  }
  // A small file's index is checked too once it is there.
  write_bytes(index_file, good);
  write_bytes(out / "data" / "a.pak.zip.chunks", good);
  const publish::VerifyReport stray =
      publish::verify_tree(out, public_key, options.channel, options.chunked_from);
  ASSERT_EQ(stray.problems.size(), 1u) << ::testing::PrintToString(stray.problems);
  EXPECT_TRUE(stray.problems[0].starts_with("data/a.pak.zip.chunks: ")) << stray.problems[0];
}

TEST_F(SigningTest, OtherContentUnderASignedVersionIsRefusedAndAHigherVersionReplacesTheStatement) {
  ASSERT_TRUE(publish::publish(options).ok());
  // The same content again: signed anew.
  ASSERT_TRUE(publish::publish(options).ok());
  const std::string statement = read_bytes(out / "Patch.3.sig");
  const std::string manifest = read_bytes(out / "Patch.txt");

  write_bytes(game / "Zenith.exe", "zenith, changed");
  const auto refused = publish::publish(options);
  EXPECT_FALSE(refused);
  EXPECT_NE(words_of(refused).find("version 3 was already signed with other content"), std::string::npos)
      << words_of(refused);
  EXPECT_EQ(read_bytes(out / "Patch.3.sig"), statement);
  EXPECT_EQ(read_bytes(out / "Patch.txt"), manifest);
  EXPECT_TRUE(publish::verify_tree(out, public_key, options.channel).ok());

  options.version = 4;
  options.valid_days = 30;
  const auto raised = publish::publish(options);
  ASSERT_TRUE(raised) << words_of(raised);
  EXPECT_FALSE(fs::exists(out / "Patch.3.sig"));
  EXPECT_TRUE(publish::verify_tree(out, public_key, options.channel).ok());
  const auto reading = read_signed_statement(read_bytes(out / "Patch.4.sig"), public_key);
  ASSERT_TRUE(reading.ok());
  ASSERT_TRUE(reading->expires);
  EXPECT_EQ(*reading->expires - reading->created, 30 * 86400);

  // An unsigned run that changes Patch.txt takes the statement that no longer signs it away.
  options.sign_key.clear();
  write_bytes(game / "Zenith.exe", "zenith, changed again");
  ASSERT_TRUE(publish::publish(options).ok());
  EXPECT_FALSE(fs::exists(out / "Patch.4.sig"));
}

// Statements expire unless refreshed, name their channel, and a tree keeps the channel it was signed
// for; a refresh signs the same update again with a new expiry and nothing else.
TEST_F(SigningTest, StatementsExpireNameTheirChannelAndAreRefreshed) {
  ASSERT_TRUE(publish::publish(options).ok());
  const PublicKey key = public_key;
  auto statement = [&] { return read_signed_statement(read_bytes(out / "Patch.3.sig"), key); };
  auto first = statement();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->channel, "ravenmoor/live");
  ASSERT_TRUE(first->expires);
  EXPECT_EQ(*first->expires - first->created, publish::default_valid_days * 86400);
  EXPECT_FALSE(publish::verify_tree(out, key, "ravenmoor/test").ok());

  // Another channel into the same tree is refused, and the tree is left as it was.
  const std::string manifest = read_bytes(out / "Patch.txt"), signed_text = read_bytes(out / "Patch.3.sig");
  options.channel = "ravenmoor/test";
  options.version = 4;
  const auto other = publish::publish(options);
  EXPECT_FALSE(other);
  EXPECT_NE(words_of(other).find("holds updates signed for the channel ravenmoor/live"), std::string::npos)
      << words_of(other);
  EXPECT_EQ(read_bytes(out / "Patch.txt"), manifest);
  EXPECT_EQ(read_bytes(out / "Patch.3.sig"), signed_text);

  const auto read = publish::read_secret_key(key_file);
  ASSERT_TRUE(read) << words_of(read);
  const SecretKey secret = *read;
  const auto expires = publish::refresh_statement(out, secret, "ravenmoor/live", 2);
  ASSERT_TRUE(expires) << words_of(expires);
  const auto refreshed = statement();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->expires, *expires);
  EXPECT_EQ(*refreshed->expires - refreshed->created, 2 * 86400);
  EXPECT_GE(refreshed->created, first->created);
  Statement same = *refreshed;
  same.created = first->created;
  same.expires = first->expires;
  EXPECT_EQ(same, *first) << "only the times change";
  EXPECT_EQ(read_bytes(out / "Patch.txt"), manifest);
  EXPECT_TRUE(publish::verify_tree(out, key, "ravenmoor/live").ok());

  // Refused: another channel, another key, a Patch.txt the statement no longer signs.
  EXPECT_FALSE(publish::refresh_statement(out, secret, "ravenmoor/test", 2));
  EXPECT_FALSE(publish::refresh_statement(out, new_secret_key(), "ravenmoor/live", 2));
  write_bytes(out / "Patch.txt", manifest + "\n");
  const auto unsigned_manifest = publish::refresh_statement(out, secret, "ravenmoor/live", 2);
  EXPECT_FALSE(unsigned_manifest);
  EXPECT_NE(words_of(unsigned_manifest).find("does not sign the tree's Patch.txt"), std::string::npos)
      << words_of(unsigned_manifest);
}

TEST(SigningCommandLine, KeyVerifyAndSignOptions) {
  using publish::CommandLine;
  using publish::parse_command_line;
  const auto new_key = parse_command_line({"--new-key", "k"});
  ASSERT_TRUE(new_key) << words_of(new_key);
  EXPECT_EQ(new_key->kind, CommandLine::new_key);
  const auto verify = parse_command_line({"--verify", "tree", "--key", "ab"});
  ASSERT_TRUE(verify) << words_of(verify);
  EXPECT_EQ(verify->kind, CommandLine::verify_tree);
  EXPECT_EQ(verify->verify_dir, "tree");
  const auto sign = parse_command_line(
      {"--version", "5", "--launcher", "l", "--sign-key", "k", "--valid-days", "9", "g", "o"});
  ASSERT_TRUE(sign) << words_of(sign);
  EXPECT_EQ(sign->kind, CommandLine::run);
  EXPECT_EQ(sign->options.sign_key, "k");
  EXPECT_EQ(sign->options.valid_days, 9);
  EXPECT_EQ(sign->options.channel, publish::default_channel());
  const auto refresh = parse_command_line(
      {"--refresh", "tree", "--sign-key", "k", "--channel", "game/test", "--valid-days", "3"});
  ASSERT_TRUE(refresh) << words_of(refresh);
  EXPECT_EQ(refresh->kind, CommandLine::refresh_statement);
  EXPECT_EQ(refresh->refresh_dir, "tree");
  EXPECT_EQ(refresh->options.channel, "game/test");
  EXPECT_EQ(refresh->options.valid_days, 3);
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--new-key", "k", "--verify", "t"},
           {"--new-key", "k", "tree"},
           {"--verify", "t"},
           {"--key", "ab"},
           {"--verify", "t", "--key", "ab", "--version", "3"},
           {"--version", "5", "--launcher", "l", "--valid-days", "9", "g", "o"},
           {"--version", "5", "--launcher", "l", "--sign-key", "k", "--valid-days", "0", "g", "o"},
           {"--version", "5", "--launcher", "l", "--channel", "x", "g", "o"},
           {"--version", "5", "--launcher", "l", "--sign-key", "k", "--channel", "/x", "g", "o"},
           {"--version", "5", "--launcher", "l", "--sign-key", "k", "--channel", "a b", "g", "o"},
           {"--refresh", "tree"},
           {"--refresh", "tree", "--sign-key", "k", "--version", "3"},
           {"--refresh", "tree", "--sign-key", "k", "other"},
           {"--new-key", "k", "--channel", "x"}})
    EXPECT_TRUE(refused_with(parse_command_line(args), publish::ErrorKind::usage, ""))
        << ::testing::PrintToString(args);
}

}  // namespace
