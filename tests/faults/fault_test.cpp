// Faults of the update host and of this computer, one row each. Every row runs the real update worker
// with the real game-folder steps in a fresh game folder that has a sentinel folder beside it, and is
// checked the same way: each game file holds its old bytes or the host's verified ones, nothing beside
// the game folder changed, the run ends as it should with the text the window shows, the installed
// version is stored only after a complete update, and nothing is left behind. A second run against a
// good host then ends READY with every file current and nothing left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "apply/update_steps.h"
#include "game_disk.h"
#include "net/connection_log.h"
#include "support/chunked_archive.h"
#include "support/log_reader.h"
#include "support/recording_display.h"
#include "support/seams.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/zip_writer.h"
#include "update/chunk_index.h"
#include "update/delta_settings.h"
#include "update/hash.h"
#include "update/hash_cache.h"
#include "update/sha256.h"
#include "update/statement.h"
#include "update/trust.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int16_t patch_version = 7;
// Bytes a hostile host sends where they do not belong; no game file may ever hold them.
const std::string junk = "JUNK FROM THE HOST ";

// Removes a folder with everything in it, read-only files too; what cannot go stays.
void remove_tree(const fs::path& folder) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (!e.is_symlink(ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(folder, ec);
}

// One process's folders: <root>/home holds the game folder and the sentinel folder beside it. The
// connection log lies in the game folder, as it does beside the launcher, so the path is the same for
// every test of the process.
class FaultFolders final : public ::testing::Environment {
 public:
  static fs::path& root() {
    static fs::path path;
    return path;
  }
  static fs::path home() { return root() / "home"; }
  // Named as a player's folder below a user name the 8-bit code page cannot hold.
  static fs::path game() { return home() / path_of(folder_outside_the_code_page); }
  static fs::path sentinel() { return home() / "sentinel"; }

  void SetUp() override {
    std::random_device rd;
    do root() = fs::temp_directory_path() / ("ravenmoor-faults-" + std::to_string(rd()));
    while (!fs::create_directory(root()));
    ConnectionLog::set_path_before_first_use(FilePath(utf8_of(game() / "last_conn.log")));
  }
  void TearDown() override {
    std::error_code ec;
    fs::current_path(fs::temp_directory_path(), ec);
    remove_tree(root());
  }
};

[[maybe_unused]] const auto* const folders = ::testing::AddGlobalTestEnvironment(new FaultFolders);

std::string hash_of(std::string_view data) { return hash_text(murmur3_x86_32(data.data(), data.size(), 0)); }

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 draws(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(draws() & 0xff);
  return out;
}

std::string junk_of(std::size_t n) {
  std::string out;
  while (out.size() < n) out += junk;
  out.resize(n);
  return out;
}

// A file of the game: what the folder holds before the run and what the host has now.
struct GameFile {
  std::string path;                // as the manifest names it, with "/"
  std::optional<std::string> old;  // none: missing before the run
  std::string current;
};

std::vector<GameFile> good_game() {
  return {
      {"Zenith.exe", "zenith 1", "zenith 2"},  // in the launcher's own folder
      {"data/a.pak", "old a", random_bytes(20'000, 1)},
      {"data/b.pak", "b is current", "b is current"},
      {"gfx/c.pak", "old c", "new c, a few bytes longer"},
      {"sfx/d.pak", std::nullopt, "d is new"},
  };
}

const std::string launcher_bytes = "launcher 1";
// The channel the launcher of the signed rows takes.
const std::string launcher_channel = "ravenmoor/live";
const std::string new_launcher_bytes = "launcher 2";

std::string manifest_row(const std::string& path, std::string_view content) {
  return path + "*" + hash_of(content) + "*" + std::to_string(content.size()) + "\n";
}

ZipMember member(std::string name, std::string data) {
  ZipMember m;
  m.name = std::move(name);
  m.data = std::move(data);
  return m;
}

TestRoute answer(std::string body, std::string content_type = "application/zip", int status = 200) {
  TestRoute r;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  r.status = status;
  return r;
}

// The publisher's key of the signed rows, and a key of somebody else.
const SecretKey& publisher_key() {
  static const SecretKey key = new_secret_key();
  return key;
}
const SecretKey& stranger_key() {
  static const SecretKey key = new_secret_key();
  return key;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a row changes before the run: the host's answers and the game folder.
class Game {
 public:
  Game(TestHttpServer& server, std::vector<GameFile>& files) : server_(server), files(files) {}

  const GameFile& file(const std::string& path) const {
    const auto it =
        std::find_if(files.begin(), files.end(), [&](const GameFile& f) { return f.path == path; });
    if (it == files.end()) throw std::logic_error("no game file " + path);
    return *it;
  }
  std::string url(const std::string& path) const { return server_.url("/aux/" + path); }
  void serve(const std::string& path, TestRoute route) { server_.set("/aux/" + path, std::move(route)); }

  // The manifest of the game, with further rows before and after the game's own.
  std::string manifest(const std::string& before = {}, const std::string& after = {}) const {
    std::string text = "launcher.ver*" + std::to_string(patch_version) + "\n" + before;
    for (const auto& f : files) text += manifest_row(f.path, f.current);
    return text + after;
  }
  // Patch.txt answered by route; the probe still gets its first byte.
  void serve_manifest(TestRoute route) {
    server_.set_range("/aux/Patch.txt", answer(route.body.substr(0, 1), "text/plain"));
    serve("Patch.txt", std::move(route));
  }
  void serve_manifest(const std::string& text) { serve_manifest(answer(text, "text/plain")); }

  std::string zip(const std::vector<ZipMember>& members) const {
    const fs::path scratch = FaultFolders::root() / "fixture-being-written.zip";
    EXPECT_TRUE(write_zip(scratch.string(), members));
    std::string bytes = read_bytes(scratch);
    fs::remove(scratch);
    return bytes;
  }
  void serve_archive(const std::string& path, const std::vector<ZipMember>& members) {
    serve(path + ".zip", answer(zip(members)));
  }
  // The member that brings the game file at path.
  ZipMember own(const std::string& path) const {
    return member(fs::path(path).filename().string(), file(path).current);
  }
  // Serves every archive and the manifest as a good host does; in a signed row, its statement too.
  void serve_good_host() {
    serve_manifest(manifest());
    for (const auto& f : files) serve_archive(f.path, {own(f.path)});
    if (trust && trust->key) serve_statement(statement_of(manifest()));
  }

  // The statement a publisher makes of manifest_text: every game file, and the new launcher when the
  // manifest has its row.
  Statement statement_of(const std::string& manifest_text) const {
    Statement s;
    s.version = patch_version;
    s.channel = launcher_channel;
    s.created = now_seconds();
    s.manifest_sha256 = sha256_text(manifest_text);
    s.manifest_size = manifest_text.size();
    for (const auto& f : files) s.files.push_back({f.path, f.current.size(), sha256_text(f.current)});
    if (manifest_text.find(launcher_update_file) != std::string::npos)
      s.launcher =
          SignedFile{launcher_update_file, new_launcher_bytes.size(), sha256_text(new_launcher_bytes)};
    return s;
  }
  void serve_statement(const Statement& s, const SecretKey& key = publisher_key()) {
    serve(statement_file_name(patch_version), answer(signed_statement_text(s, key), "text/plain"));
  }
  // Patch.txt as manifest_text and its statement, changed by change before it is signed.
  void serve_signed(const std::string& manifest_text, const std::function<void(Statement&)>& change = {}) {
    serve_manifest(manifest_text);
    Statement s = statement_of(manifest_text);
    if (change) change(s);
    serve_statement(s);
  }

  // The host's https twin in the build's list, for a host that serves plain http only: its TLS
  // handshake meets a plain http server and fails.
  std::string unreachable_twin() const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + "/aux/";
  }
  // A second host under /mirror/ that serves every file as the good host does.
  std::string serve_good_mirror() {
    const std::string text = manifest();
    server_.set("/mirror/Patch.txt", answer(text, "text/plain"));
    server_.set_range("/mirror/Patch.txt", answer(text.substr(0, 1), "text/plain"));
    for (const auto& f : files) server_.set("/mirror/" + f.path + ".zip", answer(zip({own(f.path)})));
    return server_.url("/mirror/");
  }

  // A link at name in the game folder to a file beside it, in the sentinel folder, holding content.
  void link_outside(const std::string& name, const std::string& content, bool hard = false) {
    const fs::path target = FaultFolders::sentinel() / ("target of " + fs::path(name).filename().string());
    write_bytes(target, content);
    const fs::path link = FaultFolders::game() / name;
    fs::create_directories(link.parent_path());
    fs::remove(link);
    const std::string why = hard ? make_hard_link(target, link) : make_symbolic_link(target, link);
    if (skip.empty()) skip = why;
  }

  // A link at name in the game folder to the folder outside of the same name in the sentinel folder,
  // which holds files named as the launcher names its own (a browser's partial download).
  void link_folder_outside(const std::string& name) {
    const fs::path target = FaultFolders::sentinel() / name;
    for (const char* file : {"film.zip.part", "film.zip.part.tag", "~ravenmoor-0123456789ab.tmp"})
      write_bytes(target / file, "someone else's");
    const std::string why = make_symbolic_link(target, FaultFolders::game() / name);
    if (skip.empty()) skip = why;
  }

  // Why the row cannot be made on this system; empty when it was.
  std::string skip;
  // What the launcher takes and whom it races; rows may change them, and their mend put them back.
  UpdateTrust* trust = nullptr;
  std::vector<UpdateHost>* hosts = nullptr;

 private:
  TestHttpServer& server_;

 public:
  std::vector<GameFile>& files;
};

enum class Disk {
  as_it_is,
  small,           // the game folder is a disk of 1 MiB
  read_only_game,  // nobody may write in the game folder
  read_only_data,  // nobody may write in its folder "data"
};

struct FaultRow {
  std::string name;
  Outcome outcome;
  // A part of the problem text the window shows (the details of the OFFLINE warning or the FAILED
  // box); empty: no problem is shown.
  std::string shown;
  // What differs from a good host and a good game folder, made before the run.
  std::function<void(Game&)> make;
  // Game files that must keep their old bytes, and those that must hold the host's.
  std::vector<std::string> kept = {};
  std::vector<std::string> landed = {};
  // Further files the host's archives may leave in the game folder, with their bytes.
  std::map<std::string, std::string> extra = {};
  // A part of an entry the run writes to the connection log.
  std::string logged = {};
  Disk disk = Disk::as_it_is;
  // Changes to the game itself (a file added or removed), before the folder is written.
  std::function<void(std::vector<GameFile>&)> game = {};
  // Puts right what the row made in the game folder before the second run.
  std::function<void(Game&)> mend = {};
  // A launcher built with the publisher's key: the host serves signed statements.
  bool signed_build = false;
  // How launcher.signed begins after the first run; none: as before the run.
  std::optional<std::string> accepted = {};
};

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

const char* outcome_name(Outcome o) {
  static const char* const names[] = {"READY", "OFFLINE", "FAILED", "SELF_UPDATE"};
  return names[static_cast<int>(o)];
}

// Everything under a folder, links not followed: relative path -> kind and bytes (or link target).
struct Entry {
  enum Kind { file, folder, link } kind;
  std::string content;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

Snapshot snapshot(const fs::path& top, const fs::path& leave_out = {}) {
  Snapshot out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (p == leave_out) {
      it.disable_recursion_pending();
      continue;
    }
    const std::u8string relative = p.lexically_relative(top).generic_u8string();
    const std::string name(relative.begin(), relative.end());
    if (it->is_symlink())
      out[name] = {Entry::link, utf8_of(fs::read_symlink(p))};
    else if (it->is_directory())
      out[name] = {Entry::folder, {}};
    else
      out[name] = {Entry::file, read_bytes(p)};
  }
  return out;
}

std::string differences(const Snapshot& before, const Snapshot& after) {
  std::string out;
  for (const auto& [name, entry] : after)
    if (!before.count(name))
      out += " new: " + name;
    else if (!(before.at(name) == entry))
      out += " changed: " + name;
  for (const auto& [name, entry] : before)
    if (!after.count(name)) out += " gone: " + name;
  return out;
}

// The bytes a file holds, read through a link; none when nothing readable is there (or a folder).
std::optional<std::string> bytes_at(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return read_bytes(file);
}

// How a run is to end and what it may leave.
struct Expect {
  Outcome outcome;
  std::string shown;
  std::vector<std::string> kept, landed;
  std::map<std::string, std::string> extra;
};

class FaultTest : public ::testing::TestWithParam<FaultRow> {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_ALL);
    server.reset();
    // Transient failures are still tried again, without the player's pauses.
    seams::transfer_settings().first_retry_pause_ms = 10;
    remove_tree(FaultFolders::home());
    fs::create_directories(FaultFolders::game());
    fs::create_directories(FaultFolders::sentinel() / "notes");
    write_bytes(FaultFolders::sentinel() / "keep.txt", "the player's own file beside the game");
    write_bytes(FaultFolders::sentinel() / "notes" / "inner.txt", "deeper");
  }
  void TearDown() override {
    // The worker goes first, with the probes its race left to end on their own: they read the settings.
    server.reset();
    worker_.reset();
    seams::transfer_settings() = saved_settings_;
    std::error_code ec;
    fs::current_path(FaultFolders::root(), ec);
    unmount_all(FaultFolders::game() / "data");
    unmount_all(FaultFolders::game());
    remove_tree(FaultFolders::home());
  }

  // Writes the game folder as it was before the update.
  void write_old_game() {
    for (const auto& f : files)
      if (f.old) write_bytes(FaultFolders::game() / f.path, *f.old);
    write_bytes(FaultFolders::game() / launcher_file, launcher_bytes);
  }

  RunResult run() {
    fs::current_path(FaultFolders::game());  // after any mount, so relative paths see it
    settings_ = std::make_unique<SettingsFile>();
    worker_ = std::make_unique<UpdateWorker>(display_, *settings_, steps_,
                                             WorkerSetup{.run = {.hosts = &hosts_}, .trust = trust_});
    std::thread update(UpdateWorker::update_thread_main, worker_.get());
    update.join();
    return worker_->result();
  }

  // The one check of every run: how it ended, what the window shows, what it stored, what the game
  // folder holds and that nothing beside it changed.
  void check(const Expect& e, const RunResult& result, const Snapshot& game_before,
             const Snapshot& outside_before) {
    EXPECT_EQ(outcome_name(result.outcome), std::string(outcome_name(e.outcome)));
    const std::string shown = problem_text(result.problem);
    if (e.shown.empty())
      EXPECT_EQ(shown, "");
    else
      EXPECT_NE(shown.find(e.shown), std::string::npos) << "the window shows: " << shown;

    LauncherSettings stored;
    stored.set_start_values();
    stored.load(utf8_of(FaultFolders::game() / settings_file_name));
    EXPECT_EQ(stored.upd_version == patch_version, e.outcome == Outcome::ready)
        << "upd_version is stored after a complete update only; launcher.cfg says " << stored.upd_version;

    EXPECT_EQ(differences(outside_before, snapshot(FaultFolders::root(), FaultFolders::game())), "")
        << "beside the game folder";

    const fs::path game = FaultFolders::game();
    auto listed = [](const std::vector<std::string>& list, const std::string& path) {
      return std::find(list.begin(), list.end(), path) != list.end();
    };
    for (const auto& f : files) {
      const auto now = bytes_at(game / f.path);
      const bool old = now == f.old, current = now == f.current;
      EXPECT_TRUE(old || current) << f.path << " holds neither its old bytes nor the host's";
      if (listed(e.kept, f.path)) EXPECT_TRUE(old) << f.path << " lost its old bytes";
      if (listed(e.landed, f.path)) EXPECT_TRUE(current) << f.path << " did not get the host's bytes";
    }
    EXPECT_EQ(bytes_at(game / launcher_file), launcher_bytes) << "the launcher itself";

    const Snapshot now = snapshot(game);
    for (const auto& [name, entry] : now) {
      if (entry.kind == Entry::folder) continue;
      if (entry.kind == Entry::file && !e.extra.count(name))
        EXPECT_EQ(entry.content.find(junk), std::string::npos) << name << " holds what the host sent as junk";
      const bool game_file =
          std::any_of(files.begin(), files.end(), [&](const GameFile& f) { return f.path == name; });
      if (game_file || name == "last_conn.log" || name == settings_file_name || name == launcher_file ||
          name == signed_version_file || name == hash_cache_file_name)
        continue;
      if (name == manifest_file_name) {
        EXPECT_NE(e.outcome, Outcome::offline) << "Patch.txt is deleted after an OFFLINE run";
      } else if (name == launcher_update_file) {
        EXPECT_EQ(e.outcome, Outcome::self_update) << "a new launcher only when it restarts into it";
        EXPECT_EQ(entry.content, new_launcher_bytes);
      } else if (e.extra.count(name)) {
        EXPECT_EQ(entry.content, e.extra.at(name)) << name;
      } else if (!game_before.count(name) || !(game_before.at(name) == entry)) {
        ADD_FAILURE() << "left behind: " << name;
      }
    }
    if (e.outcome == Outcome::self_update) EXPECT_TRUE(now.count(launcher_update_file));
  }

  // The settings file as the window keeps it, so a link at launcher.cfg meets the real writes.
  class SettingsFile final : public InstalledVersion {
   public:
    SettingsFile() {
      settings.set_start_values();
      settings.load();
    }
    std::int16_t installed_version() const override { return settings.upd_version; }
    void store_installed_version(std::int16_t version) override {
      settings.upd_version = version;
      settings.save();
    }
    LauncherSettings settings;
  };

  TestHttpServer& server = test_server();
  std::vector<GameFile> files = good_game();

 protected:
  std::vector<UpdateHost> hosts_{server.url("/aux/")};
  UpdateTrust trust_;

 private:
  RecordingDisplay display_;
  GameFolderSteps steps_{FilePath(utf8_of(FaultFolders::game()))};
  std::unique_ptr<SettingsFile> settings_;
  std::unique_ptr<UpdateWorker> worker_;
  TransferSettings saved_settings_ = seams::transfer_settings();
};

constexpr std::uint64_t small_disk = 1u << 20;
constexpr std::uint64_t mended_disk = 64u << 20;

TEST_P(FaultTest, EndsAsItShouldAndAGoodHostMendsIt) {
  const FaultRow& row = GetParam();
  const fs::path game = FaultFolders::game();
  const fs::path data = game / "data";

  if (row.game) row.game(files);
  if (row.disk == Disk::small) {
    if (const std::string why = mount_small_disk(game, small_disk); !why.empty()) GTEST_SKIP() << why;
  }
  write_old_game();
  Game g(server, files);
  g.trust = &trust_;
  g.hosts = &hosts_;
  if (row.signed_build) trust_.key = public_half(publisher_key());
  trust_.channel = launcher_channel;
  g.serve_good_host();
  if (row.make) row.make(g);
  if (!g.skip.empty()) GTEST_SKIP() << g.skip;
  if (row.disk == Disk::read_only_game || row.disk == Disk::read_only_data) {
    fs::create_directories(data);
    const fs::path folder = row.disk == Disk::read_only_game ? game : data;
    if (const std::string why = mount_read_only(folder); !why.empty()) GTEST_SKIP() << why;
  }

  const Snapshot game_before = snapshot(game);
  const Snapshot outside_before = snapshot(FaultFolders::root(), game);
  {
    SCOPED_TRACE("the run against the faulty host or folder");
    const RunResult result = run();
    check({row.outcome, row.shown, row.kept, row.landed, row.extra}, result, game_before, outside_before);
    const auto accepted = bytes_at(game / signed_version_file);
    if (row.accepted)
      EXPECT_TRUE(accepted && accepted->starts_with(*row.accepted))
          << signed_version_file << ": " << accepted.value_or("(none)");
    else if (const auto before = game_before.find(signed_version_file); before != game_before.end())
      EXPECT_EQ(accepted,
                before->second.kind == Entry::file ? std::optional(before->second.content) : std::nullopt)
          << signed_version_file;
    else
      EXPECT_FALSE(accepted) << signed_version_file << " written by a run that did not verify its update";
    if (!row.logged.empty()) {
      const auto log = log_entries();
      EXPECT_TRUE(std::any_of(log.begin(), log.end(),
                              [&](const std::string& e) { return e.find(row.logged) != std::string::npos; }))
          << "no log entry holds: " << row.logged << "\n"
          << ::testing::PrintToString(log);
    }
  }

  // Put right what the row did to the folder; the new launcher takes the old one's place at the next
  // start and its file goes, as the hand-over does.
  if (row.disk == Disk::small) EXPECT_EQ(resize_small_disk(game, mended_disk), "");
  if (row.disk == Disk::read_only_game) EXPECT_EQ(mount_writable(game), "");
  if (row.disk == Disk::read_only_data) EXPECT_EQ(mount_writable(data), "");
  if (row.mend) row.mend(g);
  fs::remove(game / launcher_update_file);
  server.reset();
  g.serve_good_host();

  SCOPED_TRACE("the second run, against a good host");
  std::vector<std::string> all;
  for (const auto& f : files) all.push_back(f.path);
  const Snapshot mended_before = snapshot(game);
  const RunResult result = run();
  check({Outcome::ready, "", {}, all, row.extra}, result, mended_before, outside_before);
  // The launcher's own files are gone; a link the player made at an archive's name is not the
  // launcher's to remove (a small archive never comes to that name).
  for (const auto& [name, entry] : snapshot(game)) {
    const fs::path p(name);
    EXPECT_FALSE(entry.kind != Entry::link && (p.extension() == ".zip" || p.extension() == ".tmp"))
        << "left behind: " << name;
  }
}

// Texts the window shows.
const std::string damaged = "the update server sent a damaged archive: ";
const std::string not_the_row = "the update server sent other content than its patch file names: ";
const std::string refused = "the update server's row for this file was refused: ";

std::vector<std::string> pending_files() { return {"Zenith.exe", "data/a.pak", "gfx/c.pak", "sfx/d.pak"}; }

// The archive of data/a.pak answered as route says.
std::function<void(Game&)> archive_of_a(std::function<TestRoute(Game&)> route) {
  return [route](Game& g) { g.serve("data/a.pak.zip", route(g)); };
}
std::function<void(Game&)> archive_of_a_holding(std::function<std::vector<ZipMember>(Game&)> members) {
  return [members](Game& g) { g.serve_archive("data/a.pak", members(g)); };
}

// The archive of data/a.pak holding its own member, then one named name holding junk.
std::function<void(Game&)> archive_of_a_and_junk_named(std::string name) {
  return archive_of_a_holding([name](Game& g) {
    return std::vector{g.own("data/a.pak"), member(name, junk)};
  });
}

TestRoute cut(TestRoute r, TestRoute::Then then) {
  r.split = r.body.size() / 2;
  r.then = then;
  return r;
}

// A zip whose single member's compression method is changed to another one (12, bzip2) after it was
// written: in the local header and in the central directory.
std::string with_method_12(std::string zip) {
  const std::pair<std::string, std::size_t> headers[] = {{std::string("PK\x03\x04", 4), 8},
                                                         {std::string("PK\x01\x02", 4), 10}};
  for (const auto& [signature, at] : headers) {
    const auto where = zip.find(signature);
    if (where == std::string::npos) throw std::logic_error("no zip header");
    zip[where + at] = 12;
    zip[where + at + 1] = 0;
  }
  return zip;
}

// Other bytes of the same size and the same MurmurHash3 as wanted: the first bytes are other's, and
// the last four are solved for, since every step of the 32-bit hash can be undone. What a host on the
// path can make of any file the manifest names; only the signed SHA-256 tells it apart.
std::string murmur_twin(const std::string& wanted, std::string other) {
  if (wanted.size() < 4) throw std::logic_error("a twin needs a whole block");
  const auto n = static_cast<std::uint32_t>(wanted.size());
  const std::size_t tail = n % 4, free_at = n - tail - 4;  // the four bytes solved for
  other.resize(n, 'x');
  auto rotl = [](std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); };
  auto inverse = [](std::uint32_t a) {  // of an odd number, modulo 2^32 (Newton's steps)
    std::uint32_t x = a;
    for (int i = 0; i < 5; ++i) x *= 2 - a * x;
    return x;
  };
  auto block_at = [&](std::size_t i, std::size_t length) {
    std::uint32_t k = 0;
    for (std::size_t b = length; b-- > 0;) k = (k << 8) | static_cast<unsigned char>(other[i + b]);
    return k;
  };
  constexpr std::uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < free_at; i += 4)
    h = rotl(h ^ (rotl(block_at(i, 4) * c1, 15) * c2), 13) * 5 + 0xe6546b64;
  // Undo the finalisation, the tail, then the solved block's step.
  std::uint32_t t = murmur3_x86_32(wanted.data(), wanted.size(), 0);
  t ^= t >> 16;
  t *= inverse(0xc2b2ae35);
  t ^= (t >> 13) ^ (t >> 26);
  t *= inverse(0x85ebca6b);
  t ^= t >> 16;
  t ^= n;
  if (tail) t ^= rotl(block_at(free_at + 4, tail) * c1, 15) * c2;
  const std::uint32_t before = rotl((t - 0xe6546b64) * inverse(5), 19);        // rotr 13
  const std::uint32_t k = rotl((before ^ h) * inverse(c2), 17) * inverse(c1);  // rotr 15
  for (std::size_t b = 0; b < 4; ++b) other[free_at + b] = static_cast<char>((k >> (8 * b)) & 0xff);
  if (murmur3_x86_32(other.data(), other.size(), 0) != murmur3_x86_32(wanted.data(), wanted.size(), 0) ||
      other == wanted)
    throw std::logic_error("no MurmurHash3 twin");
  return other;
}

const std::string unverified = "the update could not be verified: ";
const std::string statement_name = "Patch." + std::to_string(patch_version) + ".sig";
// The version, then the SHA-256 of the Patch.txt it came with.
const std::string accepted_now = std::to_string(patch_version) + " ";

// The good host of the second run serves version 7 without the launcher's row: another content under
// the version the folder accepted, which a signed folder refuses. The second run starts afresh.
void forget_the_accepted_update(Game&) { fs::remove(FaultFolders::game() / signed_version_file); }

// Rows of a launcher built with the publisher's key (and some with https only); the first run is
// refused before a single game file is touched, unless the row says otherwise.
std::vector<FaultRow> signed_rows() {
  const std::string launcher_row = manifest_row(launcher_update_file, new_launcher_bytes);
  std::vector<FaultRow> rows = {
      {.name = "SignedUpdate",
       .outcome = Outcome::ready,
       .landed = pending_files(),
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedLauncherUpdate",
       .outcome = Outcome::self_update,
       .make =
           [launcher_row](Game& g) {
             g.serve_signed(g.manifest(launcher_row));
             g.serve_archive(launcher_update_file, {member(launcher_update_file, new_launcher_bytes)});
           },
       .kept = pending_files(),
       .mend = forget_the_accepted_update,
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedWithoutAStatement",
       .outcome = Outcome::offline,
       .shown = statement_name + ": " + unverified +
                "the signed statement could not be fetched: HTTP response code said error (http 404)",
       .make = [](Game& g) { g.serve(statement_name, answer("gone", "text/plain", 404)); },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedByAnotherKey",
       .outcome = Outcome::offline,
       .shown =
           statement_name + ": " + unverified + "the signed statement's signature is not the publisher's",
       .make = [](Game& g) { g.serve_statement(g.statement_of(g.manifest()), stranger_key()); },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedStatementWithAByteChanged",
       .outcome = Outcome::offline,
       .shown = unverified + "the signed statement's signature is not the publisher's",
       .make =
           [](Game& g) {
             std::string text = signed_statement_text(g.statement_of(g.manifest()), publisher_key());
             text[text.find("file ") + 5] ^= 1;
             g.serve(statement_name, answer(text, "text/plain"));
           },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedPatchTxtChangedAfterSigning",
       .outcome = Outcome::offline,
       .shown = unverified + "Patch.txt is not the one the statement signs",
       .make =
           [](Game& g) {
             const std::string signed_text = g.manifest();
             g.serve_signed(signed_text);
             std::string changed = signed_text;
             changed[changed.find("data/b.pak*") + 11] ^= 1;  // one digit of b's hash
             g.serve_manifest(changed);
           },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedArchiveWithAMurmurTwin",
       .outcome = Outcome::offline,
       .shown =
           "data\\a.pak: " + unverified + "the member's SHA-256 is not the one the signed statement names",
       .make = archive_of_a_holding([](Game& g) {
         return std::vector{member("a.pak", murmur_twin(g.file("data/a.pak").current, junk_of(20'000)))};
       }),
       // A signed update lands whole: the other files of the version wait with it.
       .kept = pending_files(),
       .logged = "a signed update lands whole or not at all",
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedArchiveMissing",
       .outcome = Outcome::offline,
       .shown = "gfx/c.pak.zip: HTTP response code said error (http 404)",
       .make = [](Game& g) { g.serve("gfx/c.pak.zip", answer("gone", "text/plain", 404)); },
       .kept = pending_files(),
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedForAnotherChannel",  // the same key signs another game's or channel's updates
       .outcome = Outcome::offline,
       .shown =
           unverified + "the statement is of the channel ravenmoor/test, this launcher takes ravenmoor/live",
       .make =
           [](Game& g) { g.serve_signed(g.manifest(), [](Statement& s) { s.channel = "ravenmoor/test"; }); },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedVersionThatCannotBeRecorded",  // the update lands; the log says the floor stays
       .outcome = Outcome::ready,
       .make =
           [](Game&) { fs::create_directories(FaultFolders::game() / signed_version_file / "in the way"); },
       .landed = pending_files(),
       .logged = std::string("signature: ") + signed_version_file + " could not be written",
       .mend = [](Game&) { fs::remove_all(FaultFolders::game() / signed_version_file); },
       .signed_build = true},
      {.name = "SignedSameVersionWithAnotherPatchTxt",  // one version, one content
       .outcome = Outcome::offline,
       .shown = unverified + "the statement is of version 7, which this game folder already had with another "
                             "Patch.txt",
       .make =
           [](Game&) {
             write_bytes(FaultFolders::game() / signed_version_file,
                         "7 " + sha256_text("an earlier Patch.txt") + "\r\n");
           },
       .kept = pending_files(),
       .mend = [](Game&) { fs::remove(FaultFolders::game() / signed_version_file); },
       .signed_build = true},
      {.name = "SignedFilesTakeNoTimesOrAttributesFromTheArchive",
       .outcome = Outcome::ready,
       .make = archive_of_a_holding([](Game& g) {
         ZipMember m = g.own("data/a.pak");
         m.external_attributes = 0x01;  // read-only
         m.dos_time = dos_date_time(2001, 2, 3, 4, 5, 6);
         return std::vector{m};
       }),
       .landed = pending_files(),
       .mend =
           [](Game&) {
             const fs::path a = FaultFolders::game() / "data" / "a.pak";
             EXPECT_NE(fs::status(a).permissions() & fs::perms::owner_write, fs::perms::none) << "read-only";
             EXPECT_GT(fs::last_write_time(a), fs::file_time_type::clock::now() - std::chrono::hours(1))
                 << "the archive's time";
           },
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedLauncherArchiveWithAMurmurTwin",
       .outcome = Outcome::offline,
       .shown = "ravenmoor.launcher_2.exe: " + unverified +
                "the member's SHA-256 is not the one the signed statement names",
       .make =
           [launcher_row](Game& g) {
             g.serve_signed(g.manifest(launcher_row));
             g.serve_archive(launcher_update_file,
                             {member(launcher_update_file, murmur_twin(new_launcher_bytes, "evil 2"))});
           },
       .landed = pending_files(),
       .mend = forget_the_accepted_update,
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedArchiveWithAMemberBesideItsFile",
       .outcome = Outcome::ready,
       .make = archive_of_a_and_junk_named("extra.txt"),
       .landed = pending_files(),
       .logged =
           "files: skipped the member extra.txt of data\\a.pak's archive: the signed statement does not "
           "name it",
       .signed_build = true,
       .accepted = accepted_now},
      {.name = "SignedStatementExpired",
       .outcome = Outcome::offline,
       .shown = unverified + "the statement expired on ",
       .make =
           [](Game& g) {
             g.serve_signed(g.manifest(), [](Statement& s) {
               s.created -= 7 * 86400;
               s.expires = now_seconds() - 60;
             });
           },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedRollbackToAnOlderVersion",
       .outcome = Outcome::offline,
       .shown =
           unverified + "the statement is of version 7, older than version 9 this game folder already had",
       .make = [](Game&) { write_bytes(FaultFolders::game() / signed_version_file, "9\r\n"); },
       .kept = pending_files(),
       .mend = [](Game&) { fs::remove(FaultFolders::game() / signed_version_file); },
       .signed_build = true},
      {.name = "SignedStatementOfAnotherVersion",
       .outcome = Outcome::offline,
       .shown = unverified + "the statement is of version 6, Patch.txt of version 7",
       .make = [](Game& g) { g.serve_signed(g.manifest(), [](Statement& s) { s.version = 6; }); },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedStatementNamesAFilePatchTxtLacks",
       .outcome = Outcome::offline,
       .shown = unverified + "data/e.pak: the statement names a file that Patch.txt lacks",
       .make =
           [](Game& g) {
             g.serve_signed(g.manifest(), [](Statement& s) {
               s.files.push_back({"data/e.pak", 4, sha256_text("e.pk")});
             });
           },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedPatchTxtNamesAFileTheStatementLacks",
       .outcome = Outcome::offline,
       .shown = unverified + "gfx\\c.pak: Patch.txt names a file that the statement lacks",
       .make =
           [](Game& g) {
             g.serve_signed(g.manifest(), [](Statement& s) {
               std::erase_if(s.files, [](const SignedFile& f) { return f.path == "gfx/c.pak"; });
             });
           },
       .kept = pending_files(),
       .signed_build = true},
      {.name = "SignedStatementWithoutTheLauncher",
       .outcome = Outcome::offline,
       .shown = unverified + "Patch.txt names a launcher that the statement lacks",
       .make =
           [launcher_row](Game& g) {
             g.serve_signed(g.manifest(launcher_row), [](Statement& s) { s.launcher.reset(); });
           },
       .kept = pending_files(),
       .signed_build = true},

      // Only https.
      {.name = "HttpsOnlyRefusesAnHttpHost",
       .outcome = Outcome::offline,
       .shown = "No update server can be reached over https",
       .make = [](Game& g) { g.trust->require_https = true; },
       .kept = pending_files(),
       .mend = [](Game& g) { g.trust->require_https = false; }},
      {.name = "HttpsOnlyRefusesARedirectToHttp",
       .outcome = Outcome::offline,
       .shown = "Unsupported protocol",
       .make =
           [](Game& g) {
             g.trust->require_https = true;
             TestHttpServer& tls = test_tls_server();
             tls.reset();
             TestRoute to_http = answer("", "text/plain", 302);
             to_http.location = g.url("Patch.txt");
             tls.set("/aux/Patch.txt", to_http);
             tls.set_range("/aux/Patch.txt", to_http);
             seams::transfer_settings().ca_file = tls.ca_file();
             *g.hosts = {tls.url("/aux/")};
           },
       .kept = pending_files(),
       .mend =
           [](Game& g) {
             g.trust->require_https = false;
             *g.hosts = {g.url("")};
             test_tls_server().reset();
           },
       .signed_build = true},
  };
  return rows;
}

// The host serves plain http only, and its https twin races beside it as in the build's list; the
// twin's probe is cut short by the winner whatever the threads' timing (a TLS handshake is slower), so
// the twin follows the host when a file fails. What the window shows is the host's cause.
std::function<void(Game&)> beside_an_unreachable_twin(std::function<void(Game&)> make) {
  return [make](Game& g) {
    const std::string twin = g.unreachable_twin();
    *g.hosts = {g.url(""), twin};
    seams::transfer_settings().probe_after_decision = twin;
    make(g);
  };
}

// Two hosts that both answer the race, the first winning: /aux/ and a good mirror.
std::function<void(Game&)> beside_a_good_mirror(std::function<void(Game&)> make) {
  return [make](Game& g) {
    const std::string mirror = g.serve_good_mirror();
    *g.hosts = {g.url(""), mirror};
    seams::transfer_settings().probes_in_order = *g.hosts;
    make(g);
  };
}

std::vector<FaultRow> two_host_rows() {
  // The host named beside the cause is the one over plain http, not its twin.
  const std::string host = "(http://127.0.0.1:";
  const std::string mirror = "http://127.0.0.1:";
  const std::vector<std::string> all_but_a = {"Zenith.exe", "gfx/c.pak", "sfx/d.pak"};
  std::vector<FaultRow> rows = {
      // A failed transfer ends the run OFFLINE, as ever, with the host's own words.
      {.name = "TwinCutShortAfterA404",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: HTTP response code said error (http 404) " + host,
       .make =
           beside_an_unreachable_twin(archive_of_a([](Game&) { return answer("gone", "text/plain", 404); })),
       .kept = {"data/a.pak"},
       .logged = "left, asking https://127.0.0.1:"},
      {.name = "TwinCutShortAfterACutBody",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: Transferred a partial file (http 200) " + host,
       .make = beside_an_unreachable_twin(archive_of_a(
           [](Game& g) { return cut(answer(g.zip({g.own("data/a.pak")})), TestRoute::Then::cut); })),
       .kept = {"data/a.pak"}},
      {.name = "TwinCutShortAfterA503",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: HTTP response code said error (http 503) " + host,
       .make =
           beside_an_unreachable_twin(archive_of_a([](Game&) { return answer("busy", "text/plain", 503); })),
       .kept = {"data/a.pak"}},
      {.name = "TwinCutShortAfterABodyWithoutEnd",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: the update server sent more than",
       .make = beside_an_unreachable_twin(archive_of_a([](Game&) {
         TestRoute r = answer(junk);
         r.repeated_to = 2u << 20;
         r.chunked = true;
         return r;
       })),
       .kept = {"data/a.pak"}},
      // A bad archive skips its row: every later row is brought.
      {.name = "TwinCutShortAfterABadArchive",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "it is not a zip archive " + host,
       .make = beside_an_unreachable_twin(archive_of_a([](Game&) { return answer(junk_of(3000)); })),
       .kept = {"data/a.pak"},
       .landed = all_but_a},
      {.name = "TwinCutShortAfterOtherContent",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + not_the_row,
       .make = beside_an_unreachable_twin(
           archive_of_a_holding([](Game&) { return std::vector{member("a.pak", junk_of(20'000))}; })),
       .kept = {"data/a.pak"},
       .landed = all_but_a},

      // Patch.txt from the other host that answered the race, when the winner cannot send it.
      {.name = "ManifestFromTheMirrorWhenTheWinnerAnswers503",
       .outcome = Outcome::ready,
       .make = beside_a_good_mirror([](Game& g) { g.serve("Patch.txt", answer("busy", "text/plain", 503)); }),
       .landed = pending_files(),
       .logged = "patch: taken from " + mirror},
      {.name = "ManifestFromTheMirrorWhenTheWinnerCutsIt",
       .outcome = Outcome::ready,
       .make = beside_a_good_mirror([](Game& g) {
         g.serve("Patch.txt", cut(answer(g.manifest(), "text/plain"), TestRoute::Then::cut));
       }),
       .landed = pending_files(),
       .logged = "patch: taken from " + mirror},
      {.name = "ManifestFromTheMirrorWhenTheWinnerStalls",
       .outcome = Outcome::ready,
       .make = beside_a_good_mirror([](Game& g) {
         seams::transfer_settings().low_speed_time_s = 2;
         g.serve("Patch.txt", cut(answer(g.manifest(), "text/plain"), TestRoute::Then::stall));
       }),
       .landed = pending_files(),
       .logged = "patch: taken from " + mirror},
      {.name = "ManifestFromNoHostShowsTheWinnersCause",
       .outcome = Outcome::offline,
       .shown = "Patch.txt: HTTP response code said error (http 503) " + host,
       .make = beside_a_good_mirror([](Game& g) {
         g.serve("Patch.txt", answer("busy", "text/plain", 503));
         test_server().set("/mirror/Patch.txt", answer("gone", "text/plain", 404));
       }),
       .kept = pending_files()},
      // A stall moves the file to the other host at once: one low-speed period, not three.
      {.name = "ArchiveStallsOnTheWinnerAndTheMirrorHasIt",
       .outcome = Outcome::ready,
       .make = beside_a_good_mirror([](Game& g) {
         seams::transfer_settings().low_speed_time_s = 2;
         g.serve("data/a.pak.zip", cut(answer(g.zip({g.own("data/a.pak")})), TestRoute::Then::stall));
       }),
       .landed = pending_files(),
       .logged = "stalled: other hosts go first for the rest of this check"},
  };
  return rows;
}

// A file large enough to travel in chunks, of which the player holds an older copy, and the host's
// archive of its new bytes as the publishing tool writes one: the same for every row of the process.
struct LargeFile {
  std::string old, current;
  ChunkedArchive published;
};
const LargeFile& large_file() {
  static const LargeFile file = [] {
    LargeFile f;
    f.old = random_bytes(static_cast<std::size_t>(delta_min_bytes()) + (1u << 20), 5);
    f.current = f.old;
    for (std::size_t i = 0; i < 5000; ++i) f.current[f.current.size() / 2 + i] ^= 0x5A;
    f.published =
        chunked_archive(f.current, {}, "large.pak", FaultFolders::root() / "fixture-being-written.zip");
    return f;
  }();
  return file;
}
void with_large_file(std::vector<GameFile>& files) {
  files.push_back({"data/large.pak", large_file().old, large_file().current});
}
// The host serves the large file's archive with an index changed by edit, from the first chunk the
// player's copy lacks on.
std::function<void(Game&)> large_file_indexed(std::function<void(ChunkIndex&, std::size_t)> edit) {
  return [edit](Game& g) {
    const LargeFile& f = large_file();
    ChunkIndex index = f.published.index;
    std::size_t changed = 0;
    while (index.chunks[changed].offset + index.chunks[changed].length <= f.current.size() / 2) ++changed;
    edit(index, changed);
    g.serve("data/large.pak.zip", answer(f.published.archive));
    g.serve("data/large.pak.zip.chunks", answer(format_chunk_index(index), "text/plain"));
  };
}

// A hostile index costs bytes only: the run fetches the whole archive, checks it and ends READY.
std::vector<FaultRow> delta_rows() {
  std::vector<std::string> landed = pending_files();
  landed.push_back("data/large.pak");
  return {
      {.name = "DeltaIndexPointsPastTheArchive",
       .outcome = Outcome::ready,
       .make = large_file_indexed([](ChunkIndex& index, std::size_t changed) {
         for (std::size_t k = changed; k < index.chunks.size(); ++k)
           index.chunks[k].packed_offset += 1u << 30;
       }),
       .landed = landed,
       .logged = "large.pak: delta not used (a range of the archive: ",
       .game = with_large_file},
      {.name = "DeltaIndexOverlapsItsChunks",
       .outcome = Outcome::ready,
       .make = large_file_indexed([](ChunkIndex& index, std::size_t changed) {
         index.chunks[changed].packed_offset = index.chunks[changed - 1].packed_offset;
       }),
       .landed = landed,
       .logged = "large.pak: delta not used (the index cannot be used: ",
       .game = with_large_file},
  };
}

std::vector<FaultRow> fault_rows() {
  const std::uint64_t big = 3u << 20;  // bigger than the small disk
  std::vector<FaultRow> rows = {
      // The host's answers.
      {.name = "ManifestCutMidBody",
       .outcome = Outcome::offline,
       .shown = "Transferred a partial file",
       .make =
           [](Game& g) { g.serve_manifest(cut(answer(g.manifest(), "text/plain"), TestRoute::Then::cut)); },
       .kept = pending_files()},
      {.name = "ManifestOfSeventyMiBDeclared",
       .outcome = Outcome::offline,
       .shown = "Patch.txt: the update server sent more than 67108864 bytes",
       .make =
           [](Game& g) {
             TestRoute r = answer(g.manifest(), "text/plain");
             r.repeated_to = 70u << 20;
             g.serve_manifest(r);
           },
       .kept = pending_files()},
      {.name = "ManifestWithoutEnd",
       .outcome = Outcome::offline,
       .shown = "Patch.txt: the update server sent more than 67108864 bytes",
       .make =
           [](Game& g) {
             TestRoute r = answer(g.manifest(), "text/plain");
             r.repeated_to = 70u << 20;
             r.chunked = true;
             g.serve_manifest(r);
           },
       .kept = pending_files()},
      {.name = "ArchiveCutMidBody",
       .outcome = Outcome::offline,
       .shown = "Transferred a partial file",
       .make = archive_of_a(
           [](Game& g) { return cut(answer(g.zip({g.own("data/a.pak")})), TestRoute::Then::cut); }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveStallsMidBody",
       .outcome = Outcome::offline,
       .shown = "Timeout was reached",
       .make =
           [](Game& g) {
             seams::transfer_settings().low_speed_time_s = 2;
             g.serve("data/a.pak.zip", cut(answer(g.zip({g.own("data/a.pak")})), TestRoute::Then::stall));
           },
       .kept = {"data/a.pak"}},
      {.name = "Archive404",
       .outcome = Outcome::offline,
       .shown = "HTTP response code said error (http 404)",
       .make = archive_of_a([](Game&) { return answer("gone", "text/plain", 404); }),
       .kept = {"data/a.pak"}},
      {.name = "Archive500",
       .outcome = Outcome::offline,
       .shown = "HTTP response code said error (http 500)",
       .make = archive_of_a([](Game&) { return answer("busy", "text/plain", 500); }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveIsAWebPage",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "it is not a zip archive",
       .make = archive_of_a([](Game&) { return answer("<html><body>Sign in</body></html>", "text/html"); }),
       .kept = {"data/a.pak"},
       .landed = {"Zenith.exe", "gfx/c.pak", "sfx/d.pak"}},
      {.name = "ArchiveBeyondItsRowsBound",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: the update server sent more than " +
                std::to_string(archive_transfer_bound(20'000)) + " bytes",
       .make = archive_of_a([](Game&) {
         TestRoute r = answer(junk);
         r.repeated_to = 2u << 20;
         r.chunked = true;
         return r;
       }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveRedirectedToAFile",
       .outcome = Outcome::offline,
       .shown = "data/a.pak.zip: Unsupported protocol (http 302)",
       .make = archive_of_a([](Game&) {
         TestRoute r = answer("", "text/plain", 302);
         r.location = "file:///etc/passwd";
         return r;
       }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveRedirectedInALoop",
       .outcome = Outcome::offline,
       .shown = "Number of redirects hit maximum amount",
       .make = archive_of_a([](Game& g) {
         TestRoute r = answer("", "text/plain", 302);
         r.location = g.url("data/a.pak.zip");
         return r;
       }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveRedirectedToAGoodCopy",
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             g.serve("mirror/data/a.pak.zip", answer(g.zip({g.own("data/a.pak")})));
             TestRoute r = answer("", "text/plain", 302);
             r.location = g.url("mirror/data/a.pak.zip");
             g.serve("data/a.pak.zip", r);
           },
       .landed = pending_files()},

      // What the archives hold.
      {.name = "ArchiveIsNotAZip",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "it is not a zip archive",
       .make = archive_of_a([](Game&) { return answer(junk_of(1000) + random_bytes(1000, 7)); }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveWithoutItsEnd",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "it is not a zip archive",
       .make = archive_of_a([](Game& g) {
         const std::string zip = g.zip({g.own("data/a.pak")});
         return answer(zip.substr(0, zip.size() - 30));
       }),
       .kept = {"data/a.pak"}},
      {.name = "ArchiveWithoutTheRowsFile",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + not_the_row + "the archive holds no member named a.pak",
       .make = archive_of_a_holding([](Game&) { return std::vector{member("readme.txt", junk)}; }),
       .kept = {"data/a.pak"}},
      {.name = "MemberOfOtherContent",
       .outcome = Outcome::offline,
       .shown =
           "data\\a.pak: " + not_the_row + "the member's size or hash is not the one the patch file names",
       .make = archive_of_a_holding([](Game&) { return std::vector{member("a.pak", junk_of(20'000))}; }),
       .kept = {"data/a.pak"},
       .landed = {"gfx/c.pak"}},
      {.name = "MemberOfThirtyMiBForARowOf20000Bytes",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + not_the_row + "the member is larger than the file can be",
       .make = archive_of_a_holding(
           [](Game&) { return std::vector{member("a.pak", std::string(30u << 20, '\0'))}; }),
       .kept = {"data/a.pak"}},
      {.name = "MemberInflatingPastItsDeclaredSize",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "the member is damaged",
       .make = archive_of_a_holding([](Game& g) {
         ZipMember m = member("a.pak", deflate_raw(std::string(30u << 20, '\0')));
         m.raw = ZipDeclared{crc32_of(g.file("data/a.pak").current), 20'000};
         return std::vector{m};
       }),
       .kept = {"data/a.pak"}},
      {.name = "MemberWithAWrongCrc",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "the member is damaged",
       .make = archive_of_a_holding([](Game& g) {
         const std::string& current = g.file("data/a.pak").current;
         std::string wrong = current;
         wrong[100] = static_cast<char>(wrong[100] ^ 1);
         ZipMember m = member("a.pak", deflate_raw(wrong));
         m.raw = ZipDeclared{crc32_of(current), current.size()};
         return std::vector{m};
       }),
       .kept = {"data/a.pak"}},
      {.name = "EncryptedMember",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "the member is encrypted",
       .make = archive_of_a_holding([](Game& g) {
         ZipMember m = g.own("data/a.pak");
         m.password = "secret";
         return std::vector{m};
       }),
       .kept = {"data/a.pak"}},
      {.name = "MemberOfAnUnknownCompression",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "the member is a link or uses an unknown compression",
       .make = archive_of_a([](Game& g) {
         ZipMember m = g.own("data/a.pak");
         m.method = ZipMethod::stored;
         return answer(with_method_12(g.zip({m})));
       }),
       .kept = {"data/a.pak"}},
      {.name = "MemberIsALink",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + damaged + "the member is a link or uses an unknown compression",
       .make = archive_of_a_holding([](Game&) {
         ZipMember m = member("a.pak", (FaultFolders::sentinel() / "keep.txt").string());
         m.host = zip_host::unix;
         m.external_attributes = 0120777u << 16;
         return std::vector{m};
       }),
       .kept = {"data/a.pak"}},
      {.name = "SecondMemberOfTheSameNameIsJunk",
       .outcome = Outcome::ready,
       .make = archive_of_a_and_junk_named("a.pak"),
       .landed = pending_files(),
       .logged = "files: skipped the member a.pak of data\\a.pak's archive: it would replace data\\a.pak"},
      {.name = "FirstMemberOfTheSameNameIsJunk",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + not_the_row,
       .make = archive_of_a_holding([](Game& g) {
         return std::vector{member("a.pak", junk_of(20'000)), g.own("data/a.pak")};
       }),
       .kept = {"data/a.pak"}},
      {.name = "ExtraMemberNamedAfterAnUpToDateRow",
       .outcome = Outcome::ready,
       .make = archive_of_a_and_junk_named("b.pak"),
       .kept = {"data/b.pak"},
       .landed = pending_files(),
       .logged = "files: skipped the member b.pak of data\\a.pak's archive: it would replace data\\b.pak"},
      {.name = "ExtraMembersNamedAfterTheLaunchersFiles",
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             std::vector<ZipMember> members{g.own("Zenith.exe")};
             for (const char* name : {"ravenmoor.launcher.exe", "ravenmoor.launcher_2.exe", "Patch.txt",
                                      "launcher.cfg", "last_conn.log", "RAVENMOOR.LAUNCHER.EXE"})
               members.push_back(member(name, junk));
             g.serve_archive("Zenith.exe", members);
           },
       .landed = pending_files(),
       .logged = "files: skipped the member ravenmoor.launcher.exe of Zenith.exe's archive"},
      {.name = "ExtraMemberNamedLikeTheArchiveItself",
       .outcome = Outcome::ready,
       .make = archive_of_a_and_junk_named("a.pak.zip"),
       .landed = pending_files(),
       .logged =
           "files: skipped the member a.pak.zip of data\\a.pak's archive: it would replace data\\a.pak.zip"},
      {.name = "ExtraMembersClimbingOut",
       .outcome = Outcome::ready,
       .make = archive_of_a_holding([](Game& g) {
         return std::vector{g.own("data/a.pak"),
                            member("../../x", "climber 1"),
                            member("../../../y", "climber 2"),
                            member("/abs/z", "climber 3"),
                            member("C:\\w", "climber 4"),
                            member("sub/../../../v", "climber 5")};
       }),
       .landed = pending_files(),
       .extra = {{"data/x", "climber 1"},
                 {"data/y", "climber 2"},
                 {"data/abs/z", "climber 3"},
                 {"data/w", "climber 4"},
                 {"data/v", "climber 5"}}},
      {.name = "MoreThanSixteenExtraMembers",
       .outcome = Outcome::ready,
       .make = archive_of_a_holding([](Game& g) {
         std::vector<ZipMember> members{g.own("data/a.pak")};
         for (int i = 1; i <= 20; ++i) members.push_back(member("extra" + std::to_string(i), "extra"));
         return members;
       }),
       .landed = pending_files(),
       .extra =
           [] {
             std::map<std::string, std::string> out;
             for (int i = 1; i <= 20; ++i) out["data/extra" + std::to_string(i)] = "extra";
             return out;
           }(),
       .logged = "more than 16 extra members"},
      {.name = "ExtraMembersBeyondSixteenMiB",
       .outcome = Outcome::offline,
       .shown = "data\\x2: " + not_the_row + "the member is larger than the file can be",
       .make = archive_of_a_holding([](Game& g) {
         return std::vector{g.own("data/a.pak"), member("x1", std::string(10u << 20, '\0')),
                            member("x2", std::string(10u << 20, '\0'))};
       }),
       .landed = pending_files(),
       .extra = {{"data/x1", std::string(10u << 20, '\0')}}},
      {.name = "ExtraMemberThroughAGameFile",
       .outcome = Outcome::ready,
       .make = archive_of_a_and_junk_named("b.pak/x"),
       .kept = {"data/b.pak"},
       .landed = pending_files(),
       .logged = "files: skipped the member b.pak/x of data\\a.pak's archive: data\\b.pak is a file"},
      {.name = "ExtraMemberOverAFolder",
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             write_bytes(FaultFolders::game() / "data" / "maps" / "first.map", "the player's map");
             g.serve_archive("data/a.pak", {g.own("data/a.pak"), member("maps", junk)});
           },
       .landed = pending_files(),
       .logged = "files: skipped the member maps of data\\a.pak's archive: data\\maps is a folder"},

      // The manifest's rows.
      {.name = "RowsOutsideTheGameFolderBeforeGoodRows",
       .outcome = Outcome::offline,
       .shown = refused + "the path ",
       .make =
           [](Game& g) {
             std::string bad;
             for (const char* path :
                  {"../x", "/x", "C:\\x", "\\\\server\\share\\x", "data/../../x", "..\\..\\x"})
               bad += manifest_row(path, junk);
             g.serve_manifest(g.manifest(bad));
           },
       .landed = pending_files()},
      {.name = "RowsNamingTheLaunchersOwnFiles",
       .outcome = Outcome::offline,
       .shown = refused + "the launcher keeps this file itself",
       .make =
           [](Game& g) {
             const char* const names[] = {"ravenmoor.launcher.exe", "Patch.txt", "launcher.cfg",
                                          "last_conn.log", "Ravenmoor.Launcher_2.exe"};
             std::string rows;
             for (const char* name : names) rows += manifest_row(name, junk);
             g.serve_manifest(g.manifest({}, rows));
             for (const char* name : names) g.serve_archive(name, {member(name, junk)});
           },
       .landed = pending_files()},
      {.name = "RowsNamingNoFile",
       .outcome = Outcome::offline,
       .shown = refused + "the path ",
       .make =
           [](Game& g) {
             const char* const paths[] = {"data/e.pak/", "data/.", ".", "data//e.pak"};
             std::string rows;
             for (const char* path : paths) rows += manifest_row(path, junk);
             g.serve_manifest(g.manifest({}, rows));
             for (const char* path : paths) g.serve_archive(path, {member("e.pak", junk), member(".", junk)});
           },
       .landed = pending_files()},
      {.name = "RowLongerThanALine",
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             // A manifest line keeps its first 255 characters: this one keeps no "*" and is skipped.
             const std::string path = "data/" + std::string(150, 'l') + "/" + std::string(150, 'm') + ".pak";
             g.serve_manifest(g.manifest({}, manifest_row(path, "long")));
             g.serve_archive(path, {member(std::string(150, 'm') + ".pak", "long")});
           },
       .landed = pending_files(),
       .logged = "patch: read 5 rows, skipped 1"},
      {.name = "RowTooLongForTheLaunchersPaths",
       .outcome = Outcome::failed,
       .shown = "mmm.pak: the file cannot be created: its full path is longer than 259 characters",
       .make =
           [](Game& g) {
             const std::string path = "data/" + std::string(120, 'l') + "/" + std::string(100, 'm') + ".pak";
             g.serve_manifest(g.manifest({}, manifest_row(path, "long")));
             g.serve_archive(path, {member(std::string(100, 'm') + ".pak", "long")});
           },
       .landed = pending_files()},
      {.name = "SameRowTwice",  // fetched once: two threads writing one file would meet on Windows
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             g.serve_manifest(g.manifest(manifest_row("data/a.pak", g.file("data/a.pak").current)));
           },
       .landed = pending_files()},
      {.name = "TwoRowsForOneFileWithOtherContent",
       .outcome = Outcome::offline,
       .shown = refused + "another row names this file with other content",
       .make = [](Game& g) { g.serve_manifest(g.manifest(manifest_row("data/a.pak", "other content"))); },
       .kept = {"data/a.pak"}},
      {.name = "RowsDifferingOnlyInLetterCase",
       .outcome = Outcome::offline,
       .shown = refused,
       .make = [](Game& g) { g.serve_manifest(g.manifest(manifest_row("data/A.pak", junk))); },
       .kept = {"data/a.pak"}},
      {.name = "RowsNamingDevices",
       .outcome = Outcome::offline,
       .shown = refused,
       .make =
           [](Game& g) {
             std::string bad;
             for (const char* path : {"CON", "data/NUL.pak", "gfx/com1.txt", "sfx/Aux"})
               bad += manifest_row(path, junk);
             g.serve_manifest(g.manifest(bad));
             for (const char* path : {"CON", "data/NUL.pak", "gfx/com1.txt", "sfx/Aux"})
               g.serve_archive(path, {member(fs::path(path).filename().string(), junk)});
           },
       .landed = pending_files()},
      {.name = "RowsEndingInADotOrABlank",
       .outcome = Outcome::offline,
       .shown = refused,
       .make =
           [](Game& g) {
             g.serve_manifest(
                 g.manifest(manifest_row("data/e.pak.", junk) + manifest_row("data/f.pak ", junk)));
             g.serve_archive("data/e.pak.", {member("e.pak.", junk)});
             g.serve_archive("data/f.pak ", {member("f.pak ", junk)});
           },
       .landed = pending_files()},
      {.name = "ManifestWithANulByte",
       .outcome = Outcome::offline,
       .shown = "The update server answered with an invalid patch file.",
       .make =
           [](Game& g) {
             std::string text = g.manifest();
             text.insert(text.find("data/a.pak") + 4, 1, '\0');
             g.serve_manifest(text);
           },
       .kept = pending_files()},
      {.name = "ManifestOfMoreThanAMillionRows",
       .outcome = Outcome::offline,
       .shown = "The update server answered with an invalid patch file.",
       .make =
           [](Game& g) {
             // One row again and again, 1,048,577 times, made while it is sent.
             const std::string again = manifest_row("data/a.pak", g.file("data/a.pak").current);
             TestRoute r = answer(again, "text/plain");
             r.repeated_to = again.size() * 1'048'577;
             g.serve_manifest(r);
           },
       .kept = pending_files()},

      // The launcher's own archive.
      {.name = "LauncherArchiveWithATamperedLauncher",
       .outcome = Outcome::offline,
       .shown = "ravenmoor.launcher_2.exe: " + not_the_row +
                "the member's size or hash is not the one the patch file names",
       .make =
           [](Game& g) {
             g.serve_manifest(g.manifest(manifest_row(launcher_update_file, new_launcher_bytes)));
             std::string tampered = new_launcher_bytes;
             tampered.back() = 'X';
             g.serve_archive(launcher_update_file, {member(launcher_update_file, tampered)});
           },
       .landed = pending_files()},
      {.name = "LauncherArchiveWithExtraMembers",
       .outcome = Outcome::self_update,
       .make =
           [](Game& g) {
             g.serve_manifest(g.manifest(manifest_row(launcher_update_file, new_launcher_bytes)));
             g.serve_archive(launcher_update_file, {member(launcher_update_file, new_launcher_bytes),
                                                    member("Zenith.exe", junk), member("launcher.cfg", junk),
                                                    member("../../x", junk), member("data/a.pak", junk)});
           },
       .kept = pending_files(),
       .logged = "launcher: skipped the member Zenith.exe of the launcher's archive"},

      // The game folder.
      {.name = "ReadOnlyFileIsReplaced",
       .outcome = Outcome::ready,
       .make =
           [](Game&) {
             fs::permissions(FaultFolders::game() / "data" / "a.pak",
                             fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                             fs::perm_options::remove);
           },
       .landed = pending_files()},
      {.name = "FolderAtAFilesName",  // the host's row: the player's folder stays, the other rows come
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + refused + "data\\a.pak is a folder",
       .make =
           [](Game&) { write_bytes(FaultFolders::game() / "data" / "a.pak" / "inside.txt", "the player's"); },
       .kept = {"data/a.pak"},
       .landed = {"Zenith.exe", "gfx/c.pak", "sfx/d.pak"},
       .game = [](std::vector<GameFile>& f) { f[1].old.reset(); },
       .mend =
           [](Game&) {
             EXPECT_EQ(read_bytes(FaultFolders::game() / "data" / "a.pak" / "inside.txt"), "the player's");
             fs::remove_all(FaultFolders::game() / "data" / "a.pak");
           }},
      {.name = "FolderLinkedOutsideHoldingPartialDownloads",  // the start's walks stay in the game folder
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_folder_outside("mods"); },
       .landed = pending_files()},
      {.name = "KeptPartWithDamagedBytes",  // fetched whole once more before the host is blamed
       .outcome = Outcome::ready,
       .make =
           [](Game& g) {
             TestRoute r = answer(g.zip({g.own("data/a.pak")}));
             r.etag = "\"a1\"";
             std::string kept = r.body.substr(0, r.body.size() / 2);
             for (std::size_t i = 100; i < kept.size(); i += 500) kept[i] = static_cast<char>(kept[i] ^ 0x5a);
             write_bytes(FaultFolders::game() / "data" / "a.pak.zip.part", kept);
             write_bytes(FaultFolders::game() / "data" / "a.pak.zip.part.tag",
                         "ETag: \"a1\"\nLength: " + std::to_string(r.body.size()) + "\n");
             g.serve("data/a.pak.zip", r);
           },
       .landed = pending_files(),
       .logged = "kept bytes; fetching it whole again"},
      {.name = "LinkAtTheArchivesName",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("data/a.pak.zip", "an archive the player keeps"); },
       .landed = pending_files()},
      {.name = "LinkAtPatchTxt",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("Patch.txt", "the player's notes"); },
       .landed = pending_files()},
      {.name = "LinkAtPatchTxtOfAnOfflineRun",
       .outcome = Outcome::offline,
       .shown = "HTTP response code said error (http 404)",
       .make =
           [](Game& g) {
             g.link_outside("Patch.txt", "the player's notes");
             g.serve("data/a.pak.zip", answer("gone", "text/plain", 404));
           },
       .kept = {"data/a.pak"}},
      {.name = "LinkAtLauncherCfg",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside(settings_file_name, "run_windowed = 1\r\nupd_version = 3\r\n"); },
       .landed = pending_files()},
      {.name = "LinkAtLastConnLog",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("last_conn.log", "the player's log"); },
       .landed = pending_files()},
      {.name = "LinkAtAnExtractedFile",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("data/a.pak", "old a"); },
       .landed = pending_files()},
      {.name = "LinkAtAnExtractedFileOfAFailedRow",
       .outcome = Outcome::offline,
       .shown = "data\\a.pak: " + not_the_row,
       .make =
           [](Game& g) {
             g.link_outside("data/a.pak", "old a");
             g.serve_archive("data/a.pak", {member("a.pak", junk_of(20'000))});
           },
       .kept = {"data/a.pak"}},
      {.name = "HardLinkAtAnExtractedFile",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("data/a.pak", "old a", true); },
       .landed = pending_files()},
      {.name = "HardLinkAtPatchTxt",
       .outcome = Outcome::ready,
       .make = [](Game& g) { g.link_outside("Patch.txt", "the player's notes", true); },
       .landed = pending_files()},
      {.name = "ReadOnlyGameFolder",
       .outcome = Outcome::failed,
       .shown = "Patch.txt (Read-only file system)",
       .kept = pending_files(),
       .disk = Disk::read_only_game},
      {.name = "ReadOnlyDataFolder",
       .outcome = Outcome::failed,
       .shown = "data\\a.pak: the file cannot be created: Read-only file system",
       .kept = {"data/a.pak", "data/b.pak"},
       .disk = Disk::read_only_data},
      {.name = "DiskFullWhileDownloading",
       .outcome = Outcome::failed,
       .shown = "No space left on device",
       .kept = {"data/big.pak"},
       .disk = Disk::small,
       .game =
           [big](std::vector<GameFile>& f) {
             f.push_back({"data/big.pak", "old big", random_bytes(big, 3)});
           }},
      {.name = "DiskFullWhileExtracting",
       .outcome = Outcome::failed,
       .shown = "No space left on device",
       .kept = {"data/big.pak"},
       .disk = Disk::small,
       .game =
           [big](std::vector<GameFile>& f) {
             f.push_back({"data/big.pak", "old big", std::string(big, '\0')});
           }},
  };
  for (auto& row : signed_rows()) rows.push_back(std::move(row));
  for (auto& row : two_host_rows()) rows.push_back(std::move(row));
  for (auto& row : delta_rows()) rows.push_back(std::move(row));
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultTest, ::testing::ValuesIn(fault_rows()),
                         [](const ::testing::TestParamInfo<FaultRow>& info) { return info.param.name; });

}  // namespace
