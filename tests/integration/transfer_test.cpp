// The probe and the download against a real HTTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <thread>

#include "net/run_state.h"
#include "net/transfers.h"
#include "server_test.h"
#include "support/recording_display.h"
#include "support/seams.h"

namespace fs = std::filesystem;

namespace {

using Probe = ServerTest;
using Download = ServerTest;

// Makes probes and downloads against local HTTP and HTTPS servers and checks the result fields,
// the files on disk and the requests that arrived. A test sets its routes first, as a path without
// one answers 404, and then transfers, mostly with the fixture's single handle. Checks of a bare
// transfer go through download_file; those about going offline, the first error or the file bar
// use a RunState settled on a host. Changed transfer settings are restored by the fixture's
// teardown. Two tests need no server: one weighs recorded problems, the other draws cache-busting
// numbers.
TestRoute answer(int status, std::string content_type, std::string body = "l") {
  TestRoute r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

// The location may be a full URL or just a path, which libcurl resolves against the URL that
// redirected.
TestRoute redirect_to(std::string location, int status = 302) {
  TestRoute r = answer(status, "text/plain", "");
  r.location = std::move(location);
  return r;
}

// A run whose downloads go to the test server through the test's handle.
struct ServedRun {
  // Members are built in the order of their declaration, so display exists before run takes it.
  // Settling on a host stands in for a race: downloads then go to base.
  ServedRun(CURL* h, std::string base) : run(display, {.handle = h}) { run.settle_on_host(std::move(base)); }
  RecordingDisplay display;
  RunState run;
};

// The download of a file of the game folder as the manifest's is made.
DownloadResult download_file(const std::string& base, const std::string& path, CURL* h, DisplayChannels*) {
  DownloadRequest q;
  q.base_url = base;
  // The same text ends the URL and names the local file, and it is passed on unchecked, so judging
  // a bad path is left to download() itself.
  q.path = path;
  q.local_path = path;
  return download(q, h);
}

// Folders are listed too. Names are relative with forward slashes, and sorted because the iterator
// promises no order, so the result can be compared with a fixed list.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.push_back(e.path().lexically_relative(folder).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Probe, AnswerDecidesBetweenManifestAndFailure) {
  const std::string web_page = "answered with a web page (";
  const std::string not_manifest = "), not the patch manifest";
  struct Case {
    const char* name;
    TestRoute route;
    bool ok;
    std::string error;
    // What the probe sees, not what the route was set to: the server answers the range request of
    // a 200 route with 206, while a 404 stays a 404.
    int http_code;
  } cases[] = {
      {"one byte of the range", answer(206, "application/octet-stream"), true, "", 206},
      {"whole manifest cut to the range", answer(200, "text/plain", "launcher.ver*3\n"), true, "", 206},
      {"missing", answer(404, "text/plain"), false, "HTTP response code said error", 404},
      {"captive portal", answer(200, "text/html; charset=utf-8"), false,
       web_page + "text/html; charset=utf-8" + not_manifest, 206},
      {"xhtml page", answer(200, "application/xhtml+xml"), false,
       web_page + "application/xhtml+xml" + not_manifest, 206},
      {"type in capitals", answer(200, "TEXT/HTML"), true, "", 206},
  };
  for (const auto& c : cases) {
    // Forgets the requests of the case before, so that seen() holds just the one this probe made.
    server.reset();
    server.set("/aux/Patch.txt", c.route);
    const DownloadResult r = probe_host(server.url("/aux/"), nullptr);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    EXPECT_EQ(r.problem.detail, c.error) << c.name;
    EXPECT_EQ(r.http_code, c.http_code) << c.name;
    EXPECT_EQ(r.content_type, c.route.content_type) << c.name;
    EXPECT_EQ(r.ip, "127.0.0.1") << c.name;
    // Only the start is compared, because the query after the question mark is a number that
    // changes from call to call.
    EXPECT_EQ(r.effective_url.rfind(server.url("/aux/Patch.txt?"), 0), 0u)
        << c.name << ": " << r.effective_url;
    // The probe asks for bytes 0-0, which is one byte, however long the manifest is.
    if (c.ok) EXPECT_EQ(r.content_length, 1) << c.name;
    EXPECT_GE(r.elapsed_ms, 0) << c.name;
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].range, "bytes=0-0") << c.name;
    EXPECT_TRUE(std::regex_match(seen[0].query, std::regex("-?[0-9]+"))) << c.name << ": " << seen[0].query;
  }
}

TEST_F(Probe, StopsAsSoonAsAnotherHostHasWon) {
  TestRoute slow = answer(206, "application/octet-stream");
  slow.delay = std::chrono::seconds(5);
  server.set("/slow/Patch.txt", slow);
  // Already set before the probe starts, so the probe has to give up by itself long before the
  // five seconds are over. No answer has come by then, which leaves the HTTP code at 0.
  const std::atomic<std::uint8_t> winner_found{1};
  const DownloadResult r = probe_host(server.url("/slow/"), &winner_found);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.problem.detail, "Operation was aborted by an application callback");
  EXPECT_EQ(r.http_code, 0);
}

// Neither deep nor deep/er exists beforehand. The cache-busting query is part of the URL only and
// does not get into the file's name.
TEST_F(Download, WritesTheBodyAndCreatesMissingFolders) {
  server.set("/aux/deep/er/file.bin.zip", answer(200, "application/zip", "zip bytes"));
  const DownloadResult r = download_file(server.url("/aux/"), "deep/er/file.bin.zip", handle.get(), nullptr);
  EXPECT_TRUE(r.ok()) << r.problem.detail;
  EXPECT_EQ(r.problem.detail, "");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.content_type, "application/zip");
  EXPECT_EQ(r.effective_url.rfind(server.url("/aux/deep/er/file.bin.zip?"), 0), 0u) << r.effective_url;
  EXPECT_EQ(read_bytes("deep/er/file.bin.zip"), "zip bytes");
  EXPECT_EQ(server.seen().at(0).range, "") << "a download asks for the whole file";
}

TEST_F(Download, FailureLeavesNoFile) {
  // This path has no route, so its download fails with 404; the older file must go as well, or it
  // could pass for the result of the new download.
  write_bytes("gone.zip", "an earlier download");
  TestRoute cut = answer(200, "application/zip", std::string(2000, 'c'));
  // The connection ends after 1000 of 2000 bytes. The status had already arrived, so the error is
  // a partial file with http 200.
  cut.split = 1000;
  cut.then = TestRoute::Then::cut;
  server.set("/aux/cut.zip", cut);
  server.set("/aux/page.zip", answer(500, "text/html", "<html>oops</html>"));
  struct Case {
    const char* path;
    // A download adds the HTTP status to libcurl's text, which a probe's error does not have.
    std::string error;
    int http_code;
  } cases[] = {
      {"gone.zip", "HTTP response code said error (http 404)", 404},
      {"cut.zip", "Transferred a partial file (http 200)", 200},
      {"page.zip", "HTTP response code said error (http 500)", 500},
  };
  for (const auto& c : cases) {
    const DownloadResult r = download_file(server.url("/aux/"), c.path, handle.get(), nullptr);
    EXPECT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.problem.detail, c.error) << c.path;
    EXPECT_EQ(r.http_code, c.http_code) << c.path;
    EXPECT_FALSE(fs::exists(c.path)) << c.path;
  }
}

TEST_F(Download, PathOutsideTheGameFolderIsRefusedBeforeAnyRequest) {
  // The game folder is placed one level down so that a file written to its parent would still land
  // in the temporary folder, where the listing at the end finds it.
  fs::create_directory("game");
  fs::current_path("game");
  server.set("/aux/x.zip", answer(200, "application/zip", "zip bytes"));
  // Covers absolute paths, climbing out with either slash, also from within a subfolder, drive
  // letters with and without a slash, a stream name, and the bare parent folder.
  for (const char* path : {"/tmp/x.zip", "\\x.zip", "../x.zip", "..\\x.zip", "gfx/../../x.zip",
                           "gfx\\..\\x.zip", "C:x.zip", "C:\\x.zip", "x.zip:stream", ".."}) {
    const DownloadResult r = download_file(server.url("/aux/"), path, handle.get(), nullptr);
    EXPECT_FALSE(r.ok()) << path;
    // The refusal ends with the path; a file the system could not open has its reason in brackets
    // after it.
    EXPECT_EQ(r.problem.detail, std::string("Failed to open output file: ") + path);
    EXPECT_EQ(r.http_code, 0) << path;
  }
  EXPECT_EQ(server.total_requests(), 0);
  EXPECT_EQ(files_in(folder.path()), std::vector<std::string>{"game"}) << "nothing was created";
}

TEST_F(Download, NullHandleFailsWithTheLibrarysMessage) {
  server.set("/aux/x.zip", answer(200, "application/zip", "zip bytes"));
  RecordingDisplay display;
  RunState run(display);  // no handle
  run.settle_on_host(server.url("/aux/"));
  DownloadResult r;
  // With a null handle in the call the run's own is used, and this run has none either. The null
  // reaches libcurl, whose error text becomes the result, and no request goes out.
  EXPECT_FALSE(run.download("x.zip", nullptr, false, &r));
  EXPECT_EQ(r.problem.detail, "A libcurl function was given a bad argument");
  EXPECT_EQ(r.http_code, 0);
  EXPECT_FALSE(fs::exists("x.zip"));
  EXPECT_EQ(server.total_requests(), 0);
  EXPECT_EQ(run.first_error_copy(), r.problem.detail);
}

TEST_F(Download, AfterOneFailureNoFurtherRequestIsMade) {
  server.set("/aux/b.zip", answer(200, "application/zip", "zip bytes"));
  ServedRun served(handle.get(), server.url("/aux/"));
  RunState& run = served.run;
  DownloadResult r;
  // There is no route for a.zip, so this 404 is the failure that takes the run offline.
  EXPECT_FALSE(run.download("a.zip", nullptr, false, &r));
  EXPECT_EQ(run.first_error_copy(), "HTTP response code said error (http 404)");
  EXPECT_TRUE(run.offline.load());

  DownloadResult untouched;
  // A marker to show that a download refused because the run is offline does not write to the
  // caller's result at all.
  untouched.problem.detail = "untouched";
  EXPECT_FALSE(run.download("b.zip", nullptr, false, &untouched));
  EXPECT_EQ(untouched.problem.detail, "untouched");
  // A handle of the caller's own does not get round the offline state, and the result pointer may
  // be null.
  EXPECT_FALSE(run.download("b.zip", handle.get(), true, nullptr));
  EXPECT_EQ(server.requests("/aux/b.zip"), 0);
  EXPECT_EQ(server.total_requests(), 1);
  EXPECT_FALSE(fs::exists("b.zip"));
  EXPECT_EQ(run.first_error_copy(), "HTTP response code said error (http 404)") << "the first failure stays";
}

TEST_F(Download, BodyBeyondTheBoundIsRefusedAndLeavesNoFile) {
  server.set("/aux/big.zip", answer(200, "application/zip", std::string(5000, 'b')));
  ServedRun served(handle.get(), server.url("/aux/"));
  RunState& run = served.run;
  DownloadResult r;
  // The last argument is the most bytes accepted: 4999 for a body of 5000 is one too few.
  EXPECT_FALSE(run.download("big.zip", nullptr, false, &r, 4999));
  EXPECT_EQ(r.problem.fault, Fault::too_large);

  EXPECT_EQ(r.problem.detail, "the update server sent more than 4999 bytes, more than this file can be");
  EXPECT_FALSE(fs::exists("big.zip"));
  EXPECT_TRUE(run.offline.load()) << "a host that sends too much is the host's fault";
  // The outcome is offline even though the run is reported as done: a recorded host fault
  // outweighs that.
  EXPECT_EQ(run.result(true).outcome, Outcome::offline);
  EXPECT_EQ(problem_text(run.result(true).problem),
            "big.zip: " + r.problem.detail + " (" + run.base_url() + ")");

  // Needs a run of its own, since the first one is offline now and would refuse before asking the
  // server.
  ServedRun exact(handle.get(), server.url("/aux/"));
  EXPECT_TRUE(exact.run.download("big.zip", nullptr, false, nullptr, 5000)) << "the bound itself is allowed";
}

TEST_F(Download, FileThatCannotBeWrittenHereIsThisComputersFault) {
  server.set("/aux/taken.zip", answer(200, "application/zip", "zip bytes"));
  // A folder with something in it cannot be replaced by a file, which makes opening the target
  // fail on this computer while the host's answer is fine.
  fs::create_directories("taken.zip/inside");
  ServedRun served(handle.get(), server.url("/aux/"));
  RunState& run = served.run;
  DownloadResult r;
  EXPECT_FALSE(run.download("taken.zip", nullptr, false, &r));
  EXPECT_EQ(r.problem.fault, Fault::system);
  // Only the beginning is fixed; the text in the brackets is the system's and differs between
  // platforms.
  EXPECT_EQ(r.problem.detail.rfind("Failed to open output file: taken.zip (", 0), 0u) << r.problem.detail;
  EXPECT_FALSE(run.offline.load()) << "the host did nothing wrong: other hosts would not help";
  EXPECT_EQ(run.result(false).outcome, Outcome::failed);
  EXPECT_TRUE(fs::is_directory("taken.zip/inside"));
}

TEST_F(Download, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  server.set("/aux/a.zip", answer(200, "application/zip", "zip bytes"));
  write_bytes("precious.txt", "the player's file");
  std::error_code made;
  // The error code form does not throw, so where links are not permitted the test is skipped
  // instead of failing.
  fs::create_symlink("precious.txt", "a.zip", made);
  if (made) GTEST_SKIP() << "symbolic links cannot be made here: " << made.message();
  const DownloadResult r = download_file(server.url("/aux/"), "a.zip", handle.get(), nullptr);
  EXPECT_TRUE(r.ok()) << r.problem.detail;
  // The link itself has to be gone: writing through it would have put the archive's bytes into
  // precious.txt.
  EXPECT_FALSE(fs::is_symlink("a.zip"));
  EXPECT_EQ(read_bytes("a.zip"), "zip bytes");
  EXPECT_EQ(read_bytes("precious.txt"), "the player's file");
}

TEST(RunResult, TheComputersFaultsDecideBeforeTheHostsAndTheFirstOfEachIsShown) {
  const RunProblem refused{Fault::row_refused, "..\\x", "http://h/", "the path leaves the game folder"};
  const RunProblem damaged{Fault::bad_archive, "a.pak", "http://h/", "the member is damaged"};
  // A fault of this computer names no host, so its text ends without the URL in brackets that the
  // host faults have.
  const RunProblem full{Fault::system, "b.pak", "", "the file cannot be written: No space left on device"};
  struct Case {
    const char* name;
    std::vector<RunProblem> problems;
    // Passed to result(). Without problems it chooses between ready and self_update; in the cases
    // with problems the fault decides the outcome.
    bool done;
    Outcome outcome;
    std::string shown;
  } cases[] = {
      {"nothing went wrong", {}, true, Outcome::ready, ""},
      {"nothing went wrong, not done", {}, false, Outcome::self_update, ""},
      {"a refused row",
       {refused},
       true,
       Outcome::offline,
       "..\\x: the update server's row for this file was refused: the path leaves the game folder "
       "(http://h/)"},
      {"two host faults: the first",
       {damaged, refused},
       true,
       Outcome::offline,
       "a.pak: the update server sent a damaged archive: the member is damaged (http://h/)"},
      {"disk full after a host fault",
       {refused, full},
       false,
       Outcome::failed,
       "b.pak: the file cannot be written: No space left on device"},
  };
  for (const auto& c : cases) {
    RecordingDisplay display;
    RunState run(display);
    for (const auto& p : c.problems) run.record(p);
    const RunResult r = run.result(c.done);
    EXPECT_EQ(r.outcome, c.outcome) << c.name;
    // Ready and self_update have no problem to show, so their text is taken as empty and not read
    // from the result.
    EXPECT_EQ(r.outcome == Outcome::ready || r.outcome == Outcome::self_update ? "" : problem_text(r.problem),
              c.shown)
        << c.name;
    // The first error is the first one recorded, whatever its kind. In the last case that is the
    // refused row, while the result shows the full disk.
    EXPECT_EQ(run.first_error_copy(), c.problems.empty() ? "" : problem_text(c.problems.front())) << c.name;
  }
}

TEST(CacheBusting, EachThreadDrawsItsOwnNumbers) {
  // rand() gave every process the same first number; fresh threads stand in for fresh starts.
  std::set<std::string> firsts;
  // Each thread is joined before the next one starts, so the set needs no lock.
  for (int i = 0; i < 8; ++i) std::thread([&] { firsts.insert(cache_busting_query()); }).join();
  // At least seven different numbers out of eight: a single chance repeat is allowed, a shared
  // starting number is not.
  EXPECT_GT(firsts.size(), 6u);
}

TEST_F(Download, FileBarFollowsTheBytesReceived) {
  TestRoute halves = answer(200, "application/zip", std::string(2000, 'h'));
  halves.split = 1000;
  RecordingDisplay display;
  halves.then = TestRoute::Then::hold;
  // The server keeps back the second half until the bar has shown the first. Otherwise both halves
  // could arrive together and the bar might never stand at 500.
  halves.hold = [&] {
    wait_until([&] {
      const auto bar = display.bar_positions(control::file_bar);
      return std::find(bar.begin(), bar.end(), 500) != bar.end();
    });
  };
  server.set("/aux/Patch.txt", halves);
  RunState run(display, {.handle = handle.get()});
  run.settle_on_host(server.url("/aux/"));
  ASSERT_TRUE(run.download("Patch.txt", nullptr, true, nullptr)) << run.first_error_copy();
  const auto bar = display.bar_positions(control::file_bar);
  // The bar has 1000 steps, so 1000 of 2000 bytes is position 500. It is set to one more and then
  // to the position itself, so the pair 501, 500 is looked for, and 1001, 1000 at the end.
  const auto at_half =
      std::adjacent_find(bar.begin(), bar.end(), [](int a, int b) { return a == 501 && b == 500; });
  EXPECT_NE(at_half, bar.end()) << "1000 of 2000 bytes";
  ASSERT_GE(bar.size(), 2u);
  EXPECT_EQ(bar[bar.size() - 2], 1001);
  EXPECT_EQ(bar.back(), 1000);
  const auto calls = display.calls();
  EXPECT_EQ(calls.front(), (RecordingDisplay::Call{RecordingDisplay::Call::show, control::file_bar, ""}));
  // A single download moves only the file's bar; the overall bar gets no position from it.
  EXPECT_EQ(display.bar_positions(control::overall_bar), std::vector<int>{});
}

TEST_F(Download, StalledTransferEndsAtTheLowSpeedLimit) {
  // One second without enough data ends the transfer, which keeps the test short. The server sends
  // 100 of 4000 bytes and then goes quiet with the connection open.
  seams::transfer_settings().low_speed_time_s = 1;
  TestRoute stalled = answer(200, "application/zip", std::string(4000, 's'));
  stalled.split = 100;
  stalled.then = TestRoute::Then::stall;
  server.set("/aux/stalled.zip", stalled);
  const DownloadResult r = download_file(server.url("/aux/"), "stalled.zip", handle.get(), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.problem.detail, "Timeout was reached (http 200)");
  EXPECT_FALSE(fs::exists("stalled.zip"));
}

TEST_F(Download, FollowsAtMostFiveRedirects) {
  // /hop/N redirects to /hop/N-1; /hop/0 is the file.
  server.set("/hop/0", answer(200, "application/zip", "arrived"));
  for (int i = 1; i <= 6; ++i)
    server.set("/hop/" + std::to_string(i), redirect_to("/hop/" + std::to_string(i - 1)));
  // From /hop/5 it takes exactly five redirects to reach /hop/0, the most that are followed.
  DownloadResult r = download_file(server.url("/hop/"), "5", handle.get(), nullptr);
  EXPECT_TRUE(r.ok()) << r.problem.detail;
  EXPECT_EQ(read_bytes("5"), "arrived");
  // Compared in full, without a query: the redirect's location has none, and the one on the first
  // URL is not carried over.
  EXPECT_EQ(r.effective_url, server.url("/hop/0"));

  // One step further: the fifth redirect leads to /hop/1, whose own redirect would be the sixth,
  // so the request count of /hop/0 stays at the one from before.
  r = download_file(server.url("/hop/"), "6", handle.get(), nullptr);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.problem.detail, "Number of redirects hit maximum amount (http 302)");
  EXPECT_FALSE(fs::exists("6"));
  EXPECT_EQ(server.requests("/hop/0"), 1) << "the sixth redirect is not followed";

  server.set("/loop", redirect_to("/loop", 301));
  r = download_file(server.url("/"), "loop", handle.get(), nullptr);
  EXPECT_EQ(r.problem.detail, "Number of redirects hit maximum amount (http 301)");
  // The first request and the five redirects followed make six; the answer to the sixth is not
  // followed any more.
  EXPECT_EQ(server.requests("/loop"), 6);
}

TEST_F(Download, RedirectLeavesTheWebOnlyToFail) {
  // The ftp address has the test server's own port, so something does listen there: the refusal
  // comes from the protocol and not from a failed connection.
  server.set("/aux/ftp.zip", redirect_to("ftp://127.0.0.1:" + std::to_string(server.port()) + "/x.zip"));
  server.set("/aux/file.zip", redirect_to("file:///etc/hostname"));
  for (const char* path : {"ftp.zip", "file.zip"}) {
    const DownloadResult r = download_file(server.url("/aux/"), path, handle.get(), nullptr);
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.problem.detail, "Unsupported protocol (http 302)") << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  // One request for each path, the one that was answered with the redirect.
  EXPECT_EQ(server.total_requests(), 2);
}

TEST_F(Download, RedirectFromHttpsStaysOnHttps) {
  TestHttpServer& tls = test_tls_server();
  // The fixture resets only the plain server. The TLS server is shared between tests, so it is
  // cleared by hand here and again at the end.
  tls.reset();
  // Without this authority file the TLS server's certificate would not be accepted, and the https
  // cases would fail before any redirect.
  seams::transfer_settings().ca_file = tls.ca_file();
  server.set("/plain/x.zip", answer(200, "application/zip", "plain"));
  tls.set("/secure/x.zip", answer(200, "application/zip", "secure"));
  tls.set("/down/x.zip", redirect_to(server.url("/plain/x.zip")));
  tls.set("/across/x.zip", redirect_to(tls.url("/secure/x.zip")));
  server.set("/up/x.zip", redirect_to(tls.url("/secure/x.zip")));
  struct Case {
    std::string base;
    std::string body;  // empty: refused
  } cases[] = {
      {tls.url("/secure/"), "secure"},
      {tls.url("/across/"), "secure"},
      {tls.url("/down/"), ""},
      {server.url("/up/"), "secure"},
  };
  for (const auto& c : cases) {
    const DownloadResult r = download_file(c.base, "x.zip", handle.get(), nullptr);
    // The case before has left an x.zip behind, so this also shows that a refused redirect removes
    // the older file.
    if (c.body.empty()) {
      EXPECT_EQ(r.problem.detail, "Unsupported protocol (http 302)") << c.base;
      EXPECT_FALSE(fs::exists("x.zip")) << c.base;
    } else {
      EXPECT_TRUE(r.ok()) << c.base << ": " << r.problem.detail;
      EXPECT_EQ(read_bytes("x.zip"), c.body) << c.base;
    }
  }
  EXPECT_EQ(server.requests("/plain/x.zip"), 0) << "the way down to http is never taken";
  tls.reset();
}

TEST_F(Download, HttpsServerThatTheCaFileDoesNotVouchForIsRefused) {
  TestHttpServer& tls = test_tls_server();
  tls.reset();
  tls.set("/secure/x.zip", answer(200, "application/zip", "secure"));
  // A valid certificate file that has nothing to do with the TLS server, so the refusal is about
  // trust and not about a file that cannot be read.
  write_unrelated_certificate("other-ca.pem");
  seams::transfer_settings().ca_file = "other-ca.pem";
  const DownloadResult refused = download_file(tls.url("/secure/"), "x.zip", handle.get(), nullptr);
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists("x.zip"));
  // The certificate is checked during the handshake, before the request is sent, so the server
  // counts nothing for this path.
  EXPECT_EQ(tls.requests("/secure/x.zip"), 0) << "nothing is asked of a server that is not trusted";

  // The same handle goes on with the right authority: a refusal leaves nothing behind in it.
  seams::transfer_settings().ca_file = tls.ca_file();
  const DownloadResult trusted = download_file(tls.url("/secure/"), "x.zip", handle.get(), nullptr);
  EXPECT_TRUE(trusted.ok()) << trusted.problem.detail;
  EXPECT_EQ(read_bytes("x.zip"), "secure");
  tls.reset();
}

}  // namespace
