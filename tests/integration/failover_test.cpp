// A file that one host cannot bring comes from the next host that answered the race: two hosts
// (two base paths of the test server), the first always winning the race.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "apply/update_steps.h"
#include "platform/system_info.h"
#include "server_test.h"
#include "support/log_reader.h"
#include "support/recording_display.h"
#include "support/zip_writer.h"
#include "update/hash.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

// Reports version 0 and drops whatever is stored, so one run cannot change the version the next
// one starts from.
struct NoVersion final : InstalledVersion {
  std::int16_t installed_version() const override { return 0; }
  void store_installed_version(std::int16_t) override {}
};

// Builds one manifest line of path, hash and size, parted by asterisks. Path data/a.pak with
// content "new a" gives data/a.pak, the text of its Murmur3 hash with seed 0, then 5. Both hash
// and size come from the content given here, so a host serving other bytes disagrees with the row.
std::string manifest_row(const std::string& path, const std::string& content) {
  return path + "*" + hash_text(murmur3_x86_32(content.data(), content.size(), 0)) + "*" +
         std::to_string(content.size()) + "\n";
}

// Goes through a real zip file in the working folder and removes it again, so the folder checks of
// a test do not meet it. The name is the member's name inside the archive, without the data/
// folder.
TestRoute archive_holding(const std::string& name, const std::string& content) {
  EXPECT_TRUE(write_zip("scratch.zip", {ZipMember{name, content}}));
  TestRoute r;
  r.body = read_bytes("scratch.zip");
  r.content_type = "application/zip";
  fs::remove("scratch.zip");
  return r;
}

TestRoute status(int code) {
  TestRoute r;
  r.status = code;
  r.body = "no";
  r.content_type = "text/plain";
  return r;
}

// Holds two hosts, which are two base paths of one server, and a worker that may be replaced
// between runs. The worker is given a pointer to hosts and is built from display, version and
// steps, so these have to outlive it; being declared before it, they are destroyed after it.
class Failover : public ServerTest {
 protected:
  // The race's slower probe can outlast the run, since the second host answers only after 1500 ms.
  // This waits on the worker held at that moment.
  void finish_background_work() override { worker->wait_for_race_probes(); }
  // Both hosts serve the manifest; the second answers the probe late, so the first wins the race and
  // the second, cut short, follows it in the hosts files may come from.
  void serve_both(const std::string& manifest) {
    TestRoute m;
    m.body = manifest;
    m.content_type = "text/plain";
    server.set("/a/Patch.txt", m);
    m.delay = std::chrono::milliseconds(1500);
    server.set("/b/Patch.txt", m);
  }
  // Runs one whole update on a thread of its own and joins it before reading the result. The
  // outcome's number picks the name, so the list must keep the order of the Outcome values.
  std::string run() {
    std::thread t(UpdateWorker::update_thread_main, worker.get());
    t.join();
    static const char* const names[] = {"READY", "OFFLINE", "FAILED", "SELF_UPDATE"};
    return names[static_cast<int>(worker->result().outcome)];
  }
  std::vector<std::string> files_log() {
    std::vector<std::string> out;
    // A match at position 0 is asked for, so an entry that merely contains the prefix further on
    // is left out.
    for (const auto& e : log_entries())
      if (e.rfind("files: ", 0) == 0) out.push_back(e);
    return out;
  }
  bool logged(const std::string& part) {
    const auto log = files_log();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }

  std::vector<UpdateHost> hosts{server.url("/a/"), server.url("/b/")};
  RecordingDisplay display;
  NoVersion version;
  GameFolderSteps steps{FilePath(folder.path().string())};
  // The initialiser calls make_worker, which uses the members above; it must stay below them.
  std::unique_ptr<UpdateWorker> worker = make_worker(true);

  std::unique_ptr<UpdateWorker> make_worker(bool fail_over) {
    return std::make_unique<UpdateWorker>(display, version, steps,
                                          WorkerSetup{.run = {.hosts = &hosts, .fail_over = fail_over}});
  }
};

// Each case varies only what the two hosts answer for a.pak, while b.pak is good on both. The
// counts show when a host is given up: a 404 or a damaged archive costs one request, a 503 or 500
// three. So "busy every time" expects 3 requests at the first host, then 1 at the second. An empty
// shown or logged text means that check is skipped.
TEST_F(Failover, AFileTheWinnerCannotBringComesFromTheNextHost) {
  const std::string good = "new a", junk = "this is no zip archive";
  TestRoute damaged;
  damaged.body = junk;
  struct Case {
    const char* name;
    TestRoute on_a, on_b;
    bool fail_over;
    const char* outcome;
    int asked_a, asked_b;
    std::string shown;   // in the window's details
    std::string logged;  // in a "files: " entry
  } cases[] = {
      {"damaged archive", damaged, archive_holding("a.pak", good), true, "READY", 1, 1, "",
       "data\\a.pak: the update server sent a damaged archive: it is not a zip archive (" + hosts[0] + "); " +
           hosts[0] + " left, asking " + hosts[1]},
      {"other content", archive_holding("a.pak", "wrong"), archive_holding("a.pak", good), true, "READY", 1,
       1, "", hosts[0] + " sent a bad archive: other hosts go first for the rest of this check"},
      {"not found", status(404), archive_holding("a.pak", good), true, "READY", 1, 1, "",
       "data/a.pak.zip: HTTP response code said error (http 404) (" + hosts[0] + "); " + hosts[0] +
           " left, asking " + hosts[1]},
      {"busy every time: tried three times", status(503), archive_holding("a.pak", good), true, "READY", 3, 1,
       "", "data/a.pak.zip from " + hosts[0] + ": HTTP response code said error (http 503) after 0 bytes"},
      // The first cause is the file's, named with the host that gave it.
      {"every host fails", status(404), status(500), true, "OFFLINE", 1, 3,
       "data/a.pak.zip: HTTP response code said error (http 404) (and on every other host that answered) (" +
           hosts[0] + ")",
       ""},
      {"every host sends a damaged archive", damaged, damaged, true, "OFFLINE", 1, 1,
       "data\\a.pak: the update server sent a damaged archive: it is not a zip archive (and on every other "
       "host that answered) (" +
           hosts[0] + ")",
       ""},
      {"no fail-over in this build", status(404), archive_holding("a.pak", good), false, "OFFLINE", 1, 0,
       "data/a.pak.zip: HTTP response code said error (http 404) (" + hosts[0] + ")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Request counts are compared per case, so the server has to start afresh each time.
    server.reset();
    // A new worker carries over neither the hosts struck off nor the result of the case before.
    worker = make_worker(c.fail_over);
    // An earlier case that ended READY left the new content here, so the old files are written
    // again.
    write_bytes("data/a.pak", "old a");
    write_bytes("data/b.pak", "old b");
    serve_both("launcher.ver*2\n" + manifest_row("data/a.pak", good) + manifest_row("data/b.pak", "new b"));
    server.set("/a/data/a.pak.zip", c.on_a);
    server.set("/b/data/a.pak.zip", c.on_b);
    server.set("/a/data/b.pak.zip", archive_holding("b.pak", "new b"));
    server.set("/b/data/b.pak.zip", archive_holding("b.pak", "new b"));

    EXPECT_EQ(run(), c.outcome);
    // The base address stays that of the race's winner, even when a file came from the other host.
    EXPECT_EQ(worker->base_url(), hosts[0]);
    EXPECT_EQ(server.requests("/a/data/a.pak.zip"), c.asked_a);
    EXPECT_EQ(server.requests("/b/data/a.pak.zip"), c.asked_b);
    // When no host could bring the file, the old copy must still be there unchanged.
    EXPECT_EQ(read_bytes("data/a.pak"), std::string(c.outcome) == "READY" ? good : "old a");
    if (!c.shown.empty()) EXPECT_EQ(problem_text(worker->result().problem), c.shown);
    if (!c.logged.empty()) EXPECT_TRUE(logged(c.logged)) << ::testing::PrintToString(files_log());
    // Neither the archive nor its partial download and tag may remain, whether the case succeeded
    // or failed.
    for (const char* left : {"data/a.pak.zip", "data/a.pak.zip.part", "data/a.pak.zip.part.tag"})
      EXPECT_FALSE(fs::exists(left)) << left;
  }
}

// The first host damages a.pak and is good for the rest, so what keeps b, c and d away from it is
// the strike against it, not a failure of their own.
TEST_F(Failover, AHostThatSentABadArchiveIsAskedOnlyWhenNoOtherIsLeft) {
  std::string manifest = "launcher.ver*2\n";
  for (const char* name : {"a", "b", "c", "d"}) {
    const std::string path = std::string("data/") + name + ".pak", content = std::string("new ") + name;
    manifest += manifest_row(path, content);
    server.set("/b/" + path + ".zip", archive_holding(std::string(name) + ".pak", content));
    // The winner damages the first; every later request of it waits until it was struck off, so that
    // only requests made before that reach it.
    TestRoute on_a = archive_holding(std::string(name) + ".pak", content);
    if (std::string(name) == "a") {
      on_a.body = "junk";
    } else {
      // This runs while the worker is fetching, after the loop's locals are gone, so it may use
      // only members of the fixture.
      on_a.before_answer = [&] { wait_until([&] { return worker->file_hosts.struck_off(hosts[0]); }); };
    }
    server.set("/a/" + path + ".zip", on_a);
  }
  serve_both(manifest);
  EXPECT_EQ(run(), "READY");
  EXPECT_TRUE(worker->file_hosts.struck_off(hosts[0]));
  // Only b, c and d are counted, as the request for a is the one that gets the host struck off.
  // With 4 threads, one takes a and at most 3 others can have asked the first host by then; with a
  // single thread the bound is 0.
  int asked_a = 0;
  for (const char* name : {"b", "c", "d"})
    asked_a += server.requests(std::string("/a/data/") + name + ".pak.zip");
  // Rows taken while the first was in flight may have asked the winner; every later one went to the
  // other host.
  EXPECT_LE(asked_a, static_cast<int>(std::max(1u, platform::hardware_threads())) - 1);
  // One host struck off leaves exactly the other in the list.
  EXPECT_EQ(worker->file_hosts.usable(), std::vector<UpdateHost>{hosts[1]});
}

// The four archives are set up on the first host alone, so a READY run has fetched them all from
// there.
TEST_F(Failover, ArchivesReuseTheUpdaterThreadsConnections) {
  std::string manifest = "launcher.ver*2\n";
  for (int i = 0; i < 4; ++i) {
    const std::string name = "f" + std::to_string(i) + ".pak", content = "new " + name;
    manifest += manifest_row("data/" + name, content);
    server.set("/a/data/" + name + ".zip", archive_holding(name, content));
  }
  serve_both(manifest);
  EXPECT_EQ(run(), "READY");
  // One connection per updater thread at most, however many archives each fetched.
  EXPECT_LE(worker->connections_opened.load(),
            std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  // The upper bound is 2 with two threads and 4 with sixteen, as there are four archives. This
  // lower bound keeps a counter that never moves from passing.
  EXPECT_GE(worker->connections_opened.load(), 1u);
}

}  // namespace
