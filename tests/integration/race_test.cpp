// The host race against a real HTTP server: who wins, what the log says, what a lost race leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <set>

#include "net/race.h"
#include "server_test.h"
#include "support/log_reader.h"
#include "support/recording_display.h"
#include "support/seams.h"

namespace {

// Races hosts served on this machine through race_hosts, then checks what the race leaves behind:
// the run's base URL, offline flag, first error and usable file hosts, the display calls and the
// log. A test fills hosts and sets its routes before it races; run was given the address of hosts,
// so it sees what is assigned later. The log is cleared during set-up, so entry 0 is the race's
// opening line, followed by one entry per host in list order and a result line. Probes that lost
// may outlive race_hosts, so teardown waits for them before the shared transfer settings are put
// back.
struct Race : ServerTest {
  RecordingDisplay display;
  std::vector<UpdateHost> hosts;
  // Declared after display and hosts because it refers to both: members are built in this order
  // and destroyed in reverse.
  RunState run{display, {.hosts = &hosts}};

  void SetUp() override {
    ServerTest::SetUp();
    clear_log();
  }
  // Called by the base teardown after the server has let go of held answers and before the
  // transfer settings are restored, so no probe thread reads the settings while they are being
  // written.
  void finish_background_work() override { run.wait_for_race_probes(); }
};

// The body is longer than the one byte a probe asks for, so a good answer is logged as http=206
// with len=1. The type is text/plain because a web page's type would make the probe fail.
TestRoute manifest_byte() {
  TestRoute r;
  r.body = "launcher.ver*3\n";
  r.content_type = "text/plain";
  return r;
}

// The slow host comes first in the list, so a race that merely took the first entry would fail
// here.
TEST_F(Race, FirstAnswerWinsAndTheSlowerHostIsAborted) {
  hosts = {server.url("/slow/"), server.url("/fast/")};
  TestRoute slow = manifest_byte();
  slow.delay = std::chrono::seconds(5);
  server.set("/slow/Patch.txt", slow);
  server.set("/fast/Patch.txt", manifest_byte());

  ASSERT_TRUE(race_hosts(run));
  EXPECT_EQ(run.base_url(), hosts[1]);
  EXPECT_FALSE(run.offline.load());
  EXPECT_EQ(run.first_error_copy(), "");
  // The whole list of calls is compared, so an extra or repeated text during the race fails too.
  EXPECT_EQ(display.calls(), (std::vector<RecordingDisplay::Call>{
                                 {RecordingDisplay::Call::text, control::status_line, "Connecting..."},
                                 {RecordingDisplay::Call::text, control::detail_line, ""}}));

  const auto log = log_entries_after_clear();
  // Two hosts give four entries: the opening line, one for each host, and the result. The size is
  // asserted first because the checks below index into the list.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0], "connecting to 2 host(s)");
  // "  [%u] %-7s %s http=%ld type=%s len=%.0f ip=%s %.0fms"
  EXPECT_TRUE(std::regex_match(
      log[1], std::regex(R"(  \[1\] failed  )" + escaped(hosts[0]) +
                         // Aborted before or after it reached the server, depending on the machine's load.
                         R"( http=0 type=- len=-1 ip=(127\.0\.0\.1|-) \d+ms)"
                         "\n         error: Operation was aborted by an application callback")))
      << log[1];
  EXPECT_TRUE(
      std::regex_match(log[2], std::regex(R"(  \[2\] WINNER  )" + escaped(hosts[1]) +
                                          R"( http=206 type=text/plain len=1 ip=127\.0\.0\.1 \d+ms)")))
      << log[2] << "\n(answered at the probe URL itself: no redirected-to line)";
  EXPECT_EQ(log[3], "result: using " + hosts[1]);
}

// A probe held inside its library, where it cannot look at the winner flag (as in a TLS handshake
// loading its certificates): connecting to 127.0.0.2 waits until the test lets it go, or 20 s.
struct HeldProbe {
  // Static because libcurl takes a plain function, and open_socket ignores its user pointer. The
  // probe threads and the test share the three flags under this lock.
  static inline std::mutex lock;
  static inline std::condition_variable changed;
  static inline bool released = false, holding = false, held_to_the_end = false;

  // The winner connects only once the other probe is held, so the race is decided while it is.
  static curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    const auto* a = reinterpret_cast<const unsigned char*>(address->addr.sa_data);  // port, then address
    if (address->family == AF_INET && a[2] == 127 && a[3] == 0 && a[4] == 0) {
      std::unique_lock held(lock);
      if (a[5] == 2) {
        holding = true;
        changed.notify_all();
        // wait_for gives false only when the time ran out with released still false, so
        // held_to_the_end becomes true just when nobody let the probe go within 20 s.
        held_to_the_end = !changed.wait_for(held, std::chrono::seconds(20), [] { return released; });
      } else {
        // The flag is the wait's condition, so a notification sent before this thread got here is
        // not lost.
        changed.wait_for(held, std::chrono::seconds(20), [] { return holding; });
      }
    }
    // Reached with the lock given up; both probes get an ordinary socket, and the held one goes on
    // from here once released.
    return socket(address->family, address->socktype, address->protocol);
  }
  // Has the signature of curl_easy_init, so it can stand in for it in the transfer settings. The
  // handle belongs to whoever asked for it.
  static CURL* create_handle() {
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    return h;
  }
  static void release() {
    std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  }
};

TEST_F(Race, AProbeTheWinnerCannotReachDoesNotHoldTheRace) {
  // The probe is stopped when it asks for its socket, before any connection, so it does not matter
  // whether something listens on that port.
  const std::string held_host = "http://127.0.0.2:1/aux/";
  hosts = {held_host, server.url("/fast/")};
  server.set("/fast/Patch.txt", manifest_byte());
  seams::transfer_settings().create_handle = HeldProbe::create_handle;
  {
    std::unique_lock held(HeldProbe::lock);
    // The flags are static and keep their values when the test is repeated in one process; a
    // leftover released would let the probe straight through.
    HeldProbe::released = HeldProbe::holding = HeldProbe::held_to_the_end = false;
  }

  // Kept in a variable and asserted only after the release: an assertion failing here would leave
  // the test with the probe still held.
  const bool won = race_hosts(run);
  bool still_held;
  {
    std::lock_guard held(HeldProbe::lock);
    // Must be read before release(), which sets released and would make this false whatever the
    // race did.
    still_held = HeldProbe::holding && !HeldProbe::released;
  }
  HeldProbe::release();
  // Once the probes have ended, the create_handle setting can be changed and held_to_the_end read
  // without the lock.
  run.wait_for_race_probes();
  seams::transfer_settings().create_handle = curl_easy_init;

  ASSERT_TRUE(won);
  EXPECT_EQ(run.base_url(), hosts[1]);
  EXPECT_TRUE(still_held) << "the race was decided while the held probe was still inside its library";
  EXPECT_FALSE(HeldProbe::held_to_the_end) << "the race waited for the held probe";
  const auto log = log_entries_after_clear();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[1].ends_with("\n         error: Operation was aborted by an application callback"))
      << log[1];
  // Cut short, not failed on its own: files may still be asked of it after the winner.
  EXPECT_EQ(run.file_hosts.usable(), (std::vector<UpdateHost>{hosts[1], hosts[0]}));
}

// The redirect target is a second line within the host's own entry, so one host still gives three
// entries. The entry names both the base URL and the final one.
TEST_F(Race, RedirectedWinnerIsLoggedWithItsFinalUrl) {
  hosts = {server.url("/aux/")};
  TestRoute moved;
  moved.status = 302;
  moved.location = server.url("/elsewhere/Patch.txt");
  server.set("/aux/Patch.txt", moved);
  server.set("/elsewhere/Patch.txt", manifest_byte());

  ASSERT_TRUE(race_hosts(run));
  EXPECT_EQ(run.base_url(), hosts[0]) << "later downloads still go to the base URL";
  const auto log = log_entries_after_clear();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_TRUE(std::regex_match(log[1], std::regex(R"(  \[1\] WINNER  )" + escaped(hosts[0]) +
                                                  R"( http=206 type=text/plain len=1 ip=127\.0\.0\.1 \d+ms)"
                                                  "\n         redirected to " +
                                                  escaped(server.url("/elsewhere/Patch.txt")))))
      << log[1];
}

TEST_F(Race, NoAnswerGivesOneMessageAndGoesOffline) {
  TestRoute page = manifest_byte();
  page.content_type = "text/html";
  server.set("/page/Patch.txt", page);
  struct Case {
    const char* name;
    std::vector<UpdateHost> hosts;
    std::string earlier_error;
    // Hosts that failed with the same text share one mention, while different texts are joined
    // with " / " in host order; the number of attempts counts every host either way.
    std::string first_error;
    std::vector<std::string> errors;  // of the entries, in host order
    CURL* (*create_handle)() = curl_easy_init;
  } cases[] = {
      {"name that no resolver knows",
       {"http://nothing.ravenmoor.invalid/aux/", "https://nothing.ravenmoor.invalid/aux/"},
       "",
       "Couldn't connect to the update server (2 attempts): Couldn't resolve host name",
       {"Couldn't resolve host name", "Couldn't resolve host name"}},
      {"missing manifest and a web page",
       {server.url("/missing/"), server.url("/page/")},
       "",
       "Couldn't connect to the update server (2 attempts): HTTP response code said error / "
       "answered with a web page (text/html), not the patch manifest",
       {"HTTP response code said error", "answered with a web page (text/html), not the patch manifest"}},
      {"an earlier failure of the run",
       {server.url("/missing/")},
       "earlier",
       "earlier",
       {"HTTP response code said error"}},
      {"no transfer handle",
       {server.url("/aux/"), server.url("/aux/")},
       "",
       "Couldn't connect to the update server (2 attempts): Failed to init CURL handle",
       {"Failed to init CURL handle", "Failed to init CURL handle"},
       []() -> CURL* { return nullptr; }},
  };
  for (const auto& c : cases) {
    hosts = c.hosts;
    // A new run for each case, because the offline flag and the first error stay with a run.
    RunState fresh(display, {.hosts = &hosts});
    // An error recorded before the race stays the first one; the race's own message does not
    // replace it.
    if (!c.earlier_error.empty()) fresh.record({Fault::transfer, "", "", c.earlier_error});
    seams::transfer_settings().create_handle = c.create_handle;
    clear_log();
    EXPECT_FALSE(race_hosts(fresh)) << c.name;
    EXPECT_TRUE(fresh.offline.load()) << c.name;
    EXPECT_EQ(fresh.base_url(), "") << c.name;
    EXPECT_EQ(fresh.first_error_copy(), c.first_error) << c.name;
    const auto log = log_entries_after_clear();
    ASSERT_EQ(log.size(), c.hosts.size() + 2) << c.name;
    // The number shown for a host is also its index in the log, since entry 0 is the opening line:
    // the second host, i = 1, is "[2]" in log[2].
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
      const std::string head = "  [" + std::to_string(i + 1) + "] failed  " + c.hosts[i] + " http=";
      EXPECT_EQ(log[i + 1].rfind(head, 0), 0u) << c.name << ": " << log[i + 1];
      const std::string tail = "\n         error: " + c.errors[i];
      EXPECT_TRUE(log[i + 1].ends_with(tail)) << c.name << ": " << log[i + 1];
    }
    EXPECT_EQ(log.back(), "result: no host responded, playing offline") << c.name;
  }
}

TEST_F(Race, FilesMayComeFromTheHostsThatAnsweredThenFromThoseCutShort) {
  const std::string down = "http://127.0.0.1:1/aux/";  // nobody listens there
  hosts = {server.url("/slow/"), server.url("/missing/"), down, server.url("/fast/"), server.url("/second/")};
  TestRoute slow = manifest_byte();
  slow.delay = std::chrono::seconds(5);
  server.set("/slow/Patch.txt", slow);
  // The two that answer take their time, so that the two that fail have failed before a winner cuts
  // them short.
  TestRoute fast = manifest_byte();
  fast.delay = std::chrono::milliseconds(300);
  server.set("/fast/Patch.txt", fast);
  // Both good hosts have the same delay, so either may win; the checks below compare with
  // base_url() and with a set instead of a fixed order.
  server.set("/second/Patch.txt", fast);

  ASSERT_TRUE(race_hosts(run));
  const auto usable = run.file_hosts.usable();
  ASSERT_EQ(usable.size(), 3u) << ::testing::PrintToString(usable);
  EXPECT_EQ(usable.front(), run.base_url()) << "the winner first";
  // A host that failed on its own (404, nobody listening) is never asked for a file; one that had no
  // chance to answer (the slow one, cut short) is, after those that answered.
  EXPECT_EQ(std::set<UpdateHost>(usable.begin(), usable.end()),
            (std::set<UpdateHost>{hosts[0], hosts[3], hosts[4]}));
  // The set comparison ignores order, so this separately keeps the host that was cut short out of
  // first place.
  EXPECT_NE(usable.front(), hosts[0]);
}

// The host would answer properly, so the failure can only come from the setting. It is still
// counted as an attempt in the message, though the server sees no request.
TEST_F(Race, SimulatedFailureAsksNoHostAndEndsOffline) {
  hosts = {server.url("/fast/")};
  server.set("/fast/Patch.txt", manifest_byte());
  RunState failing(display, {.hosts = &hosts, .simulate_failure = true});
  EXPECT_FALSE(race_hosts(failing));
  EXPECT_TRUE(failing.offline.load());
  EXPECT_EQ(server.total_requests(), 0);
  EXPECT_EQ(
      failing.first_error_copy(),
      "Couldn't connect to the update server (1 attempts): simulated failure (simulate_failure is set in "
      "this build)");
  EXPECT_TRUE(failing.file_hosts.usable().empty());
}

}  // namespace
