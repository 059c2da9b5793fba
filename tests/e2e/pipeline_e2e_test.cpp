// The whole update pipeline against nginx serving a tree made by ravenmoor-publish.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "apply/update_steps.h"
#include "e2e/nginx_host.h"
#include "support/recording_display.h"
#include "support/temp_folder.h"
#include "update/hash_cache.h"
#include "update/worker.h"

namespace fs = std::filesystem;

namespace {

struct Version final : InstalledVersion {
  std::int16_t value = -1;
  int stores = 0;
  std::int16_t installed_version() const override { return value; }
  void store_installed_version(std::int16_t v) override {
    value = v;
    ++stores;
  }
};

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Relative path -> content of every file below root, leaving out what the launcher itself writes.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), root).string();
    if (rel == "last_conn.log" || rel == "launcher.cfg" || rel == "Patch.txt" ||
        rel == hash_cache_file_name || rel == "ravenmoor.launcher.exe")
      continue;
    out[rel] = read_bytes(e.path());
  }
  return out;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(PipelineAgainstNginx, BringsAnOutdatedFolderUpToDateThenTakesTheFastPath) {
  TempFolder root;
  const fs::path game = root.path() / "game", tree = root.path() / "tree", player = root.path() / "player";
  write_bytes(game / "Zenith.exe", random_bytes(70000, 1));
  write_bytes(game / "data" / "a.pak", std::string(300000, 'a'));
  write_bytes(game / "data" / "b.pak", random_bytes(50000, 2));
  write_bytes(game / "gfx" / "c.pak", random_bytes(120000, 3));
  write_bytes(game / "sfx" / "d.ogg", "short");
  write_bytes(game / "solstice" / "client.exe", random_bytes(4000, 4));
  write_bytes(root.path() / "launcher.exe", random_bytes(9000, 5));
  ASSERT_EQ(std::system(("'" RAVENMOOR_PUBLISH "' --version 5 --launcher '" +
                         (root.path() / "launcher.exe").string() + "' '" + game.string() + "' '" +
                         tree.string() + "' > /dev/null")
                            .c_str()),
            0);
  NginxHost host(tree, root.path() / "nginx");
  ASSERT_TRUE(host.started());

  // Missing, changed and intact files; the launcher itself is current.
  fs::copy(game, player, fs::copy_options::recursive);
  fs::remove(player / "data" / "b.pak");
  write_bytes(player / "gfx" / "c.pak", "changed");
  write_bytes(player / "Zenith.exe", random_bytes(70000, 99));
  fs::copy_file(root.path() / "launcher.exe", player / "ravenmoor.launcher.exe");
  fs::current_path(player);

  const std::vector<UpdateHost> hosts = {host.base_url()};
  Version version;
  // One check as the launcher runs it: READY, with nothing left to fetch.
  auto check = [&] {
    RecordingDisplay display;
    GameFolderSteps steps(FilePath(player.string()));
    UpdateWorker worker(display, version, steps, {.run = {.hosts = &hosts}});
    worker.run_update();
    EXPECT_TRUE(worker.done);
    EXPECT_FALSE(worker.offline);
    EXPECT_EQ(worker.first_error_copy(), "");
    EXPECT_EQ(tree_of(player), tree_of(game));
  };
  check();
  EXPECT_EQ(version.value, 5);
  const std::string first = host.access_log();
  EXPECT_EQ(count(first, ".zip?"), 3) << first;

  host.clear_access_log();
  check();
  const std::string second = host.access_log();
  EXPECT_EQ(count(second, ".zip"), 0) << second;
  EXPECT_EQ(count(second, "GET /aux/Patch.txt?"), 2) << "the probe and the manifest only:\n" << second;
}

}  // namespace
