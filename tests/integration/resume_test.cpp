// Archive transfers that survive a cut: the partial file beside the archive, the range request that
// goes on from it, and the answers that make it start from zero instead; retries on the same host;
// one connection for many archives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>

#include "common/safe_path.h"
#include "net/transfers.h"
#include "server_test.h"

namespace fs = std::filesystem;

namespace {

using Resume = ServerTest;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TestRoute body(std::string bytes, std::string etag = "", std::string last_modified = "") {
  TestRoute r;
  r.body = std::move(bytes);
  r.etag = std::move(etag);
  r.last_modified = std::move(last_modified);
  return r;
}

TestRoute cut_at(TestRoute r, std::size_t at) {
  r.split = at;
  r.then = TestRoute::Then::cut;
  return r;
}

// An archive's transfer as the file updater asks for it: kept bytes gone on from.
struct ArchiveTransfer : DownloadRequest {
  MeterShare share;
  TransferMeter* meter = nullptr;
  std::uint64_t weight = 0;
};

ArchiveTransfer transfer_of(const std::string& path) {
  ArchiveTransfer t;
  t.path = path;
  t.local_path = FilePath(path).text();
  t.resume = true;
  return t;
}

// One try, going on from kept bytes when there are fitting ones.
DownloadResult fetch_archive_once(const std::string& base, ArchiveTransfer& t, CURL* h) {
  t.base_url = base;
  t.share.meter = t.meter;
  t.share.weight = t.weight;
  t.DownloadRequest::meter = t.meter ? &t.share : nullptr;
  t.retry = false;
  return download(t, h);
}

// The tries after transient failures too.
DownloadResult fetch_archive(const std::string& base, ArchiveTransfer& t, CURL* h,
                             const std::atomic<bool>& stop, std::function<void(const std::string&)> note) {
  t.base_url = base;
  t.retry = true;
  t.stop = &stop;
  t.note = std::move(note);
  return download(t, h);
}

enum class Way { file, memory_by_bound, memory_by_length };

const char* way_name(Way way) {
  switch (way) {
    case Way::file:
      return "into the partial file";
    case Way::memory_by_bound:
      return "held in memory: the bound is small";
    case Way::memory_by_length:
      return "held in memory: the host's length is small";
  }
  return "";
}

// Lets the transfer hold the archive in memory the way asked for.
void hold(ArchiveTransfer& t, std::string& held, Way way) {
  if (way == Way::file) return;
  t.memory = &held;
  t.memory_limit = way == Way::memory_by_bound ? t.max_bytes : 300'000;
}

// A cut body keeps its first half; the next try (the same run or the next start) asks for the rest.
// What the host answers then decides whether the kept bytes are gone on from.
TEST_F(Resume, CutBodyGoesOnFromItsKeptBytesOnlyWhenTheHostAnswersForTheSameArchive) {
  const std::string v1 = random_bytes(200'000, 1), v2 = random_bytes(180'000, 2);
  const std::string etag = "\"5f3e-30d40\"", date = "Tue, 15 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    TestRoute first;       // answers the first request, cut at half
    TestRoute then;        // answers the range request of the next try
    bool partial_kept;     // after the cut
    std::string range;     // the next try asks for ("" for none)
    std::string if_range;  // with this validator
    std::uint64_t kept;    // and goes on from this many bytes
    std::string result;
  } cases[] = {
      {"ETag, range answered", body(v1, etag), body(v1, etag), true, "bytes=100000-", etag, 100'000, v1},
      {"Last-Modified, range answered", body(v1, "", date), body(v1, "", date), true, "bytes=100000-", date,
       100'000, v1},
      {"host ignores Range", body(v1, etag),
       [&] {
         TestRoute r = body(v1, etag);
         r.ignore_range = true;
         return r;
       }(),
       true, "bytes=100000-", etag, 0, v1},
      {"archive changed between the tries", body(v1, etag), body(v2, "\"other\""), true, "bytes=100000-",
       etag, 0, v2},
      {"no validator: nothing to go on from", body(v1), body(v1), false, "", "", 0, v1},
  };
  // Into a partial file, and into memory as a small archive comes (by its bound, or by the length the
  // host gives): a cut leaves the same partial file.
  for (const auto& c : cases)
    for (const Way way : {Way::file, Way::memory_by_bound, Way::memory_by_length}) {
      const bool in_memory = way != Way::file;
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(way_name(way));
      server.reset();
      fs::remove_all("data");
      server.set("/aux/data/a.pak.zip", cut_at(c.first, 100'000));
      server.set_range("/aux/data/a.pak.zip", c.then);
      ArchiveTransfer t = transfer_of("data/a.pak.zip");
      std::string held;
      hold(t, held, way);

      const DownloadResult cut = fetch_archive_once(server.url("/aux/"), t, handle.get());
      EXPECT_FALSE(cut.ok());
      EXPECT_TRUE(cut.transient) << cut.problem.detail;
      EXPECT_FALSE(fs::exists("data/a.pak.zip"));
      EXPECT_EQ(fs::exists("data/a.pak.zip.part"), c.partial_kept);
      if (c.partial_kept) EXPECT_EQ(fs::file_size("data/a.pak.zip.part"), 100'000u);

      server.set("/aux/data/a.pak.zip", c.then);
      const DownloadResult next = fetch_archive_once(server.url("/aux/"), t, handle.get());
      ASSERT_TRUE(next.ok()) << next.problem.detail;
      EXPECT_EQ(next.kept, c.kept);
      EXPECT_EQ(next.received, c.result.size() - c.kept) << "only the rest comes when it goes on";
      const auto seen = server.seen();
      ASSERT_EQ(seen.size(), 2u);
      EXPECT_EQ(seen[0].range, "");
      EXPECT_EQ(seen[1].range, c.range);
      EXPECT_EQ(seen[1].if_range, c.if_range);
      // Bytes kept on disk are gone on from on disk; a fresh start of a small archive stays in memory.
      EXPECT_EQ(next.in_memory, in_memory && !c.partial_kept);
      EXPECT_EQ(next.in_memory ? held : read_bytes("data/a.pak.zip"), c.result);
      EXPECT_EQ(fs::exists("data/a.pak.zip"), !next.in_memory);
      EXPECT_FALSE(fs::exists("data/a.pak.zip.part"));
      EXPECT_FALSE(fs::exists("data/a.pak.zip.part.tag"));
    }
}

TEST_F(Resume, KeptBytesThatCannotBeOfTheArchiveAreDropped) {
  const std::string v1 = random_bytes(50'000, 3);
  struct Case {
    const char* name;
    std::string partial, note;
    bool asks_range;
  } cases[] = {
      {"note without a validator", std::string(1000, 'x'), "Length: 50000\n", false},
      {"as long as the archive already", std::string(50'000, 'x'), "ETag: \"e\"\nLength: 50000\n", false},
      {"longer than the bound", std::string(1000, 'x'), "ETag: \"e\"\nLength: 90000000\n", false},
      {"no note", std::string(1000, 'x'), "", false},
      {"empty partial file", "", "ETag: \"e\"\nLength: 50000\n", false},
      {"good note", v1.substr(0, 1000), "ETag: \"e\"\nLength: 50000\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.set("/aux/a.zip", body(v1, "\"e\""));
    write_bytes("a.zip.part", c.partial);
    if (!c.note.empty()) write_bytes("a.zip.part.tag", c.note);
    ArchiveTransfer t = transfer_of("a.zip");
    t.max_bytes = 60'000;
    const DownloadResult f = fetch_archive_once(server.url("/aux/"), t, handle.get());
    ASSERT_TRUE(f.ok()) << f.problem.detail;
    EXPECT_EQ(read_bytes("a.zip"), v1);
    EXPECT_EQ(server.seen().at(0).range, c.asks_range ? "bytes=1000-" : "");
    EXPECT_FALSE(fs::exists("a.zip.part.tag"));
  }
}

TEST_F(Resume, RangeAnswerThatDoesNotFitStartsOverFromZero) {
  const std::string v1 = random_bytes(40'000, 4);
  write_bytes("a.zip.part", v1.substr(0, 1000));
  write_bytes("a.zip.part.tag", "ETag: \"e\"\nLength: 40000\n");
  // Same validator, but the host has another length now: the Content-Range's total does not fit.
  server.set("/aux/a.zip", body(v1 + "tail", "\"e\""));
  ArchiveTransfer t = transfer_of("a.zip");
  const DownloadResult f =
      fetch_archive(server.url("/aux/"), t, handle.get(), std::atomic<bool>{false}, nullptr);
  ASSERT_TRUE(f.ok()) << f.problem.detail;
  EXPECT_EQ(f.tries, 2);
  EXPECT_EQ(read_bytes("a.zip"), v1 + "tail");
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].range, "bytes=1000-");
  EXPECT_EQ(seen[1].range, "") << "the second try starts from zero";
}

TEST_F(Resume, TransientFailuresAreTriedAgainAFewTimesWithGrowingPauses) {
  const std::string v1 = random_bytes(10'000, 5);
  TestRoute busy;
  busy.status = 503;
  busy.body = "busy";
  busy.content_type = "text/plain";
  TestRoute not_found = busy;
  not_found.status = 404;
  seams::transfer_settings().retries = 2;
  seams::transfer_settings().first_retry_pause_ms = 40;
  struct Case {
    const char* name;
    TestRoute route;
    int failures_first;  // answers of route before the good body (-1: always)
    bool ok;
    int requests;
    std::string error;
  } cases[] = {
      {"503 then success", busy, 1, true, 2, ""},
      {"429 twice then success",
       [&] {
         TestRoute r = busy;
         r.status = 429;
         return r;
       }(),
       2, true, 3, ""},
      {"always 503: three tries", busy, -1, false, 3, "HTTP response code said error (http 503)"},
      {"404 is not tried again", not_found, -1, false, 1, "HTTP response code said error (http 404)"},
      {"cut body then success", cut_at(body(v1, "\"e\""), 5000), 1, true, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    fs::remove("a.zip");
    int answered = 0;
    TestRoute failing = c.route;
    const std::string path = "/aux/a.zip";
    failing.before_answer = [&, c] {
      if (c.failures_first >= 0 && ++answered >= c.failures_first) server.set(path, body(v1, "\"e\""));
    };
    server.set(path, failing);
    server.set_range(path, body(v1, "\"e\""));
    ArchiveTransfer t = transfer_of("a.zip");
    std::vector<std::string> notes;
    const auto start = std::chrono::steady_clock::now();
    const DownloadResult f = fetch_archive(server.url("/aux/"), t, handle.get(), std::atomic<bool>{false},
                                           [&](const std::string& n) { notes.push_back(n); });
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(f.ok(), c.ok) << f.problem.detail;
    EXPECT_EQ(f.problem.detail, c.error);
    EXPECT_EQ(server.requests(path), c.requests);
    EXPECT_EQ(f.tries, c.requests);
    EXPECT_EQ(notes.size(), static_cast<std::size_t>(c.requests - 1));
    // The pauses grow: 40 ms, then 80 ms.
    if (c.requests == 3) EXPECT_GE(took, std::chrono::milliseconds(120));
    if (!notes.empty()) EXPECT_NE(notes[0].find("trying again in 40 ms"), std::string::npos) << notes[0];
    if (c.ok) EXPECT_EQ(read_bytes("a.zip"), v1);
    if (!c.ok) EXPECT_FALSE(fs::exists("a.zip.part"));
  }
}

// An archive whose bound is above the memory's limit comes into memory only when the host's length
// fits; otherwise into its partial file, which is created only then, with the same words when it
// cannot be.
TEST_F(Resume, LengthTheHostGivesDecidesWhetherALargeBoundArchiveIsHeldInMemory) {
  const struct {
    const char* name;
    std::size_t size;
    bool folder_in_the_way;  // where the partial file would go
    bool ok, in_memory;
  } cases[] = {
      {"small enough", 200'000, false, true, true},
      {"too large", 400'000, false, true, false},
      {"small enough, partial file not needed", 200'000, true, true, true},
      {"too large, partial file cannot be made", 400'000, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    fs::remove_all("a.zip");
    fs::remove_all("a.zip.part");
    if (c.folder_in_the_way) fs::create_directories("a.zip.part/inside");
    const std::string v1 = random_bytes(c.size, 9);
    server.set("/aux/a.zip", body(v1, "\"e\""));
    ArchiveTransfer t = transfer_of("a.zip");
    std::string held;
    hold(t, held, Way::memory_by_length);
    const DownloadResult f = fetch_archive_once(server.url("/aux/"), t, handle.get());
    EXPECT_EQ(f.ok(), c.ok) << f.problem.detail;
    EXPECT_EQ(f.in_memory, c.in_memory);
    if (c.ok) EXPECT_EQ(c.in_memory ? held : read_bytes("a.zip"), v1);
    EXPECT_EQ(fs::exists("a.zip"), c.ok && !c.in_memory);
    if (!c.ok) {
      EXPECT_EQ(f.problem.fault, Fault::system);
      EXPECT_EQ(f.problem.detail.rfind("Failed to open output file: a.zip (", 0), 0u) << f.problem.detail;
    }
    EXPECT_EQ(fs::is_directory("a.zip.part/inside"), c.folder_in_the_way);
  }
}

TEST_F(Resume, OneHandleFetchesArchiveAfterArchiveOverOneConnection) {
  std::atomic<std::uint64_t> opened{0};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".zip";
    server.set("/aux/" + name, body(random_bytes(30'000, 10 + i), "\"e\""));
    ArchiveTransfer t = transfer_of(name);
    t.connections_opened = &opened;
    ASSERT_TRUE(fetch_archive_once(server.url("/aux/"), t, handle.get()).ok());
  }
  EXPECT_EQ(opened.load(), 1u) << "the connection is kept between the files";
}

TEST_F(Resume, ArchiveProgressMovesTheMeterByTheRowsShare) {
  const std::string v1 = random_bytes(100'000, 6);
  server.set("/aux/a.zip", cut_at(body(v1, "\"e\""), 50'000));
  server.set_range("/aux/a.zip", body(v1, "\"e\""));
  TransferMeter meter;
  meter.start(1'000'000, nullptr);
  ArchiveTransfer t = transfer_of("a.zip");
  t.meter = &meter;
  t.weight = 400'000;  // the row's size: the archive is smaller than the file it holds
  EXPECT_FALSE(fetch_archive_once(server.url("/aux/"), t, handle.get()).ok());
  EXPECT_EQ(meter.done(), 200'000u) << "half of the archive is half of the row";
  EXPECT_TRUE(fetch_archive_once(server.url("/aux/"), t, handle.get()).ok());
  EXPECT_EQ(meter.done(), 400'000u);
}

}  // namespace
