// Two nginx mirrors of one published tree: a file one of them cannot bring comes from the other, and
// an archive whose bytes partly lie in the game folder already is gone on from with a range request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <regex>

#include "apply/update_steps.h"
#include "common/safe_path.h"
#include "e2e/nginx_host.h"
#include "platform/system_info.h"
#include "support/log_reader.h"
#include "support/recording_display.h"
#include "support/seams.h"
#include "support/temp_folder.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

struct NoVersion final : InstalledVersion {
  std::int16_t installed_version() const override { return 0; }
  void store_installed_version(std::int16_t) override {}
};

// The game folder's steps, with the hosts files come from put in the order the test wants (the
// race's winner on loopback is anyone's guess).
struct HostsInOrder final : UpdateSteps {
  explicit HostsInOrder(FilePath folder) : steps(std::move(folder)) {}
  LauncherStep update_launcher(RunState& run, const LauncherRow& row) override {
    return steps.update_launcher(run, row);
  }
  bool update_files(RunState& w, const FileWork& work) override {
    if (!order.empty()) w.file_hosts.assign(order);
    return steps.update_files(w, work);
  }
  void repair_dependencies(DisplayChannels& display, const std::atomic<bool>& stop) override {
    steps.repair_dependencies(display, stop);
  }
  GameFolderSteps steps;
  std::vector<UpdateHost> order;
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// A published tree of three files, and a player's folder without them.
class Mirrors : public ::testing::Test {
 public:
  void SetUp() override {
    root.reset();
    root = std::make_unique<TempFolder>();
    const fs::path game = root->path() / "game";
    for (const char* name : {"a", "b", "c"})
      write_bytes(game / "data" / (std::string(name) + ".pak"), random_bytes(300'000, name[0]));
    write_bytes(game / "Zenith.exe", random_bytes(5000, 9));
    // The launcher the player has is the one published, so no self-update comes in between.
    write_bytes(root->path() / "launcher.exe", random_bytes(9000, 5));
    write_bytes(player() / "ravenmoor.launcher.exe", random_bytes(9000, 5));
    ASSERT_EQ(std::system(("'" RAVENMOOR_PUBLISH "' --version 5 --launcher '" +
                           (root->path() / "launcher.exe").string() + "' '" + game.string() + "' '" +
                           (root->path() / "tree").string() + "' > /dev/null")
                              .c_str()),
              0);
    fs::copy(root->path() / "tree", root->path() / "tree_b", fs::copy_options::recursive);
    fs::create_directories(player());
    fs::copy_file(game / "Zenith.exe", player() / "Zenith.exe");
    fs::current_path(player());
  }
  void TearDown() override { root.reset(); }

  fs::path player() const { return root->path() / "player"; }
  fs::path archive(const char* tree, const char* name) const {
    return root->path() / tree / "data" / (std::string(name) + ".pak.zip");
  }
  std::string bytes_of(const char* name) const {
    return read_bytes(root->path() / "game" / "data" / (std::string(name) + ".pak"));
  }

  // One check as the launcher runs it, with these hosts racing and files asked of them in order.
  Outcome check(const std::vector<UpdateHost>& racing, const std::vector<UpdateHost>& order) {
    RecordingDisplay display;
    NoVersion version;
    HostsInOrder steps(FilePath(player().string()));
    steps.order = order;
    UpdateWorker worker(display, version, steps, {.run = {.hosts = &racing}});
    worker.run_update();
    shown = problem_text(worker.result().problem);
    connections = worker.connections_opened.load();
    return worker.result().outcome;
  }
  bool logged(const std::string& part) {
    for (const auto& e : log_entries())
      if (e.find(part) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TempFolder> root;
  std::string shown;
  std::uint64_t connections = 0;
};

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST_F(Mirrors, AFileOneMirrorCannotBringComesFromTheOther) {
  struct Case {
    const char* name;
    std::function<void(Mirrors&)> spoil;  // what is wrong with the trees
    bool first_down;
    Outcome outcome;
    std::function<std::string(const std::string& first, const std::string& second)> logged;
    std::string shown;
  } cases[] = {
      {"the first mirror is down", [](Mirrors&) {}, true, Outcome::ready,
       [](const std::string& first, const std::string& second) {
         return "data/a.pak.zip: Couldn't connect to server (" + first + "); " + first + " left, asking " +
                second;
       },
       ""},
      {"the first mirror serves one archive damaged",
       [](Mirrors& m) { write_bytes(m.archive("tree", "a"), random_bytes(2000, 7)); }, false, Outcome::ready,
       [](const std::string& first, const std::string&) {
         return first + " sent a bad archive: other hosts go first for the rest of this check";
       },
       ""},
      {"no mirror has the file",
       [](Mirrors& m) {
         fs::remove(m.archive("tree", "b"));
         fs::remove(m.archive("tree_b", "b"));
       },
       false, Outcome::offline, nullptr,
       "data/b.pak.zip: HTTP response code said error (http 404) (and on every other host that answered) ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.spoil(*this);
    NginxHost a(root->path() / "tree", root->path() / "nginx_a");
    NginxHost b(root->path() / "tree_b", root->path() / "nginx_b");
    ASSERT_TRUE(a.started() && b.started());
    const std::string first =
        c.first_down ? "http://127.0.0.1:" + std::to_string(NginxHost::free_port()) + "/aux/" : a.base_url();
    EXPECT_EQ(check({b.base_url()}, {first, b.base_url()}), c.outcome) << shown;
    if (c.logged)
      EXPECT_TRUE(logged(c.logged(first, b.base_url()))) << ::testing::PrintToString(log_entries());
    if (!c.shown.empty()) EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
    // A failed transfer takes no further row, so only a READY run brings them all.
    if (c.outcome == Outcome::ready)
      for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(read_bytes(player() / "data" / (std::string(name) + ".pak")) == bytes_of(name)) << name;
    if (!c.first_down && c.outcome == Outcome::ready)
      EXPECT_EQ(count(a.access_log(), "GET /aux/data/a.pak.zip"), 1) << "the damaged copy was fetched once";
    for (const auto& e : fs::recursive_directory_iterator(player()))
      EXPECT_FALSE(is_partial_download(e.path().string())) << e.path();
  }
}

// A port that takes connections and never answers them: nginx, asked to pass a request on to it,
// holds the player's request without a byte, as a host whose back end hangs does.
class SilentPort {
 public:
  SilentPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(socket_, 16);
    socklen_t n = sizeof a;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(socket_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int socket_ = -1;
  int port_ = 0;
};

// A host that stalls: before the headers (its back end never answers) or in the middle of a body
// (a trickle far below the low-speed limit), for an archive or for Patch.txt, with and without a
// good mirror that also answered the race. A stall is given one low-speed period per host before the
// file moves on; with a single host the run ends after at most two. The times are printed, not
// judged: the figures go with the change that moves them.
TEST_F(Mirrors, AStalledHostCostsOneLowSpeedPeriodBeforeTheMirror) {
  constexpr long period_s = 2;
  TransferSettings& settings = seams::transfer_settings();
  const TransferSettings saved = settings;
  settings.low_speed_time_s = period_s;
  settings.first_retry_pause_ms = 10;
  SilentPort silent;
  const std::string archive_before_headers =
      "location = /aux/data/a.pak.zip { proxy_pass " + silent.url() + "; }";
  const std::string archive_mid_body =
      "location = /aux/data/a.pak.zip { limit_rate_after 4k; limit_rate 1; }";
  // The probe's one-byte range is answered; the manifest itself never comes.
  const std::string manifest_before_headers =
      "location = /aux/Patch.txt { if (\\$http_range = \\\"\\\") { proxy_pass " + silent.url() + "; } }";
  struct Case {
    const char* name;
    std::string stall;  // nginx directives of the stalling host
    bool mirror;
    Outcome outcome;
    std::string shown;
  } cases[] = {
      {"archive, before the headers, with a mirror", archive_before_headers, true, Outcome::ready, ""},
      {"archive, mid-body, with a mirror", archive_mid_body, true, Outcome::ready, ""},
      {"archive, before the headers, one host", archive_before_headers, false, Outcome::offline,
       "data/a.pak.zip: Timeout was reached"},
      {"archive, mid-body, one host", archive_mid_body, false, Outcome::offline,
       "data/a.pak.zip: Timeout was reached"},
      {"Patch.txt, before the headers, with a mirror", manifest_before_headers, true, Outcome::ready, ""},
      {"Patch.txt, before the headers, one host", manifest_before_headers, false, Outcome::offline,
       "Patch.txt: Timeout was reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    NginxHost a(root->path() / "tree", root->path() / "nginx_a", 0, c.stall);
    NginxHost b(root->path() / "tree_b", root->path() / "nginx_b");
    ASSERT_TRUE(a.started() && b.started());
    std::vector<UpdateHost> racing{a.base_url()};
    if (c.mirror) racing.push_back(b.base_url());
    // The stalling host wins the race, and the mirror answers it too.
    settings.probes_in_order = racing;
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = check(racing, {});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(outcome, c.outcome) << shown;
    std::printf("stall timing: %-46s %-7s %5.1f s = %.2f low-speed periods of %ld s\n", c.name,
                outcome == Outcome::ready ? "READY" : "OFFLINE", seconds, seconds / period_s, period_s);
    if (!c.shown.empty()) EXPECT_EQ(shown.rfind(c.shown, 0), 0u) << shown;
    if (c.outcome == Outcome::ready)
      for (const char* name : {"a", "b", "c"})
        EXPECT_TRUE(read_bytes(player() / "data" / (std::string(name) + ".pak")) == bytes_of(name)) << name;
  }
  settings = saved;
}

// Partial files as a killed launcher leaves them, then a start against nginx.
TEST_F(Mirrors, KeptBytesAreGoneOnFromOnlyWhenTheHostStillHasTheSameArchive) {
  const fs::path zip = archive("tree", "a");
  struct stat st {};
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size), half = size / 2;
  char etag[64], date[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(st.st_mtime),
                static_cast<unsigned long long>(size));
  std::tm tm{};
  gmtime_r(&st.st_mtime, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  struct Case {
    const char* name;
    std::string directive;
    std::string note;
    int status;
    std::uint64_t sent;
  } cases[] = {
      {"range served", "", std::string("ETag: ") + etag, 206, size - half},
      {"Last-Modified as the validator", "", std::string("Last-Modified: ") + date, 206, size - half},
      {"host ignores ranges", "max_ranges 0;", std::string("ETag: ") + etag, 200, size},
      {"archive changed since", "", "ETag: \"5f00aa-1234\"", 200, size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(player() / "data");
    write_bytes(player() / "data" / "a.pak.zip.part", read_bytes(zip).substr(0, half));
    write_bytes(player() / "data" / "a.pak.zip.part.tag",
                c.note + "\nLength: " + std::to_string(size) + "\n");
    NginxHost host(root->path() / "tree",
                   root->path() / ("nginx_" + std::to_string(c.status) + c.directive.substr(0, 3)), 0,
                   c.directive);
    ASSERT_TRUE(host.started());
    EXPECT_EQ(check({host.base_url()}, {}), Outcome::ready) << shown;
    EXPECT_TRUE(read_bytes(player() / "data" / "a.pak") == bytes_of("a"));
    const std::string log = host.access_log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m, std::regex(R"re(GET /aux/data/a\.pak\.zip\?\S* HTTP/1\.1" (\d+) (\d+) .*range="([^"]*)")re")))
        << log;
    EXPECT_EQ(std::stoi(m[1]), c.status);
    EXPECT_EQ(std::stoull(m[2]), c.sent);
    EXPECT_EQ(m[3].str(), "bytes=" + std::to_string(half) + "-");
    EXPECT_FALSE(fs::exists(player() / "data" / "a.pak.zip.part"));
    EXPECT_FALSE(fs::exists(player() / "data" / "a.pak.zip.part.tag"));
  }
}

TEST_F(Mirrors, PartialFilesOfRowsUpToDateOrGoneAreRemoved) {
  NginxHost host(root->path() / "tree", root->path() / "nginx");
  ASSERT_TRUE(host.started());
  for (const char* name : {"a", "b", "c"})
    write_bytes(player() / "data" / (std::string(name) + ".pak"), bytes_of(name));
  write_bytes(player() / "data" / "a.pak.zip.part", "up to date");
  write_bytes(player() / "data" / "gone.pak.zip.part", "gone from the manifest");
  write_bytes(player() / "data" / "gone.pak.zip.part.tag", "ETag: \"x\"\nLength: 30\n");
  write_bytes(player() / "data" / "music.part", "the player's");
  EXPECT_EQ(check({host.base_url()}, {}), Outcome::ready) << shown;
  EXPECT_FALSE(fs::exists(player() / "data" / "a.pak.zip.part"));
  EXPECT_FALSE(fs::exists(player() / "data" / "gone.pak.zip.part"));
  EXPECT_FALSE(fs::exists(player() / "data" / "gone.pak.zip.part.tag"));
  EXPECT_TRUE(fs::exists(player() / "data" / "music.part"));
}

TEST_F(Mirrors, KeptAliveConnectionsServeArchiveAfterArchive) {
  NginxHost host(root->path() / "tree", root->path() / "nginx");
  ASSERT_TRUE(host.started());
  EXPECT_EQ(check({host.base_url()}, {}), Outcome::ready) << shown;
  EXPECT_EQ(count(host.access_log(), ".pak.zip?"), 3);
  // Three archives over at most one connection per updater thread.
  EXPECT_GE(connections, 1u);
  EXPECT_LE(connections, std::min(3u, std::max(1u, platform::hardware_threads())));
}

}  // namespace
