// Whole update runs of the worker against a real HTTP server, each in a fresh game folder: what the
// run leaves on disk, what it logs, what it shows and how it ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "apply/handover.h"
#include "apply/update_steps.h"
#include "platform/system_info.h"
#include "server_test.h"
#include "support/log_reader.h"
#include "support/named_process.h"
#include "support/recording_display.h"
#include "support/seams.h"
#include "support/zip_writer.h"
#include "update/hash.h"
#include "update/hash_cache.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

using Call = RecordingDisplay::Call;

// Keeps the installed version in memory. A store only appends to stored and leaves version as it
// was, so an empty list means nothing was stored, and a second run in the same test still reads
// the old version.
class FakeSettings final : public InstalledVersion {
 public:
  std::int16_t version = 0;
  std::vector<std::int16_t> stored;
  std::int16_t installed_version() const override { return version; }
  void store_installed_version(std::int16_t v) override { stored.push_back(v); }
};

// Seed 0 is part of the notation: a manifest row built here matches a file only if the worker
// hashes that file the same way.
std::string hash_of(std::string_view data) { return hash_text(murmur3_x86_32(data.data(), data.size(), 0)); }

// "path*HASH*size" for a file with this content.
std::string row(const std::string& path, std::string_view content) {
  // The size comes from the content, so a row agrees with its archive only when a test gives both
  // the same text; row("data/small.pak", "small") ends in "*5".
  return path + "*" + hash_of(content) + "*" + std::to_string(content.size()) + "\n";
}

// The archive goes through a scratch file in the current folder, which is removed before returning
// so that it doesn't turn up among the files a test finds there. A failed write is reported here
// but doesn't stop the test.
std::string zip_of(const std::vector<ZipMember>& members) {
  const std::string scratch = "fixture-being-written.zip";
  EXPECT_TRUE(write_zip(scratch, members));
  std::string bytes = read_bytes(scratch);
  fs::remove(scratch);
  return bytes;
}

// Method and raw keep their defaults; tests that need an uncompressed or a damaged member change
// those fields afterwards.
ZipMember member(std::string name, std::string data) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

TestRoute serve(std::string body, std::string content_type = "application/zip") {
  TestRoute r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Searching backwards from position 0 can only match at the very start, so the rest of a long text
// isn't scanned.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Holds one worker with everything it works on. A test lays out local files and server routes,
// calls run(), then reads the folder, log, display and settings; a second run on the same worker
// needs worker.reset() first.
class WorkerRun : public ServerTest {
 protected:
  // run() joins only the update thread, so the probes of the host race are waited for separately.
  void finish_background_work() override { worker.wait_for_race_probes(); }

  // Serves Patch.txt with this text; the probe gets its first byte.
  void serve_manifest(const std::string& text) { server.set("/aux/Patch.txt", serve(text, "text/plain")); }
  // Serves the archive of a game file: one member named like the file, holding content.
  void serve_archive(const std::string& path, const std::string& content) {
    // The URL keeps the folders but the member has the bare file name: "gfx/one.pak" is served at
    // /aux/gfx/one.pak.zip and holds "one.pak".
    const std::string name = fs::path(path).filename().string();
    server.set("/aux/" + path + ".zip", serve(zip_of({member(name, content)})));
  }

  // Runs an update on a thread of its own, as the window does, and tells the outcome the window sees.
  std::string run() {
    std::thread update(UpdateWorker::update_thread_main, &worker);
    update.join();
    // The join has already ended the thread, so this checks that the worker itself lowered the
    // flag on its way out, whatever the outcome was.
    EXPECT_FALSE(worker.running.load(std::memory_order_acquire));
    // Indexed by the numeric value of the outcome, so the order must follow the enum; a reordered
    // or longer enum needs the same change here.
    static const char* const names[] = {"READY", "OFFLINE", "FAILED", "SELF_UPDATE"};
    return names[static_cast<int>(worker.result().outcome)];
  }

  // The log of the run from the race on (the header before it is the same for every run).
  std::vector<std::string> run_log() {
    auto all = log_entries();
    // Takes the first such entry, so if the log holds more than one run, the slice begins with the
    // earliest race and its back() belongs to the latest run.
    const auto race = std::find_if(all.begin(), all.end(),
                                   [](const std::string& e) { return starts_with(e, "connecting to "); });
    // Without a race entry this reports a failure and the returned log is empty; tests that index
    // into the log check its size with ASSERT first.
    EXPECT_NE(race, all.end());
    return {race, all.end()};
  }
  // Compares whole entries, not prefixes, so the expected text must be complete, including the
  // host in parentheses where there is one.
  bool logged(const std::string& entry) {
    const auto log = run_log();
    return std::find(log.begin(), log.end(), entry) != log.end();
  }

  // The slash at the end matters: the manifest's address is this text with "Patch.txt" put
  // straight behind it. The member order matters too, since the worker's initializer uses
  // everything declared above it and gets a pointer to this vector, which therefore has to outlive
  // the worker.
  std::vector<UpdateHost> hosts{server.url("/aux/")};
  RecordingDisplay display;
  FakeSettings settings;
  GameFolderSteps steps{FilePath(folder.path().string())};
  UpdateWorker worker{display, settings, steps, {.run = {.hosts = &hosts}}};
};

// The installed version is 0 and the manifest says 3, so both files are hashed rather than taken
// as current. This is the reference for a run with nothing to do: its full log, the last bar
// positions and the two requests it costs.
TEST_F(WorkerRun, EveryFileCurrentEndsReady) {
  write_bytes("Zenith.exe", "zenith 3");
  write_bytes("gfx/one.pak", "one");
  write_bytes("ravenmoor.launcher.exe", "launcher 1");  // the manifest names no launcher: it stays
  const std::string manifest = "launcher.ver*3\n" + row("Zenith.exe", "zenith 3") + row("gfx/one.pak", "one");
  serve_manifest(manifest);

  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(worker.first_error_copy(), "");
  EXPECT_EQ(settings.stored, std::vector<std::int16_t>{3});

  const auto log = run_log();
  // Stops the test here if the count is off, because the checks below read entries 0 to 7 by
  // index.
  ASSERT_EQ(log.size(), 8u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "connecting to 1 host(s)");
  // The probe asks for a single byte, hence status 206 and length 1. Only the beginning is
  // compared; the remainder of the entry is left open.
  EXPECT_TRUE(starts_with(log[1], "  [1] WINNER  " + hosts[0] + " http=206 type=text/plain len=1 "))
      << log[1];
  EXPECT_EQ(log[2], "result: using " + hosts[0]);
  // The manifest's address carries a number that differs between runs and may be negative, so the
  // pattern accepts an optional minus sign and digits. The host is escaped because its dots would
  // otherwise match any character.
  EXPECT_TRUE(std::regex_match(
      log[3], std::regex("patch: http=200 type=text/plain disk=" + std::to_string(manifest.size()) +
                         " bytes\n         url " + escaped(hosts[0]) + R"(Patch\.txt\?-?\d+)")))
      << log[3];
  EXPECT_EQ(log[4], "patch: starts with: " + ConnectionLog::printable_excerpt(manifest.c_str(), 160));
  // The launcher.ver line isn't counted as a row: three lines give 2 rows, and the version is
  // reported separately.
  EXPECT_EQ(log[5],
            "patch: read 2 rows, skipped 0, launcher.ver 3, " + std::to_string(manifest.size()) + " bytes");
  EXPECT_EQ(log[6], "files: up to date");
  EXPECT_EQ(log[7], "result: ready");

  const auto overall = display.bar_positions(control::overall_bar);
  ASSERT_GE(overall.size(), 2u);
  // The bar is put one past its target and then back on it, so a full bar shows up as 1001
  // followed by 1000.
  EXPECT_EQ(std::vector<int>(overall.end() - 2, overall.end()), (std::vector<int>{1001, 1000}));
  EXPECT_EQ(display.texts(control::status_line).back(), "");
  EXPECT_EQ(display.texts(control::detail_line).back(), "");
  const auto status = display.texts(control::status_line);
  EXPECT_NE(std::find(status.begin(), status.end(), "Updating dependencies..."), status.end());
  for (const auto& c : display.calls()) EXPECT_NE(c.kind, Call::box) << c.value;

  EXPECT_EQ(server.total_requests(), 2) << "the probe and the manifest, nothing else";
  // These folders are there after the run although the test created only gfx, and no row names a
  // file in the others.
  for (const char* name : {"amd", "ost", "sfx", "gfx", "data"}) EXPECT_TRUE(fs::is_directory(name)) << name;
  // A run that ends ready leaves the manifest on disk; the offline runs below delete it.
  EXPECT_EQ(read_bytes("Patch.txt"), manifest);
}

// One outdated file taken the whole way: fetched once, unpacked over the old content, its archive
// removed, the version stored and the new hash recorded for the next check.
TEST_F(WorkerRun, ChangedFileIsDownloadedUnpackedAndItsArchiveDeleted) {
  write_bytes("gfx/sample.pak", "old content");
  serve_manifest("launcher.ver*4\n" + row("gfx/sample.pak", "new content"));
  serve_archive("gfx/sample.pak", "new content");

  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(read_bytes("gfx/sample.pak"), "new content");
  EXPECT_FALSE(fs::exists("gfx/sample.pak.zip"));
  EXPECT_EQ(server.requests("/aux/gfx/sample.pak.zip"), 1);
  EXPECT_EQ(settings.stored, std::vector<std::int16_t>{4});
  const auto status = display.texts(control::status_line);
  EXPECT_NE(std::find(status.begin(), status.end(), "Updating files (1/1)"), status.end());
  const auto detail = display.texts(control::detail_line);
  // Manifest rows use forward slashes, while the window shows the path with backslashes.
  EXPECT_NE(std::find(detail.begin(), detail.end(), "gfx\\sample.pak"), detail.end());
  const auto log = run_log();
  // The summary is the only entry starting with "files: ", so a file that arrives without trouble
  // gets no line of its own.
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(), [](const std::string& e) { return starts_with(e, "files: "); }),
      1);
  EXPECT_EQ(log.end()[-2], "files: up to date");
  EXPECT_EQ(log.back(), "result: ready");

  // The next check of the folder takes the new file's hash from the record instead of reading it.
  ASSERT_EQ(worker.rows.size(), 1u);
  const PatchEntry& brought = worker.rows[0];
  const auto facts = platform::file_facts(brought.path.text());
  ASSERT_TRUE(facts);
  // The record is loaded from its file, which shows that it was written to disk. The lookup also
  // takes the file's current facts, so the hash must have been recorded for the file as it is now,
  // after unpacking.
  EXPECT_EQ(HashCache::load(hash_cache_file_name).lookup(brought.path.text(), *facts), brought.expected_hash);
}

// A start whose walk of the game folder found no partial download looks for stale ones only once it
// has made some itself: one left by a cut transfer still goes when its row turns out up to date.
TEST_F(WorkerRun, PartialDownloadThisProgramLeftGoesOnceItsRowIsUpToDate) {
  // Tells the steps that the walk at the start saw no partial downloads, so the clean-up checked
  // at the end has to come from the partial this very run makes.
  steps.partial_downloads_seen_at_start(false);
  write_bytes("data/a.pak", "old a");
  serve_manifest("launcher.ver*4\n" + row("data/a.pak", "new a"));
  TestRoute cut = serve(zip_of({member("a.pak", "new a")}));
  cut.etag = "\"a1\"";
  // Half of the archive is sent and then the connection is cut, which leaves a .part file with its
  // .tag beside it.
  cut.split = cut.body.size() / 2;
  cut.then = TestRoute::Then::cut;
  server.set("/aux/data/a.pak.zip", cut);
  EXPECT_NE(run(), "READY");
  // Both files must exist at this point, or the checks at the end would pass without anything
  // having been cleaned up.
  ASSERT_TRUE(fs::exists("data/a.pak.zip.part"));
  ASSERT_TRUE(fs::exists("data/a.pak.zip.part.tag"));

  // The file came some other way before the next run.
  write_bytes("data/a.pak", "new a");
  worker.reset();
  EXPECT_EQ(run(), "READY");
  EXPECT_FALSE(fs::exists("data/a.pak.zip.part"));
  EXPECT_FALSE(fs::exists("data/a.pak.zip.part.tag"));
}

// None of the three files exists locally, and a missing file counts as pending just like a changed
// one, so all three are fetched.
TEST_F(WorkerRun, PendingRowsAdvanceTheOverallBarAsTheyFinish) {
  std::string manifest = "launcher.ver*4\n";
  for (const char* name : {"data/a.pak", "data/b.pak", "data/c.pak"}) {
    manifest += row(name, std::string("new ") + name);
    serve_archive(name, std::string("new ") + name);
  }
  serve_manifest(manifest);

  EXPECT_EQ(run(), "READY");
  for (const char* name : {"data/a.pak", "data/b.pak", "data/c.pak"})
    EXPECT_EQ(read_bytes(name), std::string("new ") + name);
  // After validation: 0 before the first row, then one step per finished row (in the order the rows
  // finish), then the tail's 1000.
  const auto overall = display.bar_positions(control::overall_bar);
  // Searches from the end for the last 0, because validation moves the same bar earlier. The
  // base() of that reverse iterator points just behind the 0, where the update's own positions
  // begin.
  const auto zero = std::find(overall.rbegin(), overall.rend(), 0);
  ASSERT_NE(zero, overall.rend());
  const std::vector<int> after(zero.base(), overall.end());
  // Eight positions: two for each of the three rows, then the tail's 1001 and 1000.
  ASSERT_EQ(after.size(), 8u) << ::testing::PrintToString(overall);
  std::vector<std::pair<int, int>> steps;
  // Reads the first six positions as pairs. With three rows the targets are 1000/3 = 333, 2000/3 =
  // 666 and 1000, each preceded by the value one higher.
  for (std::size_t i = 0; i + 1 < 6; i += 2) steps.emplace_back(after[i], after[i + 1]);
  std::sort(steps.begin(), steps.end());
  EXPECT_EQ(steps, (std::vector<std::pair<int, int>>{{334, 333}, {667, 666}, {1001, 1000}}));
  const auto status = display.texts(control::status_line);
  EXPECT_EQ(std::count_if(status.begin(), status.end(),
                          [](const std::string& t) { return starts_with(t, "Updating files ("); }),
            3);
}

// Two files download at once: the file bar and its label follow the large one through its download
// once the small one is in, rather than stand still beside a file that has long been there. The large
// archive's second half waits until the window was shown it half way.
TEST_F(WorkerRun, FileBarFollowsTheLargeDownloadStillGoingAfterTheSmallOneIsIn) {
  if (platform::hardware_threads() < 2) GTEST_SKIP() << "one updater thread takes the files one by one";
  std::string large(3 << 20, '\0');
  std::uint32_t x = 12345;
  // A fixed seed gives the same 3 MiB on every run. The unsigned multiplication wraps by
  // definition, and the top byte is taken because the low bits of such a generator repeat after a
  // short cycle.
  for (char& c : large) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);  // incompressible
  serve_manifest("launcher.ver*4\n" + row("data/large.pak", large) + row("data/small.pak", "small"));
  serve_archive("data/small.pak", "small");
  ZipMember stored = member("large.pak", large);
  // Stored without compression, the archive is about as long as the file, so half of the body is
  // also about half of the file.
  stored.method = ZipMethod::stored;
  TestRoute halves = serve(zip_of({stored}));
  halves.split = halves.body.size() / 2;
  halves.then = TestRoute::Then::hold;
  // Each file bar position with the label it was shown beside.
  auto shown = [&] {
    std::vector<std::pair<std::string, int>> out;
    // The label is empty until the first detail text; from then on each bar position is paired
    // with the latest label before it.
    std::string label;
    for (const Call& c : display.calls()) {
      if (c.kind == Call::text && c.id == control::detail_line) label = c.value;
      if (c.kind == Call::bar && c.id == control::file_bar) out.emplace_back(label, std::stoi(c.value));
    }
    return out;
  };
  auto large_half_way = [&] {
    // The bar runs to 1000, so half of the body lands near 500; the wide limits leave room for the
    // archive's headers and for the block sizes of the transfer.
    for (const auto& [label, position] : shown())
      if (label == "data\\large.pak" && position > 100 && position < 900) return true;
    return false;
  };
  // Runs while the transfer is held, so the recorded calls are read here while the update is still
  // adding to them.
  halves.hold = [&] { wait_until(large_half_way); };
  server.set("/aux/data/large.pak.zip", halves);

  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(read_bytes("data/large.pak"), large);
  // Asked again after the run because the hold ignores how its wait ended; if the position never
  // came, the failure shows up here with all the recorded positions.
  EXPECT_TRUE(large_half_way()) << ::testing::PrintToString(shown());
  // Once the large file's bar moved, it stayed on that file until its end.
  const auto all = shown();
  const auto first =
      std::find_if(all.begin(), all.end(), [](const auto& p) { return p.first == "data\\large.pak"; });
  ASSERT_NE(first, all.end());
  int last = 0;
  for (auto p = first; p != all.end(); ++p) {
    EXPECT_EQ(p->first, "data\\large.pak");
    // Allows a step back of one, since each position is shown one too high first: 501 then 500
    // passes, 501 then 499 fails.
    EXPECT_GE(p->second + 1, last) << "the bar went back";
    last = p->second;
  }
  EXPECT_EQ(last, 1000);
}

TEST_F(WorkerRun, InstalledVersionDecidesWhatIsHashedAndWhatIsStored) {
  // The file gfx/one.pak is always wrong on disk, so whether it is downloaded tells whether it was
  // hashed. With equal versions it keeps its content unless a refresh is asked for. The version
  // 65537 is 65536 + 1 and is cut to 1, which equals the installed 1. Without a version row
  // everything is checked and nothing is stored.
  struct Case {
    const char* name;
    std::int16_t installed;
    std::string version_row;
    bool refresh;
    bool downloads;
    std::vector<std::int16_t> stored;
  } cases[] = {
      {"versions agree: only Zenith.exe is hashed", 7, "launcher.ver*7\n", false, false, {7}},
      {"the player asked for a full check", 7, "launcher.ver*7\n", true, true, {7}},
      {"an older version", 6, "launcher.ver*7\n", false, true, {7}},
      {"the low 16 bits are kept", 1, "launcher.ver*65537\n", false, false, {1}},
      {"no version row", 3, "", false, true, {}},
  };
  for (const auto& c : cases) {
    // Worker, settings and server are shared by all cases. The request counts must start from
    // zero, and the files are written again because an earlier case may have replaced gfx/one.pak.
    worker.reset();
    worker.refresh_requested = c.refresh;
    settings.version = c.installed;
    settings.stored.clear();
    server.reset();
    write_bytes("Zenith.exe", "zenith 7");
    write_bytes("gfx/one.pak", "changed on disk");
    serve_manifest(c.version_row + row("Zenith.exe", "zenith 7") + row("gfx/one.pak", "one"));
    serve_archive("gfx/one.pak", "one");

    EXPECT_EQ(run(), "READY") << c.name;
    EXPECT_EQ(server.requests("/aux/gfx/one.pak.zip"), c.downloads ? 1 : 0) << c.name;
    EXPECT_EQ(read_bytes("gfx/one.pak"), c.downloads ? "one" : "changed on disk") << c.name;
    EXPECT_EQ(settings.stored, c.stored) << c.name;
  }
}

// The host wins the race but then has no manifest. The run ends offline with the local files
// untouched and no version stored, and a later refresh on the same worker succeeds.
TEST_F(WorkerRun, MissingManifestEndsOffline) {
  TestRoute first_byte = serve("l", "text/plain");
  server.set_range("/aux/Patch.txt", first_byte);  // the probe finds it, the download does not
  TestRoute missing = serve("no such file", "text/plain");
  missing.status = 404;
  server.set("/aux/Patch.txt", missing);
  write_bytes("Zenith.exe", "zenith 3");

  EXPECT_EQ(run(), "OFFLINE");
  // Offline still counts as done, unlike the runs that end in SELF_UPDATE or FAILED, where this
  // flag stays false.
  EXPECT_TRUE(worker.done);
  EXPECT_EQ(worker.first_error_copy(), "HTTP response code said error (http 404)");
  EXPECT_TRUE(settings.stored.empty());
  const auto log = run_log();
  ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
  // disk=0 shows that the body of the 404 answer wasn't kept as a manifest, which is also why the
  // excerpt in the next entry is <missing>.
  EXPECT_TRUE(std::regex_match(
      log[3], std::regex("patch: http=404 type=text/plain disk=0 bytes\n         url " + escaped(hosts[0]) +
                         R"(Patch\.txt\?-?\d+)"
                         "\n         error: HTTP response code said error \\(http 404\\)")))
      << log[3];
  EXPECT_EQ(log[4], "patch: starts with: <missing>");
  EXPECT_EQ(log[5], "result: OFFLINE, starting with the local files");
  EXPECT_FALSE(fs::exists("Patch.txt"));
  EXPECT_EQ(read_bytes("Zenith.exe"), "zenith 3");

  // Refresh once the host has the manifest again: the new run starts from a clean state.
  serve_manifest("launcher.ver*3\n" + row("Zenith.exe", "zenith 3"));
  worker.reset();
  worker.refresh_requested = true;
  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(worker.first_error_copy(), "");
  EXPECT_EQ(settings.stored, std::vector<std::int16_t>{3});
}

TEST_F(WorkerRun, InvalidManifestEndsOfflineAndIsDeleted) {
  // Two downloads that succeed yet give no rows: a web page, and a manifest with only its version
  // line, which isn't a usable row. In the excerpt the line break appears as "|".
  struct Case {
    const char* name;
    std::string manifest;
    std::string parser_says;
  } cases[] = {
      {"web page", "<html><body>Sign in to the hotel network</body></html>",
       "patch: got a web page instead of the manifest: <html><body>Sign in to the hotel "
       "network</body></html>"},
      {"version only", "launcher.ver*3\n", "patch: no usable rows, the file starts with: launcher.ver*3|"},
  };
  for (const auto& c : cases) {
    worker.reset();
    settings.stored.clear();
    serve_manifest(c.manifest);
    EXPECT_EQ(run(), "OFFLINE") << c.name;
    EXPECT_EQ(worker.first_error_copy(), "The update server answered with an invalid patch file.") << c.name;
    EXPECT_TRUE(worker.rows.empty()) << c.name;
    EXPECT_FALSE(fs::exists("Patch.txt")) << c.name;
    EXPECT_TRUE(settings.stored.empty()) << c.name;
    EXPECT_TRUE(logged(c.parser_says)) << c.name << ": " << ::testing::PrintToString(run_log());
    EXPECT_EQ(run_log().back(), "result: OFFLINE, starting with the local files") << c.name;
  }
}

// The hash in the launcher_2 row is compared with the running launcher. As they differ, only the
// new launcher is fetched, under its own name; the old one isn't touched and the game files wait
// until after the restart.
TEST_F(WorkerRun, NewLauncherEndsTheRunForARestart) {
  write_bytes("ravenmoor.launcher.exe", "launcher 1");
  write_bytes("Zenith.exe", "zenith 1");
  serve_manifest("launcher.ver*5\n" + row("ravenmoor.launcher_2.exe", "launcher 2") +
                 row("Zenith.exe", "zenith 2"));
  server.set("/aux/ravenmoor.launcher_2.exe.zip",
             serve(zip_of({member("ravenmoor.launcher_2.exe", "launcher 2")})));
  serve_archive("Zenith.exe", "zenith 2");

  EXPECT_EQ(run(), "SELF_UPDATE");
  // The run is neither done nor offline, because the update continues in the new launcher. No
  // version is stored either, so that launcher doesn't take the game files as checked.
  EXPECT_FALSE(worker.done);
  EXPECT_FALSE(worker.offline.load());
  EXPECT_EQ(worker.first_error_copy(), "");
  EXPECT_EQ(read_bytes("ravenmoor.launcher_2.exe"), "launcher 2");
  EXPECT_EQ(read_bytes("ravenmoor.launcher.exe"), "launcher 1");
  EXPECT_FALSE(fs::exists("ravenmoor.launcher_2.exe.zip"));
  EXPECT_EQ(read_bytes("Zenith.exe"), "zenith 1") << "the game files wait for the new launcher";
  EXPECT_EQ(server.requests("/aux/Zenith.exe.zip"), 0);
  EXPECT_TRUE(settings.stored.empty());
  const auto log = run_log();
  // The manifest has two file rows, but the launcher's isn't counted among the rows for the game.
  EXPECT_TRUE(starts_with(log.back(), "patch: read 1 rows")) << "no result line: " << log.back();
  const auto status = display.texts(control::status_line);
  EXPECT_NE(std::find(status.begin(), status.end(), "Updating launcher"), status.end());
  // The player sees the launcher's usual name, not the launcher_2 name it is downloaded under.
  EXPECT_EQ(display.texts(control::detail_line).back(), "ravenmoor.launcher.exe");
  EXPECT_FALSE(display.bar_positions(control::file_bar).empty()) << "the file bar follows the download";
}

TEST_F(WorkerRun, LauncherArchiveThatIsNotTheNamedLauncherIsDropped) {
  const std::string wrong =
      "ravenmoor.launcher_2.exe: the update server sent other content than its patch file names: ";
  // Each case fails at another check. "tampered!!" has the same 10 bytes as "launcher 2", so only
  // the hash tells them apart; "launcher 2 and more" has 19 bytes and fails on size; the last two
  // have no such member or aren't an archive at all.
  struct Case {
    const char* name;
    std::string archive;
    std::string problem;
  } cases[] = {
      {"other content", zip_of({member("ravenmoor.launcher_2.exe", "tampered!!")}),
       wrong + "the member's size or hash is not the one the patch file names"},
      {"longer than its row", zip_of({member("ravenmoor.launcher_2.exe", "launcher 2 and more")}),
       wrong + "the member is larger than the file can be"},
      {"no such member", zip_of({member("readme.txt", "hello")}),
       wrong + "the archive holds no member named ravenmoor.launcher_2.exe"},
      {"not a zip", "<html>gone</html>",
       "ravenmoor.launcher_2.exe: the update server sent a damaged archive: it is not a zip archive"},
  };
  for (const auto& c : cases) {
    worker.reset();
    settings.stored.clear();
    // Zenith.exe must be old again for each case, since the one before has updated it.
    write_bytes("ravenmoor.launcher.exe", "launcher 1");
    write_bytes("Zenith.exe", "zenith 1");
    serve_manifest("launcher.ver*5\n" + row("ravenmoor.launcher_2.exe", "launcher 2") +
                   row("Zenith.exe", "zenith 2"));
    server.set("/aux/ravenmoor.launcher_2.exe.zip", serve(c.archive));
    serve_archive("Zenith.exe", "zenith 2");

    EXPECT_EQ(run(), "OFFLINE") << c.name;
    const std::string expected = c.problem + " (" + hosts[0] + ")";
    EXPECT_EQ(worker.first_error_copy(), expected) << c.name;
    // The error text and the structured problem in the result must say the same, host included.
    EXPECT_EQ(problem_text(worker.result().problem), expected) << c.name;
    EXPECT_FALSE(fs::exists("ravenmoor.launcher_2.exe")) << c.name;
    EXPECT_FALSE(fs::exists("ravenmoor.launcher_2.exe.zip")) << c.name;
    EXPECT_EQ(read_bytes("ravenmoor.launcher.exe"), "launcher 1") << c.name;
    EXPECT_EQ(read_bytes("Zenith.exe"), "zenith 2") << c.name << ": the game files are still brought";
    EXPECT_TRUE(logged("files: not all up to date (" + expected + ")"))
        << c.name << ": " << ::testing::PrintToString(run_log());
    EXPECT_EQ(run_log().back(), "result: OFFLINE, starting with the local files") << c.name;
    EXPECT_TRUE(settings.stored.empty()) << c.name;
  }
}

// A launcher archive that can't be downloaded ends the run before the game files, whereas one that
// arrives with wrong content is dropped and the game files are still brought. No route is set for
// it, so the server answers 404.
TEST_F(WorkerRun, MissingLauncherArchiveEndsOffline) {
  write_bytes("ravenmoor.launcher.exe", "launcher 1");
  serve_manifest("launcher.ver*5\n" + row("ravenmoor.launcher_2.exe", "launcher 2") +
                 row("Zenith.exe", "zenith 2"));

  EXPECT_EQ(run(), "OFFLINE");
  EXPECT_EQ(worker.first_error_copy(), "HTTP response code said error (http 404)");
  EXPECT_EQ(server.requests("/aux/Zenith.exe.zip"), 0);
  EXPECT_EQ(run_log().back(), "result: OFFLINE, starting with the local files");
}

// Handles made since the test began: the probe gets one, the updater threads none.
std::atomic<int> handles_asked{0};
// The counter is raised after it is read, so the first caller sees 0 and gets a real handle, and
// the later ones get null. It is atomic because several updater threads may ask at once.
CURL* no_handle_after_the_probe() { return handles_asked++ == 0 ? curl_easy_init() : nullptr; }

TEST_F(WorkerRun, UpdaterWithoutTransferHandleEndsFailed) {
  // A witness for the tail of the run, which removes this library when it is reached; here the
  // file must still be there.
  write_bytes("ucrtbase.dll", "runtime copy");
  serve_manifest("launcher.ver*5\n" + row("Zenith.exe", "zenith 2") + row("gfx/one.pak", "one"));
  serve_archive("Zenith.exe", "zenith 2");
  serve_archive("gfx/one.pak", "one");
  handles_asked = 0;
  seams::transfer_settings().create_handle =
      no_handle_after_the_probe;  // the worker has made its own already

  EXPECT_EQ(run(), "FAILED");
  EXPECT_EQ(worker.first_error_copy(), "Failed to init worker CURL handle");
  EXPECT_FALSE(worker.offline.load());
  EXPECT_FALSE(worker.done);
  // The interruption is the last entry: a failed run writes no "result:" line, while an offline
  // one does.
  EXPECT_EQ(run_log().back(), "files: update interrupted (Failed to init worker CURL handle)");
  EXPECT_EQ(server.requests("/aux/Zenith.exe.zip") + server.requests("/aux/gfx/one.pak.zip"), 0);
  EXPECT_TRUE(fs::exists("ucrtbase.dll")) << "the tail does not run";
  EXPECT_TRUE(settings.stored.empty());
}

TEST_F(WorkerRun, RunningDevEviraridIsStoppedOnlyWhenItIsUpdated) {
  // The process is stopped only if the row is pending and its path has exactly this spelling. A
  // current file leaves the tool running, and so does a pending row in lower case, although its
  // file is still updated.
  struct Case {
    const char* name;
    std::string row_path;
    std::string local;
    bool stopped;
  } cases[] = {
      {"pending", "DevEvirarid.exe", "old tool", true},
      {"current", "DevEvirarid.exe", "new tool", false},
      {"pending under another case", "devevirarid.exe", "old tool", false},
  };
  for (const auto& c : cases) {
    worker.reset();
    server.reset();
    NamedProcess tool(folder.path() / c.name, "DevEvirarid.exe");
    write_bytes(c.row_path, c.local);
    serve_manifest("launcher.ver*5\n" + row(c.row_path, "new tool"));
    serve_archive(c.row_path, "new tool");

    EXPECT_EQ(run(), "READY") << c.name;
    EXPECT_EQ(read_bytes(c.row_path), "new tool") << c.name;
    if (c.stopped)
      EXPECT_TRUE(tool.was_killed()) << c.name;
    else
      EXPECT_TRUE(tool.running()) << c.name;
    // The next case may spell the name differently; without this, a file system that ignores case
    // would keep the old spelling.
    fs::remove(c.row_path);
  }
}

// keep.dll shows that only the named libraries go, not every DLL in the folder. The folder called
// vcruntime140.dll can't be removed by the worker, so the player is asked until it is gone.
TEST_F(WorkerRun, RuntimeLibrariesAreRemovedAndTheLastTwoRequestedUntilGone) {
  write_bytes("Zenith.exe", "zenith 2");
  serve_manifest("launcher.ver*5\n" + row("Zenith.exe", "zenith 2"));
  for (const char* name : {"ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "msvcp140.dll", "keep.dll"})
    write_bytes(name, "copy");
  fs::create_directory("vcruntime140.dll");  // a folder cannot be removed as a file
  int boxes = 0;
  display.on_box = [&] {
    // The first request leaves the folder in place so that it has to be repeated; the second one
    // satisfies it, which makes exactly two boxes.
    if (++boxes == 2) fs::remove("vcruntime140.dll");
  };

  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(boxes, 2);
  const std::string request =
      "Action needed|Please, delete msvcp140.dll and vcruntime140.dll from the game directory to "
      "continue.\n\n Por "
      "favor, elimina msvcp140.dll y vcruntime140.dll de la carpeta del juego para continuar.\n\n";
  std::vector<Call> shown;
  for (const auto& c : display.calls())
    if (c.kind == Call::box) shown.push_back(c);
  EXPECT_EQ(shown, (std::vector<Call>{{Call::box, static_cast<int>(box::ok), request},
                                      {Call::box, static_cast<int>(box::ok), request}}));
  for (const char* name :
       {"ucrtbase.dll", "api-ms-win-crt-runtime-l1-1-0.dll", "msvcp140.dll", "vcruntime140.dll"})
    EXPECT_FALSE(fs::exists(name)) << name;
  EXPECT_TRUE(fs::exists("keep.dll"));
  EXPECT_EQ(run_log().back(), "result: ready") << "written once the request is satisfied";
}

TEST_F(WorkerRun, UpdateThatFailedToTakeTheLaunchersPlaceIsNotFetchedAgainAtTheNextStart) {
  write_bytes("ravenmoor.launcher.exe", "launcher 1");
  write_bytes("Zenith.exe", "zenith 1");
  serve_manifest("launcher.ver*5\n" + row("ravenmoor.launcher_2.exe", "launcher 2") +
                 row("Zenith.exe", "zenith 2"));
  serve_archive("ravenmoor.launcher_2.exe", "launcher 2");
  serve_archive("Zenith.exe", "zenith 2");
  // The failure is remembered under the hash of the new launcher, the same hash its manifest row
  // names, and that is how the run recognises this update.
  remember_failed_handover(hash_of("launcher 2"), "ravenmoor.launcher.exe could not be replaced: Busy");

  EXPECT_EQ(run(), "OFFLINE") << "the launcher is not current, and the player was told why";
  EXPECT_EQ(server.requests("/aux/ravenmoor.launcher_2.exe.zip"), 0);
  EXPECT_EQ(read_bytes("Zenith.exe"), "zenith 2");
  EXPECT_EQ(worker.first_error_copy(),
            "ravenmoor.launcher.exe: the launcher's update could not be put in place at the last start "
            "(ravenmoor.launcher.exe could not be replaced: Busy); it is tried again at the next start");
  // The record is used up by the run that reports it. That makes the delay last one start: the
  // second run below finds no record and fetches the launcher again.
  EXPECT_FALSE(fs::exists(handover_failed_file));

  worker.reset();
  EXPECT_EQ(run(), "SELF_UPDATE") << "one start later it is tried again";
  EXPECT_EQ(read_bytes("ravenmoor.launcher_2.exe"), "launcher 2");
}

// Five rows of equal size, four with an archive that fails in its own way. Each bad row keeps its
// old file and gets its own log line, and the run still goes on to bring the good one.
TEST_F(WorkerRun, ArchiveThatIsNotTheRowsFileKeepsTheOldFileAndEndsOffline) {
  write_bytes("gfx/a.pak", "old a");
  write_bytes("gfx/b.pak", "old b");
  write_bytes("gfx/c.pak", "old c");
  write_bytes("gfx/d.pak", "old d");
  write_bytes("gfx/e.pak", "old e");
  serve_manifest("launcher.ver*6\n" + row("gfx/a.pak", "new a") + row("gfx/b.pak", "new b") +
                 row("gfx/c.pak", "new c") + row("gfx/d.pak", "new d") + row("gfx/e.pak", "new e"));
  // The new file has 5 bytes, and this content is longer, so it is refused for its size before a
  // hash could matter.
  serve_archive("gfx/a.pak", "not what the manifest names");
  server.set("/aux/gfx/b.pak.zip", serve("<html>archive not found</html>", "text/html"));
  ZipMember damaged = member("c.pak", deflate_raw("new C"));  // the size is right, the CRC-32 is not
  // The compressed data unpacks cleanly to 5 bytes, but the declared checksum belongs to "new c"
  // while the data is "new C".
  damaged.raw = ZipDeclared{crc32_of("new c"), 5};
  server.set("/aux/gfx/c.pak.zip", serve(zip_of({damaged})));
  serve_archive("gfx/d.pak", "new x");  // the right size, another hash
  serve_archive("gfx/e.pak", "new e");

  EXPECT_EQ(run(), "OFFLINE");
  EXPECT_TRUE(settings.stored.empty()) << "the next start checks every file again";
  EXPECT_EQ(read_bytes("gfx/a.pak"), "old a");
  EXPECT_EQ(read_bytes("gfx/b.pak"), "old b");
  EXPECT_EQ(read_bytes("gfx/c.pak"), "old c") << "a damaged member does not replace the file";
  EXPECT_EQ(read_bytes("gfx/d.pak"), "old d");
  EXPECT_EQ(read_bytes("gfx/e.pak"), "new e") << "the good row still lands";
  const std::string wrong = ": the update server sent other content than its patch file names: ";
  const std::string host = " (" + hosts[0] + ")";
  std::vector<std::string> files;
  for (const auto& e : run_log())
    if (starts_with(e, "files: gfx")) files.push_back(e);
  // Sorted because rows finish in no fixed order when several threads update.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files,
            (std::vector<std::string>{
                "files: gfx\\a.pak" + wrong + "the member is larger than the file can be" + host,
                "files: gfx\\b.pak: the update server sent a damaged archive: it is not a zip archive" + host,
                "files: gfx\\c.pak: the update server sent a damaged archive: the member is damaged" + host,
                "files: gfx\\d.pak" + wrong +
                    "the member's size or hash is not the one the patch file names" + host,
            }));
  EXPECT_EQ(run_log().back(), "result: OFFLINE, starting with the local files");
  std::vector<std::string> gfx;
  for (const auto& e : fs::directory_iterator("gfx")) gfx.push_back(e.path().filename().string());
  std::sort(gfx.begin(), gfx.end());
  EXPECT_EQ(gfx, (std::vector<std::string>{"a.pak", "b.pak", "c.pak", "d.pak", "e.pak"}))
      << "no archive and no temporary file left";
}

// A failed download stops the whole update, unlike an archive with wrong content, which costs only
// its own row. Rows already in flight are finished and new ones aren't started.
TEST_F(WorkerRun, DownloadFailureStopsTheUpdateAtTheFirstError) {
  for (const char* name : {"a", "b", "c", "d"}) write_bytes(std::string("data/") + name + ".pak", "old");
  serve_manifest("launcher.ver*6\n" + row("data/a.pak", "new a") + row("data/b.pak", "new b") +
                 row("data/c.pak", "new c") + row("data/d.pak", "new d"));
  serve_archive("data/b.pak", "new b");
  serve_archive("data/c.pak", "new c");
  serve_archive("data/d.pak", "new d");
  // With two updater threads or more, b is in flight while a fails: a's answer waits for b's request,
  // and b's answer waits for a's failure to set the run offline.
  const bool two_threads = platform::hardware_threads() >= 2;
  TestRoute missing = serve("no such archive", "text/plain");
  missing.status = 404;
  // With a single thread b is never requested while a is being fetched, so this wait would have
  // nothing to end it.
  if (two_threads)
    missing.before_answer = [&] { wait_until([&] { return server.requests("/aux/data/b.pak.zip") > 0; }); };
  server.set("/aux/data/a.pak.zip", missing);
  TestRoute b = serve(zip_of({member("b.pak", "new b")}));
  // Holds b until the failure of a has taken effect, which proves that b is completed after the
  // run has already gone offline.
  b.before_answer = [&] { wait_until([&] { return worker.offline.load(); }); };
  server.set("/aux/data/b.pak.zip", b);

  EXPECT_EQ(run(), "OFFLINE");
  EXPECT_EQ(worker.first_error_copy(), "HTTP response code said error (http 404)");
  const auto log = run_log();
  EXPECT_EQ(log.end()[-2], "files: update interrupted (HTTP response code said error (http 404))");
  EXPECT_EQ(log.back(), "result: OFFLINE, starting with the local files");
  EXPECT_EQ(server.requests("/aux/data/c.pak.zip") + server.requests("/aux/data/d.pak.zip"), 0)
      << "no row is started after the failure";
  // Set by the first "Updating files (" text; from then on neither c nor d may appear as the
  // current file.
  bool updating = false;  // validation shows every row; the update only those it starts
  for (const auto& call : display.calls()) {
    if (call.kind != Call::text) continue;
    if (call.id == control::status_line && starts_with(call.value, "Updating files (")) updating = true;
    if (updating && call.id == control::detail_line)
      EXPECT_TRUE(call.value != "data\\c.pak" && call.value != "data\\d.pak") << call.value << " was started";
  }
  EXPECT_EQ(read_bytes("data/a.pak"), "old");
  EXPECT_EQ(read_bytes("data/c.pak"), "old");
  EXPECT_EQ(read_bytes("data/d.pak"), "old");
  if (two_threads) {
    EXPECT_EQ(read_bytes("data/b.pak"), "new b") << "a row in flight is finished";
    EXPECT_FALSE(fs::exists("data/b.pak.zip"));
  }
  EXPECT_TRUE(settings.stored.empty());
  EXPECT_FALSE(fs::exists("Patch.txt"));
}

// One row points outside the game folder. It is refused without a request, while the other row is
// still updated, and the run ends offline.
TEST_F(WorkerRun, ManifestRowOutsideTheGameFolderIsRefused) {
  fs::create_directory("game");
  // Running one level down keeps "../outside.dll" within the test's own folder, where the checks
  // at the end can look for it.
  fs::current_path("game");
  serve_manifest("launcher.ver*6\n" + row("../outside.dll", "evil") + row("gfx/a.pak", "new a"));
  // The address /aux/../outside.dll.zip comes down to this one, so a request for the refused row
  // would be answered and the file could land.
  server.set("/outside.dll.zip", serve(zip_of({member("outside.dll", "evil")})));
  serve_archive("gfx/a.pak", "new a");

  EXPECT_EQ(run(), "OFFLINE");
  EXPECT_EQ(worker.first_error_copy(),
            "..\\outside.dll: the update server's row for this file was refused: the path names \".\" or "
            "\"..\" (" +
                hosts[0] + ")");
  EXPECT_EQ(server.total_requests(), 3) << "the probe, the manifest and the good row's archive";
  EXPECT_EQ(read_bytes("gfx/a.pak"), "new a") << "a refused row does not hold up the others";
  EXPECT_FALSE(fs::exists(folder.path() / "outside.dll"));
  EXPECT_FALSE(fs::exists(folder.path() / "outside.dll.zip"));
}

// Folders and drive in a member's name can't lead out of the archive's folder: leading ".." parts
// and "C:" are dropped and the rest is kept, so "C:\Windows\system.dll" ends up as
// gfx/Windows/system.dll.
TEST_F(WorkerRun, ArchiveMembersThatClimbOutLandInTheArchivesFolder) {
  fs::create_directory("game");
  fs::current_path("game");
  write_bytes("gfx/a.pak", "old a");
  serve_manifest("launcher.ver*6\n" + row("gfx/a.pak", "new a"));
  server.set("/aux/gfx/a.pak.zip",
             serve(zip_of({member("..\\..\\a.pak", "new a"), member("../../../outside.dll", "evil"),
                           member("C:\\Windows\\system.dll", "evil")})));

  // The first member becomes gfx/a.pak and matches its row, so the run is ready; the extra members
  // are unpacked beside it and don't count against the row.
  EXPECT_EQ(run(), "READY");
  EXPECT_EQ(read_bytes("gfx/a.pak"), "new a");
  EXPECT_EQ(read_bytes("gfx/outside.dll"), "evil");
  EXPECT_EQ(read_bytes("gfx/Windows/system.dll"), "evil");
  EXPECT_FALSE(fs::exists(folder.path() / "outside.dll"));
  EXPECT_FALSE(fs::exists("outside.dll"));
  EXPECT_EQ(settings.stored, std::vector<std::int16_t>{6});
}

}  // namespace
