// A large file brought by the chunks it lacks, from a host on 127.0.0.1: what a good index saves, and
// every way an index or a host can fail it, each ending with the old file untouched.
#include "apply/chunk_delta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply/update_steps.h"
#include "platform/file_system.h"
#include "server_test.h"
#include "support/chunked_archive.h"
#include "support/log_reader.h"
#include "support/pack_like.h"
#include "support/recording_display.h"
#include "update/chunk_index.h"
#include "update/delta_settings.h"
#include "update/hash.h"
#include "update/hash_cache.h"
#include "update/worker.h"

namespace {

constexpr ChunkSizes small_sizes{1024, 4096, 16384};

// Bytes that mix what deflates well with what does not, as a game pack does.
std::string pack_text(std::size_t n, std::uint64_t seed) {
  const std::vector<std::uint8_t> bytes = pack_like(n, seed);
  return {bytes.begin(), bytes.end()};
}

// The host's side of a file: its archive, written as the publishing tool writes a large file, and its
// index with the archive's offsets.
ChunkedArchive publish_bytes(const std::string& data, const ChunkSizes& sizes = small_sizes,
                             const std::string& name = "pack.bin") {
  return chunked_archive(data, sizes, name, "source.zip");
}

class ChunkDelta : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    old_bytes = pack_text(400 * 1024, 7);
    new_bytes = old_bytes;
    for (std::size_t i = 0; i < 3000; ++i) new_bytes[200 * 1024 + i] = static_cast<char>(i * 31);
    write_bytes("pack.bin", old_bytes);
    published = publish_bytes(new_bytes);
  }

  void serve(const std::string& index_text, TestRoute archive = {}) {
    archive.body = published.archive;
    server.set("/aux/pack.bin.zip", archive);
    if (!index_text.empty()) server.set("/aux/pack.bin.zip.chunks", TestRoute{.body = index_text});
  }

  Result<DeltaOutcome, DeltaFallback> bring(std::string* staged = nullptr) {
    DeltaJob job;
    job.file = "pack.bin";
    job.archive_path = "pack.bin.zip";
    job.host = server.url("/aux/");
    job.check.max_size = new_bytes.size();
    job.check.size = new_bytes.size();
    job.check.hash = hash_text(murmur_of(new_bytes));
    job.check.staged = staged;
    job.handle = handle.get();
    job.sizes = small_sizes;
    return bring_by_chunks(job);
  }
  static std::uint32_t murmur_of(const std::string& bytes) {
    Murmur3Stream m;
    m.update(bytes.data(), bytes.size());
    return m.finish();
  }

  std::string old_bytes, new_bytes;
  ChunkedArchive published;
};

TEST_F(ChunkDelta, OnlyTheChunksTheOldFileLacksAreFetched) {
  serve(format_chunk_index(published.index));
  const auto got = bring();
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(read_bytes("pack.bin"), new_bytes);
  EXPECT_EQ(got->archive_size, published.archive.size());
  EXPECT_LT(got->fetched, published.archive.size() / 4) << "a 3000-byte change fetches a few chunks";
  EXPECT_GT(got->reused, new_bytes.size() * 3 / 4);
  // The archive was asked for by ranges only, adjacent chunks together.
  int ranges = 0;
  for (const SeenRequest& r : server.seen()) {
    if (r.path != "/aux/pack.bin.zip") continue;
    EXPECT_FALSE(r.range.empty()) << "the whole archive was asked for";
    ++ranges;
  }
  EXPECT_GE(ranges, 1);
  EXPECT_LE(ranges, 2);
  // Nothing is left beside the file.
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_TRUE(e.path().filename() == "pack.bin") << e.path();
}

// A new version that is the old one cut short at a chunk's end holds only chunks the old file has:
// the index is all that is fetched, and the archive's size is never learnt.
TEST_F(ChunkDelta, AFileMadeOfOldChunksAloneAsksOnlyForTheIndex) {
  const auto old_chunks = cut_file("pack.bin", small_sizes);
  ASSERT_TRUE(old_chunks.ok()) << old_chunks.error();
  const Chunk& middle = (*old_chunks)[old_chunks->size() / 2];
  new_bytes = old_bytes.substr(0, middle.offset + middle.length);
  published = publish_bytes(new_bytes);
  const std::string index = format_chunk_index(published.index);
  serve(index);
  const auto got = bring();
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(read_bytes("pack.bin"), new_bytes);
  EXPECT_EQ(got->fetched, index.size());
  EXPECT_EQ(got->archive_size, 0u);
  EXPECT_EQ(server.requests("/aux/pack.bin.zip"), 0);
}

TEST_F(ChunkDelta, StagedTheFileWaitsInItsTemporaryFile) {
  serve(format_chunk_index(published.index));
  std::string staged;
  const auto got = bring(&staged);
  ASSERT_TRUE(got.ok()) << got.error().why;
  EXPECT_EQ(read_bytes("pack.bin"), old_bytes);
  EXPECT_EQ(read_bytes(staged), new_bytes);
}

// Whatever the index or the host gets wrong costs bytes only: the old file stays as it was and the
// caller is told why, to fetch the whole archive.
TEST_F(ChunkDelta, AnIndexOrHostThatCannotServeTheChunksLeavesTheOldFile) {
  auto changed = [&](auto edit) {
    ChunkIndex i = published.index;
    edit(i);
    return format_chunk_index(i);
  };
  // The first chunk the old file lacks.
  std::size_t needed = 0;
  while (published.index.chunks[needed].offset + published.index.chunks[needed].length <= 200 * 1024)
    ++needed;
  struct Case {
    const char* name;
    std::string index;
    TestRoute archive;
    const char* why;
  } cases[] = {
      {"no index on the host", "", {}, "the host has no index for it"},
      {"an index that does not parse", "ravenmoor-chunks 1\nnonsense\n", {}, "the index cannot be used"},
      {"an index of another file",
       changed([](ChunkIndex& i) {
         i.size += 1;
         i.chunks.back().length += 1;
       }),
       {},
       "another size"},
      {"a wrong hash for a needed chunk",
       changed([&](ChunkIndex& i) { i.chunks[needed].hash[0] ^= 1; }),
       {},
       "a chunk of the archive"},
      {"a needed chunk's bytes placed elsewhere",
       changed([&](ChunkIndex& i) { i.chunks[needed].packed_offset -= 1; }),
       {},
       ""},
      {"ranges past the archive's end",
       changed([&](ChunkIndex& i) {
         for (std::size_t k = needed; k < i.chunks.size(); ++k) i.chunks[k].packed_offset += 1u << 30;
       }),
       {},
       "a range of the archive"},
      {"a host that ignores ranges", format_chunk_index(published.index), TestRoute{.ignore_range = true},
       "ignored the range request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    write_bytes("pack.bin", old_bytes);
    serve(c.index, c.archive);
    const auto got = bring();
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().why.find(c.why), std::string::npos) << got.error().why;
    EXPECT_FALSE(got.error().system);
    EXPECT_EQ(read_bytes("pack.bin"), old_bytes);
    for (const auto& e : std::filesystem::directory_iterator("."))
      EXPECT_TRUE(e.path().filename() == "pack.bin") << e.path();
  }
}

TEST_F(ChunkDelta, WorthTryingOnlyForALargeRowWithAnOldCopy) {
  EXPECT_TRUE(delta_worth_trying("pack.bin", 100, 100));
  EXPECT_FALSE(delta_worth_trying("pack.bin", 99, 100));
  EXPECT_FALSE(delta_worth_trying("missing.bin", 100, 100));
  write_bytes("empty.bin", "");
  EXPECT_FALSE(delta_worth_trying("empty.bin", 100, 100));
}

class NoVersion final : public InstalledVersion {
 public:
  std::int16_t installed_version() const override { return 0; }
  void store_installed_version(std::int16_t) override {}
};

// A whole run: the file at or above the build's size for chunks comes by its chunks, and a lying
// index costs the whole archive, never the file.
TEST_F(ChunkDelta, ARunBringsALargeFileByItsChunksOrElseWhole) {
  const std::string big_old = pack_text(static_cast<std::size_t>(delta_min_bytes()) + (1u << 20), 11);
  std::string big_new = big_old;
  for (std::size_t i = 0; i < 5000; ++i) big_new[big_new.size() / 2 + i] ^= 0x5A;
  const ChunkedArchive big = publish_bytes(big_new, ChunkSizes{}, "big.pak");
  Murmur3Stream m;
  m.update(big_new.data(), big_new.size());
  const std::string manifest =
      "launcher.ver*3\ndata/big.pak*" + hash_text(m.finish()) + "*" + std::to_string(big_new.size()) + "\n";
  ChunkIndex lying = big.index;
  for (ChunkEntry& e : lying.chunks) e.hash[0] ^= 1;
  struct Case {
    const char* name;
    std::string index;
    const char* logged;
    bool whole;
  } cases[] = {
      {"a good index", format_chunk_index(big.index), ": delta: ", false},
      {"an index whose every hash lies", format_chunk_index(lying), ": delta not used (", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    clear_log();
    std::filesystem::create_directories("data");
    write_bytes("data/big.pak", big_old);
    server.set("/aux/Patch.txt", TestRoute{.content_type = "text/plain", .body = manifest});
    server.set("/aux/data/big.pak.zip", TestRoute{.body = big.archive});
    server.set("/aux/data/big.pak.zip.chunks", TestRoute{.body = c.index});
    const std::vector<UpdateHost> hosts{server.url("/aux/")};
    RecordingDisplay display;
    NoVersion version;
    GameFolderSteps steps{FilePath(std::filesystem::current_path().string())};
    UpdateWorker worker(display, version, steps, {.run = {.hosts = &hosts}});
    std::thread run(UpdateWorker::update_thread_main, &worker);
    run.join();
    worker.wait_for_race_probes();
    EXPECT_EQ(worker.result().outcome, Outcome::ready) << problem_text(worker.result().problem);
    EXPECT_TRUE(read_bytes("data/big.pak") == big_new);
    const auto log = log_entries();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& e) {
      return e.find(c.logged) != std::string::npos;
    })) << ::testing::PrintToString(log);
    bool asked_whole = false;
    for (const SeenRequest& r : server.seen())
      if (r.path == "/aux/data/big.pak.zip" && r.range.empty()) asked_whole = true;
    EXPECT_EQ(asked_whole, c.whole);
    // The next check of the folder takes the file's hash from the record, whichever way it came.
    ASSERT_EQ(worker.rows.size(), 1u);
    const PatchEntry& row = worker.rows[0];
    const auto facts = platform::file_facts(row.path.text());
    ASSERT_TRUE(facts);
    EXPECT_EQ(HashCache::load(hash_cache_file_name).lookup(row.path.text(), *facts), row.expected_hash);
  }
}

}  // namespace
