/*
 * Checks the parts around a download that need no server: which update hosts are tried and in what
 * order, what the connection log contains, which failures are worth another try, and when a
 * transfer is too slow. Host names pass through two steps, first host_candidates, which picks them
 * by the build's switches, then expand_hosts, which adds the other scheme; update_hosts gives the
 * finished list. The log tests write to the real log path and start the file anew, as it is shared
 * between them.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "net/build_hosts.h"
#include "net/connection_log.h"
#include "net/transfers.h"
#include "platform/file_system.h"
#include "support/log_reader.h"

namespace {

using Hosts = std::vector<std::string>;

TEST(HostTable, ExpandsCandidatesIntoBothSchemes) {
  struct Case {
    Hosts candidates;
    Hosts expected;
  } cases[] = {
      {{"https://x/"}, {"https://x/", "http://x/"}},
      {{"http://x/aux/"}, {"http://x/aux/", "https://x/aux/"}},
      {{"x/aux/"}, {"https://x/aux/", "http://x/aux/"}},
      {{"ftp://x/"}, {"ftp://x/"}},
      {{"HTTP://x/"}, {"HTTP://x/"}},
      {{"", "http://a/", ""}, {"http://a/", "https://a/"}},
      {{"http://a/", "https://a/", "a/"}, {"http://a/", "https://a/"}},
      {{"https://q/", "http://m/aux/"}, {"https://q/", "http://q/", "http://m/aux/", "https://m/aux/"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_hosts(c.candidates), c.expected);
}

TEST(HostTable, SchemeTwinAndAddOnce) {
  EXPECT_EQ(scheme_twin("https://h/p/"), "http://h/p/");
  EXPECT_EQ(scheme_twin("http://h/p/"), "https://h/p/");
  EXPECT_EQ(scheme_twin("Http://h/"), "");
  EXPECT_EQ(scheme_twin("h/"), "");
  Hosts list;
  add_host_once(list, "");
  add_host_once(list, "http://a/");
  add_host_once(list, "http://a/");
  add_host_once(list, "http://A/");
  EXPECT_EQ(list, (Hosts{"http://a/", "http://A/"}));
}

TEST(HostTable, SwitchesSelectCandidates) {
  // Short, distinct names show in each expected URL where it came from; "m:81" also shows that a
  // port is kept.
  const HostNames names{"q", "m:81", "z", "s", "10.0.0.1"};
  struct Case {
    // The first four values are only_ip, only_main, only_main_and_zenith and only_quill. They
    // alone explain the expected lists; the last two values choose no host.
    HostSwitches switches;
    Hosts expected;
  } cases[] = {
      {build_switches, {"http://m:81/aux/"}},
      {{false, false, false, false, true, false},
       {"https://q/", "http://m:81/aux/", "http://z/updater/aux/", "http://s/updater/aux/"}},
      {{false, false, true, false, true, false}, {"http://m:81/aux/", "http://z/updater/aux/"}},
      {{false, false, false, true, true, false}, {"https://q/"}},
      {{true, true, true, true, true, false}, {"http://10.0.0.1/updater/aux/"}},
      // Narrowest first: only_ip, only_main, only_quill, only_main_and_zenith.
      {{false, true, false, true, false, true}, {"http://m:81/aux/"}},
      {{false, false, true, true, false, false}, {"https://q/"}},
      {{true, false, true, false, false, false}, {"http://10.0.0.1/updater/aux/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_candidates(names, c.switches), c.expected);
  EXPECT_EQ(host_candidates({"q", "", "z", "s", "i"}, build_switches), (Hosts{""}))
      << "a host without a name is empty";
}

TEST(HostTable, ThisBuildHasTheMainHostOverBothSchemes) {
  const auto& hosts = update_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  // Taken from the build, so the test holds whatever the main host is called.
  const std::string main = build_host_names().main;
  EXPECT_EQ(hosts[0], "http://" + main + "/aux/");
  EXPECT_EQ(hosts[1], "https://" + main + "/aux/");
  // The same address both times, so a reference to the list stays good after later calls.
  EXPECT_EQ(&update_hosts(), &hosts) << "built once";
}

TEST(ConnectionLog, PrintableExcerpt) {
  using ConnectionLog::printable_excerpt;
  // CR and LF each give a "|" here. A zero byte ends the excerpt even within the given length, and
  // bytes outside printable ASCII become ".".
  EXPECT_EQ(printable_excerpt("OK\r\nnext", 160), "OK||next");
  EXPECT_EQ(printable_excerpt("A\0B", 3), "A");
  EXPECT_EQ(printable_excerpt("\t", 1), ".");
  EXPECT_EQ(printable_excerpt("0123456789", 4), "0123");
  EXPECT_EQ(printable_excerpt("\x7F\x80\xFF~ ", 5), "...~ ");
  EXPECT_EQ(printable_excerpt("", 10), "");
}

TEST(ConnectionLog, PathIsBesideTheLauncher) {
  EXPECT_EQ(ConnectionLog::log_path_in(FilePath("D:\\Game", FilePath::folder)).text(),
            "D:\\Game\\last_conn.log");
  // Joining an empty folder with a backslash would name the root of the drive instead.
  EXPECT_EQ(ConnectionLog::log_path_in(FilePath()).text(), "last_conn.log")
      << "an empty folder: the current one";
}

TEST(ConnectionLog, EntriesAreStampedAndContinuationLinesAreNot) {
  ConnectionLog::log_line("first", true);
  ConnectionLog::log_line("second\n         error: broken");
  // Read raw, because log_entries() returns the entries without their stamps.
  const std::string raw = read_bytes(platform::native_path(ConnectionLog::connection_log_path().text()));
  // A stamp such as "[05:10:31] " takes 11 characters. The first entry ends after 11 + 5 + 2 = 18
  // bytes, so the text of the second begins at 18 + 11 = 29. The line feed within the second entry
  // is written as CR LF too.
  ASSERT_EQ(raw.size(), 11 + 5 + 2 + 11 + 6 + 2 + 22 + 2u);
  EXPECT_TRUE(raw[0] == '[' && raw[3] == ':' && raw[6] == ':' && raw[9] == ']') << raw;
  EXPECT_EQ(raw.substr(11, 7), "first\r\n");
  EXPECT_EQ(raw.substr(29), "second\r\n         error: broken\r\n");
  // A new check starts the file anew.
  ConnectionLog::log_line("again", true);
  EXPECT_EQ(log_entries(), (std::vector<std::string>{"again"}));
}

TEST(ConnectionLog, HeaderListsTheDiagnostics) {
  EXPECT_EQ(ConnectionLog::write_log_header(-1, update_hosts()), 2);
  const auto entries = log_entries();
  // Nine fixed lines and one for each of the two hosts.
  ASSERT_EQ(entries.size(), 11u);
  EXPECT_TRUE(entries[0].starts_with("=== ravenmoor Launcher | 20")) << entries[0];
  EXPECT_TRUE(entries[0].ends_with(" ===")) << entries[0];
  // The date is there for its length alone: the time is written with a fixed width.
  EXPECT_EQ(entries[0].size(), std::string("=== ravenmoor Launcher | 2026-12-15 05:10:31 ===").size());
  EXPECT_EQ(entries[1], std::string("build: ") + build_label());
  EXPECT_EQ(entries[2], std::string("curl: ") + curl_version());
  EXPECT_EQ(entries[3], "ssl: available");
  // only_main and only_main_and_zenith are both on. The narrower one wins, which is why no zenith
  // host is listed below.
  EXPECT_EQ(entries[4],
            "flags: only_ip=0 only_main=1 only_main_and_zenith=1 only_quill=0 ignore_conn_errors=1 "
            "simulate_failure=0");
  EXPECT_EQ(entries[5], "dir: " + launcher_folder().text());
  EXPECT_EQ(entries[6], "log: " + ConnectionLog::connection_log_path().text());
  EXPECT_EQ(entries[7], "patch file: Patch.txt");
  EXPECT_EQ(entries[8], "installed version: -1");
  EXPECT_EQ(entries[9], "host[1]: " + update_hosts()[0]);
  EXPECT_EQ(entries[10], "host[2]: " + update_hosts()[1]);
}

// Worth another try are server errors, 429 and transfers that broke off, timed out or got no
// answer. A host that cannot be reached or verified, a 404 or a failed local write would most
// likely fail the same way again.
TEST(Retries, OnlyTransientFailuresAreTriedAgainOnTheSameHost) {
  struct Case {
    CURLcode code;
    // 0 where no response came. The status alone cannot decide: a transfer cut short may still
    // have answered 200.
    long http;
    bool again;
  } cases[] = {
      {CURLE_HTTP_RETURNED_ERROR, 503, true},
      {CURLE_HTTP_RETURNED_ERROR, 500, true},
      {CURLE_HTTP_RETURNED_ERROR, 429, true},
      {CURLE_HTTP_RETURNED_ERROR, 404, false},
      {CURLE_HTTP_RETURNED_ERROR, 416, false},
      {CURLE_PARTIAL_FILE, 200, true},
      {CURLE_RECV_ERROR, 200, true},
      {CURLE_OPERATION_TIMEDOUT, 0, true},
      {CURLE_GOT_NOTHING, 0, true},
      {CURLE_COULDNT_CONNECT, 0, false},
      {CURLE_COULDNT_RESOLVE_HOST, 0, false},
      {CURLE_WRITE_ERROR, 200, false},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_transient_failure(c.code, c.http), c.again) << c.code << " " << c.http;
}

}  // namespace

namespace {

// The low-speed rule: fewer than 512 bytes a second over 30 seconds ends a transfer, counted over
// exactly the last 30 seconds whatever came before them.
TEST(LowSpeedWatch, EndsATransferOnlyAfterAWholePeriodBelowTheLimit) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    // Bytes so far, not per look. The limit for a period is 512 * 30 = 15360: 15000 bytes after 30
    // seconds are too few, exactly 15360 are enough. After a burst in the first second, the look
    // at 30 still has it in its period and the look at 31 no longer does. A count that falls, as
    // at 25 in the last case, starts a new period, which is full at 55.
    std::vector<std::pair<int, std::uint64_t>> looks;  // second of the transfer, bytes so far
    int ends_at;                                       // the look that ends it; -1: none
  } cases[] = {
      {"nothing ever comes", {{0, 0}, {10, 0}, {29, 0}, {30, 0}}, 3},
      {"a burst, then quiet", {{0, 0}, {1, 10'000'000}, {30, 10'000'000}, {31, 10'000'000}}, 3},
      {"a trickle below the limit", {{0, 0}, {10, 5000}, {20, 10000}, {30, 15000}}, 3},
      {"steady at the limit", {{0, 0}, {10, 5120}, {20, 10240}, {30, 15360}, {40, 20480}}, -1},
      {"quiet for less than a period", {{0, 0}, {1, 100'000}, {29, 100'000}, {30, 200'000}}, -1},
      {"a redirect starts the count anew", {{0, 0}, {20, 100'000}, {25, 10}, {50, 10}, {55, 10}}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LowSpeedWatch watch(512, 30);
    // The times are made up and passed in, so no case has to wait.
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    int ended = -1;
    for (std::size_t i = 0; i < c.looks.size() && ended < 0; ++i)
      if (watch.too_slow(start + seconds(c.looks[i].first), c.looks[i].second)) ended = static_cast<int>(i);
    EXPECT_EQ(ended, c.ends_at);
  }
}

}  // namespace
